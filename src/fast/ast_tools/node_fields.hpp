// Reading a syntax node's fields in `_fields` order, as iter_fields and generic_visit do.
#pragma once

#include <Python.h>

#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast {

// The node's `_fields` tuple (new reference), or null with an error set.
inline PyObject* fields_of(PyObject* node, PyObject* fields_name) {
    PyObject* fields = PyObject_GetAttr(node, fields_name);
    if (fields == nullptr || PyTuple_Check(fields)) return fields;
    raise_expected_type("_fields", "a tuple", fields);
    Py_DECREF(fields);
    return nullptr;
}

// 1 with a new reference in *value, 0 when the node lacks the field (AttributeError, or one
// derived from it), -1 with an error set.
inline int field_value(PyObject* node, PyObject* field, PyObject** value) {
    if (!PyUnicode_Check(field)) {
        raise_expected_type("a field name", "a str", field);
        return -1;
    }
    return _PyObject_LookupAttr(node, field, value);
}

}  // namespace tamberlox::fast
