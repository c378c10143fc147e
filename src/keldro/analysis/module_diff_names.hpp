// Attribute names that the differ reads on every member, node and change, interned once so a
// lookup finds them by identity.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include "common/module_entry.hpp"
#include "keldro/analysis/module_diff.hpp"
#include "keldro/foundation/logs/facade_call.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace py = pybind11;

struct DiffNames {
    py::object added, append, dunder_name, block, changes, dependencies, describe, end_lineno, find,
        file, full_name, is_no_reload, is_no_reload_node, kind, lineno, logger, members, new_, node,
        node_members, node_parents, node_text_method, old, redefinitions, relative_trace,
        sort_group, sort_key, text, module_name, info, debug, manager, level, change_class,
        clip_line, update_change, hard_update_change, exec_change, add_change, move_change,
        delete_change;
    // ("data",): the keyword of a described log record.
    py::object data_keyword;
    // The texts of the differ's own log records, the same on every diff.
    py::object creating, collecting, postprocessing, processed, finding_clip_line,
        clipping_not_needed;
};

inline py::object interned_name(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(name);
}

inline const DiffNames& names() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<DiffNames> storage;
    return storage
        .call_once_and_store_result([] {
            auto n = interned_name;
            return DiffNames{n("added"),
                             n("append"),
                             n("__name__"),
                             n("block"),
                             n("changes"),
                             n("dependencies"),
                             n("describe"),
                             n("end_lineno"),
                             n("find"),
                             n("file"),
                             n("full_name"),
                             n("is_no_reload"),
                             n("is_no_reload_node"),
                             n("kind"),
                             n("lineno"),
                             n("logger"),
                             n("members"),
                             n("new"),
                             n("node"),
                             n("node_members"),
                             n("node_parents"),
                             n("node_text"),
                             n("old"),
                             n("redefinitions"),
                             n("relative_trace"),
                             n("sort_group"),
                             n("sort_key"),
                             n("text"),
                             n(kModuleDiffModule),
                             n("info"),
                             n("debug"),
                             n("manager"),
                             n("level"),
                             n("Change"),
                             n("clip_line"),
                             n("UpdateChange"),
                             n("HardUpdateChange"),
                             n("ExecChange"),
                             n("AddChange"),
                             n("MoveChange"),
                             n("DeleteChange"),
                             py::make_tuple(n("data")),
                             n("Creating"),
                             n("Collecting changes"),
                             n("Postprocessing changes"),
                             n("Processed changes"),
                             n("Finding clip line"),
                             n("Clipping not needed")};
        })
        .get_stored();
}

// The module module_diff as sys.modules holds it; imported only when it is not there. A module
// once handed out had finished initialising, so while sys.modules still holds that very object
// it is taken from there without asking the import system again.
inline py::object differ_module() {
    static PyObject* handed_out = nullptr;  // a reference of its own, so no other takes its address
    PyObject* modules = PyImport_GetModuleDict();  // Borrowed
    if (handed_out != nullptr && PyDict_CheckExact(modules)) {
        PyObject* found = PyDict_GetItemWithError(modules, names().module_name.ptr());  // Borrowed
        if (found == handed_out) return py::reinterpret_borrow<py::object>(found);
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* module = PyImport_GetModule(names().module_name.ptr());
    if (module == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::module_::import(kModuleDiffModule);
    }
    Py_XSETREF(handed_out, Py_NewRef(module));
    return py::reinterpret_steal<py::object>(module);
}

// The value of an attribute, raising as the interpreter does.
inline py::object attribute(py::handle object, const py::object& name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// `logger.<level>(message)`, or `logger.<level>(message, data=data)` when `data` is given:
// straight into the system's own facade while the call would reach its method, called as
// Python calls it otherwise.
inline void log_at(const py::object& level, py::handle logger, py::handle message,
                   py::handle data = py::handle()) {
    if (logs::log_through_own_facade(level.ptr(), logger.ptr(), message.ptr(), data.ptr())) return;
    PyObject* args[] = {logger.ptr(), message.ptr(), data.ptr()};
    PyObject* keywords = data ? names().data_keyword.ptr() : nullptr;
    size_t positional = 2 | PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject* result = PyObject_VectorcallMethod(level.ptr(), args, positional, keywords);
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
}

inline void log_info(py::handle logger, py::handle message, py::handle data = py::handle()) {
    log_at(names().info, logger, message, data);
}

// An attribute of a module, from its dict where the interpreter's read would find it there.
inline py::object module_attribute(py::handle module, const py::object& name) {
    if (PyObject* found = common::plain_module_entry(module.ptr(), name.ptr())) {
        return py::reinterpret_borrow<py::object>(found);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return attribute(module, name);
}

// The value of an attribute, none when the object has none (nodes without positions).
inline py::object attribute_or_none(py::handle object, const py::object& name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace tamberlox::keldro::analysis::diff
