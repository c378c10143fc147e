// Reading the fields of one node in `_fields` order, as generic_visit does, with the class's
// shape (common/ast_node_fields) found once per node instead of once per field. The shape is
// checked against the class again before each read: a handler run between two reads may change
// the class, and every read after that takes the ordinary lookup that field_value makes.
//
// The parser fills a node's dict in `_fields` order, so each field is first looked for in the
// dict entry after the one read last; only an entry whose key is the very name counts (then it
// is the dict's entry of that name), and anything else is looked up by name.
//
// The parser's nodes have split dicts whose keys are the class's field and attribute names in
// that order: such a dict is seen to hold no `_fields` of its own by its keys alone, without the
// lookup, and its entries are read straight from the table.
#pragma once

#include <Python.h>

#include "common/ast_node_fields.hpp"
#include "common/dict_entries.hpp"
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
        if (dict != nullptr && PyDict_GET_SIZE(dict) > 0 && !holds_only_plain_names(dict, *shape)) {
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

    // True when the dict's keys are, in order, the first of the shape's plain names, none of them
    // "_fields": then the dict holds no `_fields` entry. Only a split dict is read so; its keys
    // are its key table's first entries, one per value.
    static bool holds_only_plain_names(PyObject* dict,
                                       const common::node_shapes::NodeShape& shape) {
        auto* table = reinterpret_cast<PyDictObject*>(dict);
        if (table->ma_values == nullptr || table->ma_used > shape.plain_count) return false;
        namespace layout = common::dict_entries::layout;
        const layout::Entry* entries = layout::entries_of(layout::keys_of(dict));
        for (Py_ssize_t i = 0; i < table->ma_used; ++i) {
            PyObject* key = entries[i].key;
            if (key != shape.plain_names[i] || may_be_fields_name(key)) return false;
        }
        return true;
    }

    // A split dict's keys are exact str; only one of seven characters can be "_fields".
    static bool may_be_fields_name(PyObject* key) {
        return PyUnicode_GET_LENGTH(key) == 7 &&
               PyUnicode_CompareWithASCIIString(key, "_fields") == 0;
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
        if (!next_entry(dict, &next, &key, &found) || key != name) return nullptr;
        position_ = next;
        return found;
    }

    // PyDict_Next's step; a split dict's values are dense, so its i-th entry is read in place.
    static bool next_entry(PyObject* dict, Py_ssize_t* position, PyObject** key, PyObject** value) {
        auto* table = reinterpret_cast<PyDictObject*>(dict);
        if (table->ma_values == nullptr) return PyDict_Next(dict, position, key, value);
        Py_ssize_t i = *position;
        if (i < 0 || i >= table->ma_used) return false;
        namespace layout = common::dict_entries::layout;
        *key = layout::entries_of(layout::keys_of(dict))[i].key;
        *value = table->ma_values[i];
        *position = i + 1;
        return true;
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
