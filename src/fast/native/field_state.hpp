// Pickled state of the native value types: a mapping from field name to value holding each
// field that is set. Restoring sets the fields directly and runs no post-construction step.
#pragma once

#include <Python.h>

#include <initializer_list>

namespace tamberlox::fast {

using FieldNames = std::initializer_list<const char*>;

// A new dict of the fields of `self` that are set; null with an error set on failure.
PyObject* fields_state(PyObject* self, FieldNames fields);

// Sets every item of the mapping `state` as an attribute of `self`; -1 with an error set.
int restore_fields(PyObject* self, PyObject* state);

// (copyreg.__newobj__, (type(self),), state): unpickling creates the object through the class's
// own allocation and then restores the state.
PyObject* reduce_to_fields(PyObject* self, FieldNames fields);

}  // namespace tamberlox::fast
