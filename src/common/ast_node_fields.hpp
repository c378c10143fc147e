// Reading the fields of syntax-tree nodes on hot paths. Every answer is the one an ordinary
// attribute lookup gives; for the exact node classes of the interpreter's `_ast` module it comes
// straight from the instance dict, skipping the search of the class's MRO that every
// `node.field` read does first.
//
//   PyObject* fields = common::node_fields(node);                 // getattr(node, "_fields")
//   PyObject* value = nullptr;
//   int present = common::lookup_node_field(node, name, &value);  // as _PyObject_LookupAttr
//
// `name` should be an interned str (the `_fields` or `_attributes` items, or a name from
// PyUnicode_InternFromString): only names of the class's `_fields` and `_attributes` take the
// fast path, found by identity. Any other name, a developer subclass, a class with a property or
// a __getattr__, or a class changed since, is read through the ordinary lookup.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tamberlox::common {

namespace node_shapes {

// What the fast reads of one exact node class rest on. Valid while the class keeps the version
// tag it had when the shape was built: changing the class or a base gives it a new one.
struct NodeShape {
    static constexpr int kMaxPlainNames = 24;

    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    bool fast = false;               // false: the class is read through ordinary lookups
    PyObject* fields = nullptr;      // the class's `_fields` tuple (a strong reference)
    PyObject* attributes = nullptr;  // the class's `_attributes` tuple or null (strong)
    // Names that no data descriptor of the class intercepts: the `_fields` items first, then the
    // `_attributes` items (borrowed from the two tuples).
    PyObject* plain_names[kMaxPlainNames] = {};
    int plain_count = 0;

    bool is_plain(PyObject* name) const {
        for (int i = 0; i < plain_count; ++i)
            if (plain_names[i] == name) return true;
        return false;
    }
};

// Recently used shapes by class address; each is checked against its class before use.
inline constexpr std::size_t kRecentShapes = 256;
inline const NodeShape* recent_shapes[kRecentShapes] = {};

inline std::size_t recent_slot(PyTypeObject* type) {
    return (reinterpret_cast<std::uintptr_t>(type) >> 6) % kRecentShapes;
}

inline bool is_current(const NodeShape* shape, PyTypeObject* type) {
    return shape != nullptr && shape->type == type &&
           PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
           type->tp_version_tag == shape->version;
}

// Builds (or rebuilds) the shape of a class and puts it in front; null when the class cannot be
// cached. Never sets an error.
const NodeShape* refresh_shape(PyTypeObject* type);

// The interned "_fields".
PyObject* fields_name();

}  // namespace node_shapes

// The shape of the node's class when its fields may be read from the instance dict, else null
// (no error set).
inline const node_shapes::NodeShape* fast_node_shape(PyObject* node) {
    PyTypeObject* type = Py_TYPE(node);
    // A class with a __getattribute__ or __getattr__ of its own has another hook here.
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    const node_shapes::NodeShape* shape =
        node_shapes::recent_shapes[node_shapes::recent_slot(type)];
    if (!node_shapes::is_current(shape, type)) shape = node_shapes::refresh_shape(type);
    return shape != nullptr && shape->fast ? shape : nullptr;
}

// The node's instance dict (borrowed), or null.
inline PyObject* node_instance_dict(PyObject* node) {
    PyObject** slot = _PyObject_GetDictPtr(node);
    return slot != nullptr ? *slot : nullptr;
}

// A plain field of a node whose class has a fast shape: the entry of its instance dict (which may
// be null), else the ordinary lookup. Returns as _PyObject_LookupAttr does.
inline int read_plain_node_field(PyObject* node, PyObject* dict, PyObject* name, PyObject** value) {
    if (dict != nullptr) {
        PyObject* found = PyDict_GetItemWithError(dict, name);  // Borrowed reference
        if (found != nullptr) {
            *value = Py_NewRef(found);
            return 1;
        }
        // Only a foreign key's own equality can fail here; the ordinary lookup decides.
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
        }
    }
    // Absent from the dict: the class may still answer (optional fields default to None).
    return _PyObject_LookupAttr(node, name, value);
}

// As _PyObject_LookupAttr(node, name, value): 1 with a new reference in *value, 0 when the node
// lacks the attribute (AttributeError, cleared), -1 with another error set.
inline int lookup_node_field(PyObject* node, PyObject* name, PyObject** value) {
    const node_shapes::NodeShape* shape = fast_node_shape(node);
    if (shape != nullptr && shape->is_plain(name)) {
        return read_plain_node_field(node, node_instance_dict(node), name, value);
    }
    return _PyObject_LookupAttr(node, name, value);
}

// getattr(node, "_fields"): a new reference, or null with an error set.
inline PyObject* node_fields(PyObject* node) {
    if (const node_shapes::NodeShape* shape = fast_node_shape(node)) {
        PyObject* dict = node_instance_dict(node);
        // The class's tuple is no descriptor, so an instance's own `_fields` comes first.
        PyObject* own =
            dict != nullptr ? PyDict_GetItemWithError(dict, node_shapes::fields_name()) : nullptr;
        if (own != nullptr) return Py_NewRef(own);
        if (!PyErr_Occurred()) return Py_NewRef(shape->fields);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    return PyObject_GetAttr(node, node_shapes::fields_name());
}

}  // namespace tamberlox::common
