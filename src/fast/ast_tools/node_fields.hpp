// Reading a syntax node's fields in `_fields` order, as iter_fields and generic_visit do. The
// exact node classes of the interpreter are read from the instance dict (common/ast_node_fields).
#pragma once

#include <Python.h>

#include "common/ast_node_fields.hpp"
#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast {

// The node's `_fields` tuple (new reference), or null with an error set.
inline PyObject* fields_of(PyObject* node) {
    PyObject* fields = common::node_fields(node);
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
    return common::lookup_node_field(node, field, value);
}

}  // namespace tamberlox::fast
