// The instance dict of a node as the parser fills it: the class's fields in `_fields` order, then
// its attributes, and no other key. The field values of such a node are the dict's first
// entries, read in one pass instead of one probe per field plus one for an instance's own
// `_fields`, which such a dict cannot hold. The dict's version tag tells whether the values read
// still stand after code may have run.
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/ast_node_fields.hpp"
#include "common/cpy310.hpp"
#include "common/dict_entries.hpp"

namespace tamberlox::keldro::analysis::model {

struct ParsedEntries {
    // The stock classes have seven fields at most; a node with more is read field by field. The
    // entries live on the stack of a recursive walk, so they stay small.
    static constexpr Py_ssize_t kMaxFields = 8;

    PyObject* dict = nullptr;  // the node's instance dict (borrowed)
    std::uint64_t version = 0;
    Py_ssize_t field_count = 0;
    PyObject* values[kMaxFields];  // the field values in `_fields` order (borrowed), once read
};

// Only a class whose `_fields` names "_fields" itself could list that key.
inline bool names_own_fields(PyObject* key) {
    return PyUnicode_GET_LENGTH(key) == 7 && PyUnicode_CompareWithASCIIString(key, "_fields") == 0;
}

// True, with `entries` filled, when the node's dict is an exact dict whose keys are the very name
// objects of the shape's fields and then its attributes, in that order. Runs no code: the keys
// are compared by identity, and the dict is read without a call.
inline bool read_parsed_entries(PyObject* node, const common::node_shapes::NodeShape& shape,
                                ParsedEntries& entries) {
    PyObject* dict = common::node_instance_dict(node);
    if (dict == nullptr || !PyDict_CheckExact(dict)) return false;
    Py_ssize_t field_count = PyTuple_GET_SIZE(shape.fields);
    Py_ssize_t attribute_count =
        shape.attributes != nullptr ? PyTuple_GET_SIZE(shape.attributes) : 0;
    if (field_count > ParsedEntries::kMaxFields ||
        PyDict_GET_SIZE(dict) != field_count + attribute_count) {
        return false;
    }
    common::dict_entries::EntryCursor cursor(dict);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t i = 0; i < field_count; ++i) {
        if (!cursor.next(key, value) || key != PyTuple_GET_ITEM(shape.fields, i) ||
            names_own_fields(key)) {
            return false;
        }
        entries.values[i] = value;
    }
    for (Py_ssize_t i = 0; i < attribute_count; ++i) {
        if (!cursor.next(key, value) || key != PyTuple_GET_ITEM(shape.attributes, i) ||
            names_own_fields(key)) {
            return false;
        }
    }
    entries.dict = dict;
    entries.version = common::dict_version(dict);
    entries.field_count = field_count;
    return true;
}

// Whether the values read still stand: the node holds the same dict, unchanged since.
inline bool entries_still_current(PyObject* node, const ParsedEntries& entries) {
    return common::node_instance_dict(node) == entries.dict &&
           common::dict_version(entries.dict) == entries.version;
}

}  // namespace tamberlox::keldro::analysis::model
