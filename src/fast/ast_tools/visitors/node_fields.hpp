// Reading a syntax node's fields in `_fields` order, as iter_fields and generic_visit do: the
// `_fields` tuple and then each field through the ordinary attribute lookup.
#pragma once

#include <Python.h>

#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/native_types/compiled_types.hpp"

namespace tamberlox::fast {

// The node's `_fields` tuple (new reference), or null with an error set.
inline PyObject* fields_of(PyObject* node) {
    common::OwnedRef fields(PyObject_GetAttr(node, common::interned<"_fields">().ptr()));
    if (!fields || PyTuple_Check(fields.get())) return fields.release();
    return raise_expected_type("_fields", "a tuple", fields.get());
}

// 1 with a new reference in *value, 0 when the node lacks the field (AttributeError, or one
// derived from it), -1 with an error set.
inline int field_value(PyObject* node, PyObject* field, PyObject** value) {
    if (!PyUnicode_Check(field)) {
        raise_expected_type("a field name", "a str", field);
        return -1;
    }
    return common::lookup_attribute(node, field, value);
}

}  // namespace tamberlox::fast
