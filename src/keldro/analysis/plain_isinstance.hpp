// isinstance(value, cls) for a class of the plain metaclass, answered from the value's type
// where the interpreter would only read __class__ to find that type again: a miss then costs no
// attribute read.
#pragma once

#include <pybind11/pybind11.h>

#include "common/own_class_read.hpp"

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// The class attribute a generic read of `name` on `object` would run, when it is a data
// descriptor, which the instance dictionary cannot shadow; null otherwise.
inline PyObject* answering_descriptor(py::handle object, PyObject* name) {
    return common::answering_descriptor(object.ptr(), name);
}

// object.__class__ is the object's type where the read finds object's own descriptor.
inline bool reports_own_class(py::handle value) {
    return common::reports_own_class(value.ptr());
}

// The type's own answer where the value's __class__ cannot tell another; the interpreter's
// isinstance otherwise.
inline bool is_instance(py::handle value, py::handle cls) {
    if (PyType_CheckExact(cls.ptr())) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (PyType_IsSubtype(Py_TYPE(value.ptr()), type)) return true;
        if (reports_own_class(value)) return false;
    }
    return py::isinstance(value, cls);
}

}  // namespace tamberlox::keldro::analysis::model
