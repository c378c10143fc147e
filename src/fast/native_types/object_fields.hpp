// Object fields of native final types, reached through getset descriptors: an unset field reads
// as AttributeError, a value can be checked before it is stored, and a field may refuse deletion.
#pragma once

#include <Python.h>

#include <cstddef>

#include "common/cpy310.hpp"
#include "common/pyref.hpp"

namespace tamberlox::fast {

struct ObjectField {
    const char* name;
    std::size_t offset;
    int (*check)(PyObject* value);  // null: any value; else 0, or -1 with an error set
    bool deletable = true;
};

inline PyObject*& object_field_slot(PyObject* self, const ObjectField& field) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + field.offset);
}

// Borrowed; null with AttributeError set when the field was never set.
inline PyObject* object_field_value(PyObject* self, const ObjectField& field) {
    PyObject* value = object_field_slot(self, field);
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'",
                     common::type_short_name(Py_TYPE(self)), field.name);
    }
    return value;
}

// getset functions; the closure is the ObjectField.
inline PyObject* get_object_field(PyObject* self, void* closure) {
    common::assert_gil_held();
    return Py_XNewRef(object_field_value(self, *static_cast<const ObjectField*>(closure)));
}

inline int set_object_field(PyObject* self, PyObject* value, void* closure) {
    common::assert_gil_held();
    const auto& field = *static_cast<const ObjectField*>(closure);
    if (value == nullptr && !field.deletable) {
        PyErr_Format(PyExc_AttributeError, "cannot delete the field '%s'", field.name);
        return -1;
    }
    if (value != nullptr && field.check != nullptr && field.check(value) < 0) return -1;
    Py_XSETREF(object_field_slot(self, field), Py_XNewRef(value));
    return 0;
}

}  // namespace tamberlox::fast
