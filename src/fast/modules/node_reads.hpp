// Reading the fields of syntax nodes on the collectors' hot paths: what getattr gives, read
// straight from the instance dictionary for the exact classes of the ast module (a class-level
// default or a property set on such a class is honoured), through getattr for any other class.
#pragma once

#include <Python.h>

#include "common/ast_node_fields.hpp"
#include "common/pyref.hpp"
#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast::source_processor::collectors {

// node.<name> (new reference), or null with an error set; `name` interned.
inline PyObject* node_field(PyObject* node, PyObject* name) {
    PyObject* value = nullptr;
    int present = common::lookup_node_field(node, name, &value);
    if (present > 0) return value;
    // The missing field raises the AttributeError getattr always raised.
    return present == 0 ? PyObject_GetAttr(node, name) : nullptr;
}

// node.<name> when it is a str (new reference), or null with an error set: TypeError
// "<what> must be a str" for any other value.
inline PyObject* text_field(PyObject* node, PyObject* name, const char* what) {
    common::OwnedRef value(node_field(node, name));
    if (!value) return nullptr;
    if (!PyUnicode_Check(value.get())) return raise_expected_type(what, "a str", value.get());
    return value.release();
}

// node.<name> when it is a list (new reference), or null with an error set: TypeError
// "<what> must be a list" for any other value.
inline PyObject* list_field(PyObject* node, PyObject* name, const char* what) {
    common::OwnedRef value(node_field(node, name));
    if (!value) return nullptr;
    if (!PyList_Check(value.get())) return raise_expected_type(what, "a list", value.get());
    return value.release();
}

inline PyTypeObject* as_type(PyObject* cls) {
    return reinterpret_cast<PyTypeObject*>(cls);
}

}  // namespace tamberlox::fast::source_processor::collectors
