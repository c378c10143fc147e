// Reading the fields of syntax nodes on the collectors' hot paths. The exact classes of the ast
// module keep every field in the instance dictionary and define no descriptor of a field's
// name, so for them one dictionary lookup gives what getattr gives; instances of any other
// class (a subclass may define properties) are read through getattr.
#pragma once

#include <Python.h>

namespace tamberlox::fast::source_processor::collectors {

// node.<name> (new reference), or null with an error set.
inline PyObject* node_field(PyObject* node, PyTypeObject* exact_class, PyObject* name) {
    if (Py_IS_TYPE(node, exact_class)) {
        PyObject** dict = _PyObject_GetDictPtr(node);
        if (dict != nullptr && *dict != nullptr) {
            PyObject* value = PyDict_GetItemWithError(*dict, name);  // Borrowed reference
            if (value != nullptr) return Py_NewRef(value);
            if (PyErr_Occurred()) return nullptr;
        }
    }
    // Also the missing field: getattr raises the AttributeError it always raised.
    return PyObject_GetAttr(node, name);
}

inline PyTypeObject* as_type(PyObject* cls) {
    return reinterpret_cast<PyTypeObject*>(cls);
}

}  // namespace tamberlox::fast::source_processor::collectors
