// Whether an object's `__class__` can only be its type: then an isinstance test of a plain class
// that fails on the type fails on that read too, and the read can be left out.
#pragma once

#include <Python.h>

namespace tamberlox::common {

// The class attribute a generic read of `name` on `object` would run, when it is a data
// descriptor, which the instance dictionary cannot shadow; null otherwise. Runs no code.
inline PyObject* answering_descriptor(PyObject* object, PyObject* name) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* found = _PyType_Lookup(type, name);
    return found != nullptr && Py_TYPE(found)->tp_descr_set != nullptr ? found : nullptr;
}

// object.__class__ is the object's type where the read finds object's own descriptor.
inline bool reports_own_class(PyObject* object) {
    static PyObject* const class_name = PyUnicode_InternFromString("__class__");
    static PyObject* const own_class =
        class_name != nullptr ? _PyType_Lookup(&PyBaseObject_Type, class_name) : nullptr;
    return own_class != nullptr && answering_descriptor(object, class_name) == own_class;
}

}  // namespace tamberlox::common
