// iter_fields(node): the (name, value) pairs of a node's fields in `_fields` order, skipping the
// fields the node lacks.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tamberlox::fast {

namespace py = pybind11;

// Creates the iterator class that backs iter_fields (new reference); the module init calls it
// before binding the function.
PyTypeObject* create_field_iterator_type();

// A new iterator over the node's fields; `_fields` is read at its first step.
py::object iter_fields(py::handle node);

}  // namespace tamberlox::fast
