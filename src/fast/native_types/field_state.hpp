// Pickled state of the native value types: a mapping from field name to value holding each
// field that is set. Restoring sets the fields directly and runs no post-construction step.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tamberlox::fast {

namespace py = pybind11;

using FieldNames = std::initializer_list<const char*>;

// A new dict of the fields of `self` that are set.
py::dict fields_state(py::handle self, FieldNames fields);

// Sets every item of the mapping `state` as an attribute of `self`.
void restore_fields(py::handle self, py::handle state);

// (copyreg.__newobj__, (type(self),), state): unpickling creates the object through the class's
// own allocation and then restores the state.
py::tuple reduce_to_fields(py::handle self, FieldNames fields);

}  // namespace tamberlox::fast
