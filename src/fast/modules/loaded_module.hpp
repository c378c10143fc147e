// A module by name on hot paths: what an import statement gives, taken from sys.modules where
// the module is loaded already, without a trip through the import machinery.
#pragma once

#include <Python.h>

#include <array>
#include <utility>

namespace tamberlox::fast::source_processor {

// The name as an interned str, made once per name literal (the few module names of the hot
// paths); borrowed, kept for the life of the process. Null with an error set.
inline PyObject* module_name_object(const char* name) {
    static std::array<std::pair<const char*, PyObject*>, 8> known{};
    for (auto& [literal, text] : known) {
        if (literal == name) return text;
        if (literal != nullptr) continue;
        text = PyUnicode_InternFromString(name);
        if (text != nullptr) literal = name;
        return text;
    }
    // More names than expected: made anew each time, and released by the caller's lookup.
    return nullptr;
}

// The module (new reference), or null with an error set.
inline PyObject* loaded_module(const char* name) {
    PyObject* kept = module_name_object(name);
    if (kept == nullptr && PyErr_Occurred()) return nullptr;
    PyObject* text = kept != nullptr ? Py_NewRef(kept) : PyUnicode_FromString(name);
    if (text == nullptr) return nullptr;
    PyObject* module = PyImport_GetModule(text);
    Py_DECREF(text);
    if (module != nullptr || PyErr_Occurred()) return module;
    return PyImport_ImportModule(name);
}

}  // namespace tamberlox::fast::source_processor
