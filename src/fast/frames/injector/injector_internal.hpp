// Internals of the module frames.injector shared by its files: FunctionInjector, the passes it
// drives and what it takes from the rest of the system.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

#include "fast/frames/injector/injected_templates.hpp"

namespace tamberlox::fast::frames {

namespace py = pybind11;

inline constexpr const char* kInjectorModuleName = "tamberlox.fast.frames.injector";

// --- FunctionInjector (function_injector.cpp) ---
// Instruments the syntax tree of one source file so that the live frame reloading can restart
// any running function or module body and hold any exception raised in it, and compiles the
// result.

// The data class. Its methods find the body injectors and the logger in `module` when called.
py::object make_function_injector_class(py::module_ module);

// --- The passes (injection_transformers.cpp, scope_tracking_visitor.cpp) ---
// The four transformers that decide where the injector puts its code: the injection transformer
// base with the function-body and module-body injectors, which hand function definitions and the
// module node to the injector, and the scope-tracking visitor, which replaces comprehensions by
// an eval in the namespace of the running frames.
struct BodyInjectorTypes {
    py::object base;  // InjectionTransformerBase
    py::object function_body;
    py::object module_body;
};

// The classes, derived from `transformer`; the injection transformers accept exactly
// `injector_class` as their injector.
BodyInjectorTypes create_body_injector_types(py::handle transformer, py::handle injector_class);
py::object create_scope_tracking_type(py::handle transformer, py::handle module);

// A new transformer of `type` for the injector visits the tree; returns what its visit returns.
py::object run_injection_pass(py::handle type, py::handle injector, py::handle tree);
// A new scope-tracking visitor visits the tree; returns what its visit returns.
py::object run_scope_tracking(py::handle tree);

// --- Services (injector_services.cpp) ---
// What the injector takes from the rest of the system, looked up by name when it is used: the
// frame model's local names, the hook-name table, the source parser and the line setter.

// From the frame model's class Frame; its known values while that module is not part of the
// core library.
const FrameNames& frame_names();

const HookReferences& hook_references();

// The text dedented and parsed: a module node, or its list of statements.
py::object parse_dedented_module(const std::string& text);
py::list parse_dedented_statements(const std::string& text);

// Puts the tree and everything below it on `line`; returns what takes its place (a node
// the parser shares between trees is replaced by a private copy).
py::object move_to_line(py::handle tree, long line);

bool has_end_lineno();

// The interpreter's repr of the text: a quoted string literal.
std::string string_literal(py::handle text);

}  // namespace tamberlox::fast::frames
