// What the injector takes from the rest of the system, looked up by name when it is used: the
// frame model's local names, the hook-name table, the source parser and the line setter.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "fast/frames/injector/injected_templates.hpp"

namespace tamberlox::fast::frames {

namespace py = pybind11;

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
