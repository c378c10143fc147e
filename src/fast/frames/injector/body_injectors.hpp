// The four transformers that decide where the injector puts its code: the injection transformer
// base with the function-body and module-body injectors, which hand function definitions and the
// module node to the injector, and the scope-tracking visitor, which replaces comprehensions by
// an eval in the namespace of the running frames.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tamberlox::fast::frames {

namespace py = pybind11;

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

}  // namespace tamberlox::fast::frames
