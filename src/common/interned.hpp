// Attribute names made into interned strings once per process, so that a hot read or store of
// an attribute is a dict lookup and not a conversion and hashing of a C string each time.
#pragma once

#include <pybind11/pybind11.h>

#include "common/cached_import.hpp"

namespace tamberlox::common {

namespace py = pybind11;

// The interned string `Text`, kept for the life of the process (its one reference is never
// given back, so it outlives every static that refers to it).
template <Literal Text>
py::handle interned() {
    static PyObject* const text = [] {
        PyObject* made = PyUnicode_InternFromString(Text.value);
        if (made == nullptr) throw py::error_already_set();
        return made;
    }();
    return text;
}

// `text` made an interned string: a new reference, for the static name tables that keep theirs
// for the process.
inline PyObject* interned_string(const char* text) {
    PyObject* made = PyUnicode_InternFromString(text);
    if (made == nullptr) throw py::error_already_set();
    return made;
}

}  // namespace tamberlox::common
