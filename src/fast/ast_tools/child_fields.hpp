// Reading the fields of one node in `_fields` order, as generic_visit does, with the class's
// shape (common/ast_node_fields) found once per node instead of once per field. The shape is
// checked against the class again before each read: a handler run between two reads may change
// the class, and every read after that takes the ordinary lookup that field_value makes.
//
// The parser fills a node's dict in `_fields` order, so each field is first looked for in the
// dict entry after the one read last; only an entry whose key is the very name counts (then it
// is the dict's entry of that name), and anything else is looked up by name.
#pragma once

#include <Python.h>

#include "common/ast_node_fields.hpp"
#include "common/pyref.hpp"
#include "fast/ast_tools/node_fields.hpp"

namespace tamberlox::fast {

class ChildFields {
  public:
    explicit ChildFields(PyObject* node) : node_(node) {}

    // The `_fields` tuple (borrowed, held by this reader), or null with an error set. Read once.
    PyObject* fields() {
        const common::node_shapes::NodeShape* shape = common::fast_node_shape(node_);
        if (shape == nullptr) return general_fields();
        dict_slot_ = _PyObject_GetDictPtr(node_);
        PyObject* dict = dict_slot_ != nullptr ? *dict_slot_ : nullptr;
        if (dict != nullptr && PyDict_GET_SIZE(dict) > 0) {
            // An instance's own `_fields` comes first; its names may be any, so they are read
            // one by one through field_value.
            PyObject* own = PyDict_GetItemWithError(dict, common::node_shapes::fields_name());
            if (own != nullptr) {
                fields_ = common::OwnedRef::borrow(own);
                return checked_fields();
            }
            if (PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
                PyErr_Clear();
                fields_ =
                    common::OwnedRef(PyObject_GetAttr(node_, common::node_shapes::fields_name()));
                return checked_fields();
            }
        }
        shape_ = shape;
        version_ = shape->version;
        fields_ = common::OwnedRef::borrow(shape->fields);
        return fields_.get();
    }

    // As field_value for the i-th name of fields().
    int read(Py_ssize_t i, PyObject** value) {
        PyObject* name = PyTuple_GET_ITEM(fields_.get(), i);
        if (!still_current()) return field_value(node_, name, value);
        PyObject* dict = dict_slot_ != nullptr ? *dict_slot_ : nullptr;
        if (PyObject* found = next_entry_named(dict, name)) {
            *value = Py_NewRef(found);
            return 1;
        }
        return common::read_plain_node_field(node_, dict, name, value);
    }

  private:
    PyObject* general_fields() {
        fields_ = common::OwnedRef(fields_of(node_));
        return fields_.get();
    }

    // What fields_of makes of a value read in its place.
    PyObject* checked_fields() {
        if (!fields_ || PyTuple_Check(fields_.get())) return fields_.get();
        raise_expected_type("_fields", "a tuple", fields_.get());
        fields_ = common::OwnedRef();
        return nullptr;
    }

    // The value of the entry after the last one read, when its key is `name` itself (borrowed);
    // null otherwise, nothing read. A dict replaced since is scanned from its start.
    PyObject* next_entry_named(PyObject* dict, PyObject* name) {
        if (dict == nullptr) return nullptr;
        if (dict != scanned_) {
            scanned_ = dict;
            position_ = 0;
        }
        Py_ssize_t next = position_;
        PyObject* key = nullptr;    // Borrowed reference
        PyObject* found = nullptr;  // Borrowed reference
        if (!PyDict_Next(dict, &next, &key, &found) || key != name) return nullptr;
        position_ = next;
        return found;
    }

    bool still_current() const {
        if (shape_ == nullptr) return false;
        PyTypeObject* type = Py_TYPE(node_);
        return type->tp_getattro == PyObject_GenericGetAttr &&
               PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
               type->tp_version_tag == version_;
    }

    PyObject* node_;
    const common::node_shapes::NodeShape* shape_ = nullptr;
    unsigned int version_ = 0;
    PyObject** dict_slot_ = nullptr;
    PyObject* scanned_ = nullptr;  // only compared: the dict that position_ counts entries of
    Py_ssize_t position_ = 0;
    common::OwnedRef fields_;
};

}  // namespace tamberlox::fast
