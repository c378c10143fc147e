#include "fast/native/field_state.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include "common/pyref.hpp"

namespace tamberlox::fast {

namespace py = pybind11;
using common::OwnedRef;

namespace {

PyObject* newobj_function() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    try {
        return store
            .call_once_and_store_result(
                [] { return py::module_::import("copyreg").attr("__newobj__"); })
            .get_stored()
            .ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

}  // namespace

PyObject* fields_state(PyObject* self, FieldNames fields) {
    OwnedRef state(PyDict_New());
    if (!state) return nullptr;
    for (const char* field : fields) {
        OwnedRef name(PyUnicode_InternFromString(field));
        if (!name) return nullptr;
        PyObject* found = nullptr;
        // A field that was never set reads as missing and stays out of the state.
        if (_PyObject_LookupAttr(self, name.get(), &found) < 0) return nullptr;
        OwnedRef value(found);
        if (value && PyDict_SetItem(state.get(), name.get(), value.get()) < 0) return nullptr;
    }
    return state.release();
}

int restore_fields(PyObject* self, PyObject* state) {
    OwnedRef items(PyMapping_Items(state));
    if (!items) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);  // Borrowed reference
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        if (!PyArg_ParseTuple(item, "OO", &key, &value)) return -1;
        if (PyObject_SetAttr(self, key, value) < 0) return -1;
    }
    return 0;
}

PyObject* reduce_to_fields(PyObject* self, FieldNames fields) {
    PyObject* newobj = newobj_function();  // Borrowed reference
    if (newobj == nullptr) return nullptr;
    OwnedRef state(fields_state(self, fields));
    if (!state) return nullptr;
    return Py_BuildValue("(O(O)O)", newobj, reinterpret_cast<PyObject*>(Py_TYPE(self)),
                         state.get());
}

}  // namespace tamberlox::fast
