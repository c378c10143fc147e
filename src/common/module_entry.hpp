// A module's attribute read straight from its dict, where the interpreter's own read finds it.
#pragma once

#include <Python.h>

namespace tamberlox::common {

// `module.<name>` as the module's dict entry: for an exact module and a name its class does not
// define, the generic read finds the entry there and runs no code. Borrowed. Null without an
// error set when the ordinary read must answer (a module of another class, a name the module
// class defines, no entry: `__getattr__` may then answer); null with an error set when the dict
// lookup failed.
inline PyObject* plain_module_entry(PyObject* module, PyObject* name) {
    if (!PyModule_CheckExact(module) || !PyUnicode_CheckExact(name)) return nullptr;
    if (_PyType_Lookup(&PyModule_Type, name) != nullptr) return nullptr;
    PyObject* dict = PyModule_GetDict(module);  // Borrowed
    return dict != nullptr ? PyDict_GetItemWithError(dict, name) : nullptr;
}

}  // namespace tamberlox::common
