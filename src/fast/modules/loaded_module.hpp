// A module by name on hot paths: what an import statement gives, taken from sys.modules where
// the module is loaded already, without a trip through the import machinery.
#pragma once

#include <Python.h>

namespace tamberlox::fast::source_processor {

// The module (new reference), or null with an error set.
inline PyObject* loaded_module(const char* name) {
    PyObject* text = PyUnicode_FromString(name);
    if (text == nullptr) return nullptr;
    PyObject* module = PyImport_GetModule(text);
    Py_DECREF(text);
    if (module != nullptr || PyErr_Occurred()) return module;
    return PyImport_ImportModule(name);
}

}  // namespace tamberlox::fast::source_processor
