// Argument parsing for the library's raw fast-call methods, which take one object by position or
// by its keyword name.
#pragma once

#include <Python.h>

#include <cstring>

namespace tamberlox::fast {

// Returns the one argument (borrowed), or null with TypeError set.
inline PyObject* single_argument(const char* function, const char* keyword, PyObject* const* args,
                                 Py_ssize_t nargsf, PyObject* kwnames) {
    Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (positional == 1 && keywords == 0) return args[0];
    if (positional == 0 && keywords == 1) {
        const char* given = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, 0));
        if (given == nullptr) return nullptr;
        if (std::strcmp(given, keyword) == 0) return args[0];
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function,
                     given);
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%s) (%zd given)", function,
                 keyword, positional + keywords);
    return nullptr;
}

// The same for a function called with an argument tuple and a keyword dict (a type's __init__).
inline PyObject* single_argument(const char* function, const char* keyword, PyObject* args,
                                 PyObject* kwargs) {
    Py_ssize_t positional = PyTuple_GET_SIZE(args);
    Py_ssize_t keywords = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
    if (positional == 1 && keywords == 0) return PyTuple_GET_ITEM(args, 0);
    if (positional == 0 && keywords == 1) {
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        PyDict_Next(kwargs, &position, &name, &value);
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, keyword) == 0) {
            return value;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function,
                     name);
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%s) (%zd given)", function,
                 keyword, positional + keywords);
    return nullptr;
}

}  // namespace tamberlox::fast
