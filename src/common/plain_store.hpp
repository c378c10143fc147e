// Whether a write of an attribute goes straight into the instance dict: then writing a value the
// dict already holds changes nothing, and a read of a field just stored answers the stored value.
#pragma once

#include <Python.h>

namespace tamberlox::common {

// Whether the class's reads and writes of `name` find no data descriptor on the class.
inline bool no_data_descriptor(PyTypeObject* type, PyObject* name) {
    PyObject* found = _PyType_Lookup(type, name);
    return found == nullptr || Py_TYPE(found)->tp_descr_set == nullptr;
}

// Whether setting `name` on an instance of `type` stores into its dict, running nothing of the
// class's own.
inline bool plain_store(PyTypeObject* type, PyObject* name) {
    return type->tp_setattro == PyObject_GenericSetAttr && no_data_descriptor(type, name);
}

}  // namespace tamberlox::common
