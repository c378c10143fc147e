// Internals shared by the structural keys (ast_utils_structure.cpp) and the quick structural
// comparison (ast_utils_quick_equal.cpp): which node entries count, the class name that a key
// holds, and the recursion guard both walks take at the same places.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include "common/recursion_guard.hpp"
#include "keldro/utils/ast_utils.hpp"

namespace tamberlox::keldro::utils::ast_nodes {

// What an entry of a node's dictionary is to a key: a value, left out (positions, contexts), or
// the place of the class name ("__type__").
enum class KeyRole { kValue, kDropped, kTypeEntry };

namespace key_detail {

// Attribute names that never count in a key: positions first, so that keeping lines only
// shortens the list.
struct KeyNames {
    py::object lines[2];    // "lineno", "end_lineno"
    py::object columns[3];  // "col_offset", "end_col_offset", "ctx"
    py::object type_entry;  // "__type__"
};

inline py::object interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(name);
}

inline const KeyNames& key_names() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<KeyNames> storage;
    return storage
        .call_once_and_store_result([] {
            return KeyNames{{interned("lineno"), interned("end_lineno")},
                            {interned("col_offset"), interned("end_col_offset"), interned("ctx")},
                            interned("__type__")};
        })
        .get_stored();
}

// Dictionary keys are almost always the interned names, so identity answers first; a key
// made elsewhere still matches by content.
inline bool same_name(PyObject* key, const py::object& name) {
    if (key == name.ptr()) return true;
    if (!PyUnicode_Check(key)) return false;
    if (PyUnicode_GetLength(key) != PyUnicode_GetLength(name.ptr())) return false;
    return PyUnicode_Compare(key, name.ptr()) == 0;
}

// An interned str equals one of the (interned) names only by being it.
inline bool is_interned_text(PyObject* key) {
    return PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key) != SSTATE_NOT_INTERNED;
}

[[gnu::always_inline]] inline KeyRole role_by_identity(PyObject* key, bool keep_lines,
                                                       const KeyNames& names) {
    for (const py::object& name : names.columns)
        if (key == name.ptr()) return KeyRole::kDropped;
    if (!keep_lines) {
        for (const py::object& name : names.lines)
            if (key == name.ptr()) return KeyRole::kDropped;
    }
    return key == names.type_entry.ptr() ? KeyRole::kTypeEntry : KeyRole::kValue;
}

}  // namespace key_detail

// The role of a key that is not one of the names itself, by its content.
KeyRole role_by_content(PyObject* key, bool keep_lines, const key_detail::KeyNames& names);

// `names` is key_names(), taken once by a walk over many keys. Keys are almost always the
// interned names themselves or other interned text, told apart inline; the rest compare by
// content out of line.
[[gnu::always_inline]] inline KeyRole role_of(PyObject* key, bool keep_lines,
                                              const key_detail::KeyNames& names) {
    KeyRole role = key_detail::role_by_identity(key, keep_lines, names);
    if (role != KeyRole::kValue || key_detail::is_interned_text(key)) return role;
    return role_by_content(key, keep_lines, names);
}

inline KeyRole role_of(PyObject* key, bool keep_lines) {
    return role_of(key, keep_lines, key_detail::key_names());
}

// type(node).__name__, read anew each time since a class may be renamed.
py::object type_name(PyTypeObject* type);

using common::RecursionGuard;

inline constexpr const char* kComparingTrees = " while comparing syntax trees";

// The answer of the quick comparison; kUnsure where it met a value whose equality might run
// code of its own, before comparing it.
enum class QuickAnswer { kEqual, kUnequal, kUnsure };

// Compares as ast_equal does, step for step, while every value met is a node, a list or a
// built-in scalar; it holds no references, so it stops short of anything that could change the
// trees under it.
QuickAnswer quick_equal(PyObject* a, PyObject* b);

}  // namespace tamberlox::keldro::utils::ast_nodes
