// The module core_handle: finds the running Core through the runtime hook namespace, where the
// Core installs itself while it is created.
#include <stdexcept>

#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/raw_method.hpp"
#include "keldro/core/core_readiness.hpp"
#include "keldro/modules.hpp"
#include "keldro/utils/hook_names.hpp"

namespace tamberlox::keldro {

namespace {

// The namespace's entry, or None. Looked up without raising on a miss: until a Core exists the
// lookup misses on every buffered record. Any failure counts as a miss, as it always has.
py::object installed_core(const py::object& hook_namespace) {
    static PyObject* name = [] {
        PyObject* made = PyUnicode_InternFromString(utils::hooks::kCore);
        if (made == nullptr) throw py::error_already_set();
        return made;  // kept for the life of the process
    }();
    PyObject* core = nullptr;
    if (_PyObject_LookupAttr(hook_namespace.ptr(), name, &core) < 0) PyErr_Clear();
    if (core == nullptr) return py::none();
    return py::reinterpret_steal<py::object>(core);
}

bool core_installed(const py::object& hook_namespace) {
    int truth = PyObject_IsTrue(installed_core(hook_namespace).ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// What the module made, for the readiness answer in C++ (set once by the init, leaked at exit).
struct OwnReadiness {
    PyObject* handle_class;
    PyObject* is_ready;  // the property in the handle class's dict
    PyObject* readiness;
    PyObject* readiness_class;
    PyObject* call;  // `__call__` in the readiness class's dict
    PyObject* hook_namespace;
};
OwnReadiness* own = nullptr;

PyObject* own_entry(const py::object& cls, const char* name) {
    return py::reinterpret_borrow<py::object>(cls.attr("__dict__")[name]).release().ptr();
}

// `is_ready` is read both as a flag and as a call by the system's modules; this answer serves
// both, reading the namespace each time it is asked, so neither spelling is silently wrong.
py::object make_readiness(py::module_& m, py::object hook_namespace) {
    py::object readiness_type =
        common::ClassBuilder(m, "CoreReadiness")
            .method("__bool__",
                    [hook_namespace](py::object) { return core_installed(hook_namespace); })
            .method("__call__",
                    [hook_namespace](py::object) { return core_installed(hook_namespace); })
            .method("__repr__",
                    [hook_namespace](py::object) {
                        return core_installed(hook_namespace) ? "True" : "False";
                    })
            .build();
    return readiness_type();
}

// `core_handle.core` is how every part of the system reaches the Core, a module source on each
// construction: its getter is a builtin taking the handle, without pybind11's dispatch.
PyObject* core_namespace = nullptr;  // the hook namespace, kept for the process

PyObject* core_getter(PyObject*, PyObject*) {
    return common::raw_result([] {
        py::object core = installed_core(py::reinterpret_borrow<py::object>(core_namespace));
        if (core.is_none()) throw std::runtime_error("Core not ready");
        return core;
    });
}

PyMethodDef core_getter_def{"core", core_getter, METH_O, "The running Core."};

py::object core_property(const py::module_& m, const py::object& hook_namespace) {
    core_namespace = py::object(hook_namespace).release().ptr();
    py::object name = m.attr("__name__");
    py::object getter =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&core_getter_def, nullptr, name.ptr()));
    if (!getter) throw py::error_already_set();
    PyObject* property =
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.ptr());
    if (property == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(property);
}

py::object make_core_handle(py::module_& m, py::object hook_namespace, py::object readiness) {
    return common::ClassBuilder(m, "CoreHandle")
        .attr("core", core_property(m, hook_namespace))
        .property("is_ready", [readiness](py::object) { return readiness; })
        .build();
}

void remember_own_readiness(const py::object& handle_class, const py::object& readiness,
                            const py::object& hook_namespace) {
    py::object readiness_class = py::type::of(readiness);
    own = new OwnReadiness{handle_class.inc_ref().ptr(),
                           own_entry(handle_class, "is_ready"),
                           readiness.inc_ref().ptr(),
                           readiness_class.inc_ref().ptr(),
                           own_entry(readiness_class, "__call__"),
                           hook_namespace.inc_ref().ptr()};
}

// `handle.is_ready` finds the module's property (a data descriptor, so no instance entry can
// hide it), which answers the readiness; calling that finds the module's `__call__`.
bool answers_as_made(py::handle handle) {
    static PyObject* is_ready_name = common::interned_string("is_ready");
    static PyObject* call_name = common::interned_string("__call__");
    PyTypeObject* handle_type = Py_TYPE(handle.ptr());
    if (reinterpret_cast<PyObject*>(handle_type) != own->handle_class) return false;
    if (handle_type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (_PyType_Lookup(handle_type, is_ready_name) != own->is_ready) return false;
    PyTypeObject* readiness_type = Py_TYPE(own->readiness);
    if (reinterpret_cast<PyObject*>(readiness_type) != own->readiness_class) return false;
    return _PyType_Lookup(readiness_type, call_name) == own->call;
}

}  // namespace

namespace core {

std::optional<bool> own_readiness(py::handle handle) {
    if (own == nullptr || !answers_as_made(handle)) return std::nullopt;
    return core_installed(py::reinterpret_borrow<py::object>(own->hook_namespace));
}

}  // namespace core

void init_core_core_handle(py::module_& m) {
    m.attr("__all__") = py::make_tuple("core_handle");
    py::object hook_namespace = utils::hooks::hook_namespace();
    py::object readiness = make_readiness(m, hook_namespace);
    py::object handle_class = make_core_handle(m, hook_namespace, readiness);
    m.attr("CoreHandle") = handle_class;
    m.attr("core_handle") = handle_class();
    remember_own_readiness(handle_class, readiness, hook_namespace);
}

}  // namespace tamberlox::keldro
