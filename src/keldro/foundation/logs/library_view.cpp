// The library's names as a record reads them, kept while the dicts they came from are unchanged.
#include "keldro/foundation/logs/library_view.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>

namespace tamberlox::keldro::logs {

namespace py = pybind11;

namespace {

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;  // kept for the life of the process
}

PyObject* kept_attribute(const char* module, const char* name) {
    py::object value = py::module_::import(module).attr(name);
    return value.release().ptr();  // kept for the life of the process
}

// The library's module dict and its functions as loaded, with the names read from it.
struct Sources {
    PyObject* globals;
    PyObject* time = kept_attribute("time", "time");
    PyObject* basename = kept_attribute("os.path", "basename");
    PyObject* splitext = kept_attribute("os.path", "splitext");
    PyObject* getpid = kept_attribute("os", "getpid");
    PyObject* get_ident = kept_attribute("_thread", "get_ident");
    PyObject* get_level_name = kept_attribute("logging", "getLevelName");
    PyObject* time_name = intern("time");
    PyObject* os_name = intern("os");
    PyObject* path_name = intern("path");
    PyObject* basename_name = intern("basename");
    PyObject* splitext_name = intern("splitext");
    PyObject* getpid_name = intern("getpid");
    PyObject* threading_name = intern("threading");
    PyObject* get_ident_name = intern("get_ident");
    PyObject* current_thread_name = intern("current_thread");
    PyObject* sys_name = intern("sys");
    PyObject* modules_name = intern("modules");
    PyObject* multiprocessing_name = intern("multiprocessing");
    PyObject* get_level_name_name = intern("getLevelName");
    PyObject* level_to_name_name = intern("_levelToName");
    PyObject* start_time_name = intern("_startTime");
    PyObject* log_threads_name = intern("logThreads");
    PyObject* log_multiprocessing_name = intern("logMultiprocessing");
    PyObject* log_processes_name = intern("logProcesses");
};

Sources* sources = nullptr;  // taken while `logs` loads, kept for the process

// The dicts a view was read from, in the order each one is reached from the one before: while
// the earlier ones are unchanged, the later ones are still held by them.
enum Watched { kLogging, kTime, kOs, kPath, kThreading, kSys, kModules, kWatchedCount };

struct Version {
    PyObject* dict = nullptr;
    std::uint64_t tag = 0;
};

struct Reading {
    std::array<Version, kWatchedCount> versions{};
    bool taken = false;
    bool holds = false;
    LibraryView view;
};

Reading reading;  // guarded by the interpreter lock

std::uint64_t version_of(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

bool unchanged(const Reading& read) {
    if (!read.taken) return false;
    for (const Version& version : read.versions) {
        if (version.dict == nullptr) return true;  // the reading stopped before this one
        if (version_of(version.dict) != version.tag) return false;
    }
    return true;
}

// The entry `name` of `dict`, borrowed; null when there is none.
PyObject* entry(PyObject* dict, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr) PyErr_Clear();
    return value;
}

// The dict of `module` when it is a plain module, watched from now on; null otherwise.
PyObject* watched_module_dict(Reading& read, Watched slot, PyObject* module) {
    if (module == nullptr || !PyModule_CheckExact(module)) return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    read.versions[slot] = Version{dict, version_of(dict)};
    return dict;
}

// The truth of a switch that is a plain bool or int; false in `known` otherwise.
bool plain_switch(PyObject* value, bool& known) {
    known = value != nullptr && (PyBool_Check(value) || PyLong_CheckExact(value));
    return known && PyObject_IsTrue(value) == 1;
}

// Reads the view; false where a record must be made the general way.
bool read_view(Reading& read) {
    const Sources& s = *sources;
    LibraryView& view = read.view;
    PyObject* globals = s.globals;
    read.versions[kLogging] = Version{globals, version_of(globals)};
    PyObject* time_dict = watched_module_dict(read, kTime, entry(globals, s.time_name));
    if (time_dict == nullptr || entry(time_dict, s.time_name) != s.time) return false;
    view.time_function = s.time;
    if (entry(globals, s.get_level_name_name) != s.get_level_name) return false;
    view.level_names = entry(globals, s.level_to_name_name);
    if (view.level_names == nullptr || !PyDict_CheckExact(view.level_names)) return false;
    view.start_time = entry(globals, s.start_time_name);
    if (view.start_time == nullptr) return false;
    PyObject* os_dict = watched_module_dict(read, kOs, entry(globals, s.os_name));
    if (os_dict == nullptr) return false;
    PyObject* path_dict = watched_module_dict(read, kPath, entry(os_dict, s.path_name));
    if (path_dict == nullptr || entry(path_dict, s.basename_name) != s.basename ||
        entry(path_dict, s.splitext_name) != s.splitext) {
        return false;
    }
    PyObject* threading_dict =
        watched_module_dict(read, kThreading, entry(globals, s.threading_name));
    if (threading_dict == nullptr || entry(threading_dict, s.get_ident_name) != s.get_ident) {
        return false;
    }
    view.current_thread = entry(threading_dict, s.current_thread_name);
    if (view.current_thread == nullptr) return false;
    PyObject* sys_dict = watched_module_dict(read, kSys, entry(globals, s.sys_name));
    if (sys_dict == nullptr) return false;
    PyObject* modules = entry(sys_dict, s.modules_name);
    if (modules == nullptr || !PyDict_CheckExact(modules)) return false;
    read.versions[kModules] = Version{modules, version_of(modules)};
    if (entry(modules, s.multiprocessing_name) != nullptr) return false;
    bool known = false;
    view.log_threads = plain_switch(entry(globals, s.log_threads_name), known);
    if (!known) return false;
    view.log_multiprocessing = plain_switch(entry(globals, s.log_multiprocessing_name), known);
    if (!known) return false;
    view.log_processes = plain_switch(entry(globals, s.log_processes_name), known);
    if (!known) return false;
    PyObject* getpid = entry(os_dict, s.getpid_name);
    view.has_getpid = getpid != nullptr;
    return getpid == nullptr || getpid == s.getpid;
}

}  // namespace

void take_library_view(PyObject* globals) {
    sources = new Sources{globals};
}

const LibraryView* library_view() {
    if (sources == nullptr) return nullptr;
    if (!unchanged(reading)) {
        reading = Reading{};
        reading.holds = read_view(reading);
        reading.taken = true;
    }
    return reading.holds ? &reading.view : nullptr;
}

}  // namespace tamberlox::keldro::logs
