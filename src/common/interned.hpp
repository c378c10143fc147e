// Attribute names as interned strings: the one helper for names that C++ code reads or stores
// often. A name known when the code is written is made once per process:
//
//   obj.attr(common::interned<"source_block">())
//
// and a name put together at run time (a table of handler names, say) is made with
// `interned(text)`, which gives a new reference for the caller to keep.
#pragma once

#include <pybind11/pybind11.h>

#include "common/cached_import.hpp"

namespace tamberlox::common {

namespace py = pybind11;

// The interned string `Text`, held for the life of the process (its one reference is never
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

// `text` made an interned string, as a new reference.
inline py::object interned(const char* text) {
    PyObject* made = PyUnicode_InternFromString(text);
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

}  // namespace tamberlox::common
