// Calling a method that an object's class defines, without making the bound method first.
//
//   PyObject* result = common::call_class_method(object, name, args, count);  // object.name(*args)
//
// `object.name(...)` on a method stored as an instance method (what C++ methods of the
// Python-shaped classes are) makes a bound-method object for every call. Where an attribute
// read would find that very class attribute, its function is called with the object first,
// which is what the bound method does. A class with its own attribute hook, an instance entry of
// that name or any other kind of class attribute takes the ordinary read and call.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace tamberlox::common {

namespace class_method_detail {

// The function that the bound method of `found` would call with the object first (a new
// reference); null when the read of `name` on `object` could give anything else, or on an error.
inline PyObject* plain_function(PyObject* object, PyObject* name) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* found = _PyType_Lookup(type, name);  // Borrowed reference
    if (found == nullptr) return nullptr;
    PyObject* function = nullptr;
    if (PyInstanceMethod_Check(found)) {
        function = PyInstanceMethod_GET_FUNCTION(found);
    } else if (PyFunction_Check(found)) {
        function = found;
    } else {
        return nullptr;
    }
    // Held before the instance dict is searched: a key's own __eq__ there could replace the
    // class attribute that owns the function.
    Py_INCREF(function);
    // Neither kind is a data descriptor, so an instance entry of the name would win.
    PyObject** dict = _PyObject_GetDictPtr(object);
    if (dict != nullptr && *dict != nullptr) {
        PyObject* own = PyDict_GetItemWithError(*dict, name);  // Borrowed reference
        if (own != nullptr || PyErr_Occurred()) {
            Py_DECREF(function);
            return nullptr;
        }
    }
    return function;
}

}  // namespace class_method_detail

// object.name(*args) for up to three arguments: a new reference, or null with an error set.
inline PyObject* call_class_method(PyObject* object, PyObject* name, PyObject* const* args,
                                   std::size_t count) {
    std::array<PyObject*, 5> call{};  // a spare slot in front for the vectorcall offset
    if (count > call.size() - 2) {
        PyErr_SetString(PyExc_SystemError, "call_class_method: too many arguments");
        return nullptr;
    }
    call[1] = object;
    for (std::size_t i = 0; i < count; ++i) call[i + 2] = args[i];
    PyObject* function = class_method_detail::plain_function(object, name);
    if (function == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        return PyObject_VectorcallMethod(name, call.data() + 1,
                                         (count + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    // Held by the lookup: the call may replace the class attribute that owns the function.
    PyObject* result = PyObject_Vectorcall(function, call.data() + 1,
                                           (count + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(function);
    return result;
}

inline PyObject* call_class_method(PyObject* object, PyObject* name) {
    return call_class_method(object, name, nullptr, 0);
}

inline PyObject* call_class_method(PyObject* object, PyObject* name, PyObject* argument) {
    return call_class_method(object, name, &argument, 1);
}

}  // namespace tamberlox::common
