// Call-time lookups of the modules the logging system relies on. Most of them import `logs`
// themselves, so they are imported when a record needs them, never while `logs` loads.
#include <pybind11/gil_safe_call_once.h>

#include <cstdint>
#include <optional>

#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/interned.hpp"

#include "keldro/core/core_readiness.hpp"
#include "keldro/foundation/logs/kept_reads.hpp"
#include "keldro/foundation/logs/known_methods.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

template <common::Literal Text>
PyObject* interned_text() {
    return common::interned<Text>().ptr();
}

// As the import system's own fast path: a module still loading (on this thread or another) is
// imported for real, which waits for it.
bool still_loading(py::handle module) {
    PyObject* spec = PyObject_GetAttr(module.ptr(), interned_text<"__spec__">());
    if (spec == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject* initializing = PyObject_GetAttr(spec, interned_text<"_initializing">());
    Py_DECREF(spec);
    if (initializing == nullptr) {
        PyErr_Clear();
        return false;
    }
    int busy = PyObject_IsTrue(initializing);
    Py_DECREF(initializing);
    if (busy < 0) throw py::error_already_set();
    return busy == 1;
}

// The module as `import` finds it, without the call of __import__ for a module already loaded.
template <common::Literal Module>
py::object loaded_module() {
    PyObject* found = PyImport_GetModule(interned_text<Module>());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (found != nullptr && found != Py_None) {
        py::object module = py::reinterpret_steal<py::object>(found);
        if (!still_loading(module)) return module;
    } else {
        Py_XDECREF(found);
    }
    return py::module_::import(Module.value);
}

template <common::Literal Module, common::Literal Name>
py::object attr_of() {
    return attribute(loaded_module<Module>(), interned_text<Name>());
}

// The core handle as the lookup below found it in a module that had finished loading, kept while
// the modules table, that module's dict and its spec are unchanged: the lookup then finds the
// same. Every buffered record past the capacity asks for it.
struct FoundHandle {
    PyObject* modules = nullptr;
    std::uint64_t modules_version = 0;
    PyObject* module = nullptr;
    std::uint64_t module_version = 0;
    ObjectStamp spec;
    PyObject* handle = nullptr;  // borrowed from the module's dict
};
FoundHandle found_handle;  // guarded by the interpreter lock

PyObject* kept_core_handle() {
    const FoundHandle& found = found_handle;
    PyObject* modules = PyImport_GetModuleDict();
    if (found.handle == nullptr || modules != found.modules ||
        common::dict_version(modules) != found.modules_version ||
        common::dict_version(PyModule_GetDict(found.module)) != found.module_version) {
        return nullptr;
    }
    PyObject* spec = PyDict_GetItemWithError(PyModule_GetDict(found.module),
                                             interned_text<"__spec__">());  // Borrowed
    if (spec == nullptr || !found.spec.holds(spec)) {
        PyErr_Clear();
        return nullptr;
    }
    return found.handle;
}

// Keeps the handle just looked up, when the module stands as a finished plain module whose spec
// says so from its own dict.
void keep_core_handle(PyObject* module_name, PyObject* handle_name) {
    found_handle = FoundHandle{};
    PyObject* modules = PyImport_GetModuleDict();
    if (!PyDict_CheckExact(modules)) return;
    PyObject* module = PyDict_GetItemWithError(modules, module_name);  // Borrowed
    if (module == nullptr || !PyModule_CheckExact(module) ||
        _PyType_Lookup(&PyModule_Type, handle_name) != nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* dict = PyModule_GetDict(module);
    PyObject* handle = PyDict_GetItemWithError(dict, handle_name);
    PyObject* spec = PyDict_GetItemWithError(dict, interned_text<"__spec__">());
    if (handle == nullptr || spec == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject** spec_dict = _PyObject_GetDictPtr(spec);
    if (spec_dict == nullptr || *spec_dict == nullptr ||
        _PyType_Lookup(Py_TYPE(spec), interned_text<"_initializing">()) != nullptr) {
        return;
    }
    PyObject* initializing =
        PyDict_GetItemWithError(*spec_dict, interned_text<"_initializing">());  // Borrowed
    if (initializing != Py_False) {
        PyErr_Clear();
        return;
    }
    FoundHandle found;
    if (!found.spec.take(spec)) return;
    found.modules = modules;
    found.modules_version = common::dict_version(modules);
    found.module = module;
    found.module_version = common::dict_version(dict);
    found.handle = handle;
    found_handle = found;
}

// The core handle, as attr_of finds it.
py::object core_handle() {
    if (PyObject* kept = kept_core_handle()) return py::reinterpret_borrow<py::object>(kept);
    py::object handle = attr_of<"tamberlox.keldro.core.core_handle", "core_handle">();
    keep_core_handle(interned_text<"tamberlox.keldro.core.core_handle">(),
                     interned_text<"core_handle">());
    if (found_handle.handle != handle.ptr()) found_handle = FoundHandle{};
    return handle;
}

thread_local bool reporting_on_this_thread = false;

// Marks the thread as reporting for the lifetime of the scope.
class ReportingScope {
  public:
    ReportingScope() { reporting_on_this_thread = true; }
    ReportingScope(const ReportingScope&) = delete;
    ReportingScope& operator=(const ReportingScope&) = delete;
    ~ReportingScope() { reporting_on_this_thread = false; }
};

}  // namespace

py::handle logging_module() {
    return common::cached_import<"logging">();
}

py::handle builtins_module() {
    return common::cached_import<"builtins">();
}

py::object dev_options() {
    return attr_of<"tamberlox.keldro.foundation.dev_options", "get_dev_options">()();
}

bool buffered_delivery_wanted() {
    py::object kind = dev_options().attr("test_kind");
    if (kind.is_none() || !py::bool_(kind)) return true;
    py::object cluster =
        attr_of<"tamberlox.keldro.selftest.test_harness", "TestKind">().attr("CLUSTER");
    return kind.equal(cluster);
}

py::object sanitizer() {
    return attr_of<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
}

bool core_is_ready() {
    py::object handle = core_handle();
    if (std::optional<bool> ready = core::own_readiness(handle)) return *ready;
    PyObject* ready = PyObject_CallMethodNoArgs(handle.ptr(), interned_text<"is_ready">());
    if (ready == nullptr) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(ready));
}

py::object running_core() {
    return attr_of<"tamberlox.keldro.core.core_handle", "core_handle">().attr("core");
}

py::object make_log_telemetry_event(py::handle records) {
    return attr_of<"tamberlox.keldro.telemetry.telemetry", "LogTelemetryEvent">()(records);
}

void print_error(py::handle text) {
    attr_of<"tamberlox.keldro.utils.common", "print_error">()(text);
}

void sleep_seconds(py::handle seconds) {
    attr_of<"tamberlox.keldro.utils.common", "sleep">()(seconds);
}

py::object thread_name(const char* role) {
    return attr_of<"tamberlox.keldro.utils.thread_names", "thread_name">()(role);
}

py::object first_user_frames(py::handle frame) {
    return attr_of<"tamberlox.keldro.utils.frame_utils", "first_user_frame">()(
        frame, py::arg("skip_debugger") = true);
}

py::object reloader_errors_guard() {
    return attr_of<"tamberlox.keldro.foundation.errors", "reloader_errors">()();
}

void preload_flush_thread_services() {
    static bool sleep_prepared = false;  // guarded by the interpreter lock
    try {
        py::module_::import("tamberlox.keldro.foundation.errors");
        // The sleep helper prepares itself on its first call and lets go of the interpreter
        // lock meanwhile; that first call is made here rather than on the flush thread.
        if (!sleep_prepared) sleep_seconds(py::float_(0.0));
        sleep_prepared = true;
    } catch (py::error_already_set& error) {
        // The flush thread meets the same failure and reports it once through its guard.
        if (!error.matches(PyExc_Exception)) throw;
    }
}

bool reporting_failure() {
    return reporting_on_this_thread;
}

void report_contained_failure(py::error_already_set& error) {
    if (reporting_on_this_thread) return;
    ReportingScope scope;
    try {
        attr_of<"tamberlox.keldro.telemetry.error_reporting", "report_exception">()(error.value());
    } catch (py::error_already_set& failure) {
        // The crash reporter itself failed: nothing is left to tell, and the caller must not
        // see it either.
        if (!failure.matches(PyExc_Exception)) throw;
    }
}

}  // namespace tamberlox::keldro::logs
