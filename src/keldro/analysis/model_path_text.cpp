// A path's text is asked for twice per model (the cache key, the file read), and pathlib
// answers both through two Python-level calls. PurePath keeps its text in the `_str` slot once
// made, so for the exact concrete classes, while __str__ and __fspath__ are still pathlib's own,
// the slot is the answer; any other path, or one whose text is not made yet, takes the call.
#include "keldro/analysis/model_path_text.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "common/cached_import.hpp"
#include "common/interned.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

struct PathClasses {
    PyTypeObject* posix = nullptr;
    PyTypeObject* windows = nullptr;
    // PurePath's own text methods and the slot that holds the text.
    PyObject* to_text = nullptr;
    PyObject* to_system = nullptr;
    PyObject* text_slot = nullptr;
};

PyObject* held(py::handle value) {
    return value.inc_ref().ptr();  // Held as long as the interpreter, like the classes.
}

const PathClasses& path_classes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PathClasses> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ pathlib = py::module_::import("pathlib");
            py::dict pure = pathlib.attr("PurePath").attr("__dict__");
            PathClasses classes;
            classes.posix = reinterpret_cast<PyTypeObject*>(held(pathlib.attr("PosixPath")));
            classes.windows = reinterpret_cast<PyTypeObject*>(held(pathlib.attr("WindowsPath")));
            classes.to_text = held(pure["__str__"]);
            classes.to_system = held(pure["__fspath__"]);
            classes.text_slot = pure.contains("_str") ? held(pure["_str"]) : nullptr;
            return classes;
        })
        .get_stored();
}

// The text that pathlib keeps in the path, or null (no error set) where it must be asked.
PyObject* kept_text(py::handle file) {
    PyObject* const str_name = common::interned<"__str__">().ptr();
    PyObject* const fspath_name = common::interned<"__fspath__">().ptr();
    PyObject* const slot_name = common::interned<"_str">().ptr();
    const PathClasses& classes = path_classes();
    PyTypeObject* type = Py_TYPE(file.ptr());
    if ((type != classes.posix && type != classes.windows) || classes.text_slot == nullptr) {
        return nullptr;
    }
    if (_PyType_Lookup(type, str_name) != classes.to_text ||
        _PyType_Lookup(type, fspath_name) != classes.to_system ||
        _PyType_Lookup(type, slot_name) != classes.text_slot) {
        return nullptr;
    }
    descrgetfunc get = Py_TYPE(classes.text_slot)->tp_descr_get;
    if (get == nullptr) return nullptr;
    PyObject* text = get(classes.text_slot, file.ptr(), reinterpret_cast<PyObject*>(type));
    if (text == nullptr) {
        // Not made yet: the call makes and keeps it.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    if (!PyUnicode_CheckExact(text)) {
        Py_DECREF(text);
        return nullptr;
    }
    return text;
}

}  // namespace

void remember_path_classes() {
    path_classes();
}

std::optional<py::str> kept_path_text(py::handle file) {
    if (PyObject* text = kept_text(file)) return py::reinterpret_steal<py::str>(text);
    return std::nullopt;
}

py::str path_text(py::handle file) {
    if (PyObject* text = kept_text(file)) return py::reinterpret_steal<py::str>(text);
    return py::str(py::reinterpret_borrow<py::object>(file));
}

}  // namespace tamberlox::keldro::analysis::model
