// A dictionary's entries read in order straight from the CPython 3.10 layout, as PyDict_Next
// yields them: the quick tree comparison reads every entry of every node it meets, and the call
// costs more than the read. Nothing here runs code or touches a reference count.
#pragma once

#include <Python.h>

#include <cstdint>

static_assert(PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000,
              "the dict entry layout below is that of CPython 3.10");

namespace tamberlox::common::dict_entries {

namespace layout {

// The head of a dict's keys object; the index table follows it, then the entries.
struct KeysHead {
    Py_ssize_t refcnt;
    Py_ssize_t size;
    void* lookup;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};

struct Entry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;  // only for a combined table; a split one keeps its values apart
};

inline const KeysHead* keys_of(PyObject* dict) {
    return reinterpret_cast<const KeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

inline std::size_t index_width(Py_ssize_t size) {
    if (size <= 0xff) return 1;
    if (size <= 0xffff) return 2;
    if (size <= 0xffffffffLL) return 4;
    return sizeof(std::int64_t);
}

inline const Entry* entries_of(const KeysHead* keys) {
    const char* indices = reinterpret_cast<const char*>(keys) + sizeof(KeysHead);
    return reinterpret_cast<const Entry*>(indices + static_cast<std::size_t>(keys->size) *
                                                        index_width(keys->size));
}

}  // namespace layout

// Yields (key, value) pairs, borrowed, in PyDict_Next's order: a split table holds its used
// values densely, a combined one may hold emptied entries, which are skipped. A dict of a
// subclass is read as PyDict_Next reads it; no dict at all has no entries.
class EntryCursor {
  public:
    explicit EntryCursor(PyObject* dict) {
        if (dict == nullptr) return;
        const layout::KeysHead* keys = layout::keys_of(dict);
        entries_ = layout::entries_of(keys);
        values_ = reinterpret_cast<PyDictObject*>(dict)->ma_values;
        end_ = values_ != nullptr ? PyDict_GET_SIZE(dict) : keys->nentries;
    }

    bool next(PyObject*& key, PyObject*& value) {
        while (position_ < end_) {
            Py_ssize_t i = position_++;
            PyObject* found = values_ != nullptr ? values_[i] : entries_[i].value;
            if (found == nullptr) continue;
            key = entries_[i].key;
            value = found;
            return true;
        }
        return false;
    }

  private:
    const layout::Entry* entries_ = nullptr;
    PyObject** values_ = nullptr;
    Py_ssize_t end_ = 0;
    Py_ssize_t position_ = 0;
};

// Two split tables over one shared key table, with as many values, hold their values at the
// same positions under the same keys: nodes of one class made alike share their key table, so
// both are walked with one cursor over the keys.
class SharedKeysCursor {
  public:
    static bool applies(PyObject* left, PyObject* right) {
        auto* a = reinterpret_cast<PyDictObject*>(left);
        auto* b = reinterpret_cast<PyDictObject*>(right);
        return a->ma_values != nullptr && b->ma_values != nullptr && a->ma_keys == b->ma_keys &&
               a->ma_used == b->ma_used;
    }

    SharedKeysCursor(PyObject* left, PyObject* right)
        : entries_(layout::entries_of(layout::keys_of(left))),
          left_(reinterpret_cast<PyDictObject*>(left)->ma_values),
          right_(reinterpret_cast<PyDictObject*>(right)->ma_values),
          end_(PyDict_GET_SIZE(left)) {}

    bool next(PyObject*& key, PyObject*& left_value, PyObject*& right_value) {
        if (position_ == end_) return false;
        key = entries_[position_].key;
        left_value = left_[position_];
        right_value = right_[position_];
        ++position_;
        return true;
    }

  private:
    const layout::Entry* entries_;
    PyObject** left_;
    PyObject** right_;
    Py_ssize_t end_;
    Py_ssize_t position_ = 0;
};

}  // namespace tamberlox::common::dict_entries
