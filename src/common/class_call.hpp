// Calling a class as the interpreter does for a class without a vector call of its own, for the
// vector calls that the library gives some of its classes: where such a call cannot take its
// own path, it has to end exactly where the call of the class would have.
#pragma once

#include <Python.h>

#include "common/pyref.hpp"

namespace tamberlox::common {

// The context the interpreter names when a call of a class exceeds the recursion limit.
inline constexpr const char* kClassCallContext = " while calling a Python object";

// The arguments of a vector call as a tuple and (where there are any) a dict, passed to the
// metaclass's call within one level of recursion; new reference, or null with an error set.
inline PyObject* generic_class_call(PyObject* cls, PyObject* const* args, size_t nargsf,
                                    PyObject* kwnames) {
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    OwnedRef positional(PyTuple_New(given));
    if (!positional) return nullptr;
    for (Py_ssize_t i = 0; i < given; ++i)
        PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    OwnedRef keywords;
    const Py_ssize_t named = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (named > 0) {
        keywords = OwnedRef(_PyDict_NewPresized(named));
        if (!keywords) return nullptr;
        for (Py_ssize_t k = 0; k < named; ++k) {
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k), args[given + k]) < 0)
                return nullptr;
        }
    }
    ternaryfunc call = Py_TYPE(cls)->tp_call;
    if (Py_EnterRecursiveCall(kClassCallContext)) return nullptr;
    PyObject* result = call(cls, positional.get(), keywords.get());
    Py_LeaveRecursiveCall();
    return _Py_CheckFunctionResult(PyThreadState_Get(), cls, result, nullptr);
}

// A class's vector call for one positional argument: `construct` makes the instance where
// `constructs(type, argument)` tells that the class's own construction would run; any other call
// is the generic one.
template <bool (*constructs)(PyTypeObject*, PyObject*),
          PyObject* (*construct)(PyTypeObject*, PyObject*)>
PyObject* single_argument_class_call(PyObject* cls, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) ||
        !constructs(type, args[0])) {
        return generic_class_call(cls, args, nargsf, kwnames);
    }
    if (Py_EnterRecursiveCall(kClassCallContext)) return nullptr;
    PyObject* made = construct(type, args[0]);
    Py_LeaveRecursiveCall();
    return made;
}

}  // namespace tamberlox::common
