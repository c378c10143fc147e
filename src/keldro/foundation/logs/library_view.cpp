// The library's names as a record reads them, kept while the dicts they came from are unchanged.
#include "keldro/foundation/logs/library_view.hpp"

#include <array>
#include <cstdint>

#include "common/cpy310.hpp"
#include "keldro/utils/stock_threading.hpp"

namespace tamberlox::keldro::logs {

namespace {

const LibrarySources* sources = nullptr;  // taken while `logs` loads, kept for the process

// The dicts a view was read from, in the order each one is reached from the one before: while
// the earlier ones are unchanged, the later ones are still held by them.
enum Watched { kLogging, kTime, kOs, kPath, kThreading, kSys, kModules, kWatchedCount };

struct Version {
    PyObject* dict = nullptr;
    std::uint64_t tag = 0;
};

// The view's objects are borrowed: the watched dicts hold them while their versions stand.
struct Reading {
    std::array<Version, kWatchedCount> versions{};
    bool holds = false;
    LibraryViewOf<py::handle> view;
};

Reading reading;  // guarded by the interpreter lock

bool unchanged(const Reading& read) {
    if (read.versions[kLogging].dict == nullptr) return false;  // never read
    for (const Version& version : read.versions) {
        if (version.dict == nullptr) return true;  // the reading stopped before this one
        if (common::dict_version(version.dict) != version.tag) return false;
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
    read.versions[slot] = Version{dict, common::dict_version(dict)};
    return dict;
}

// The truth of a switch that is a plain bool or int; false in `known` otherwise.
bool plain_switch(PyObject* value, bool& known) {
    known = value != nullptr && (PyBool_Check(value) || PyLong_CheckExact(value));
    return known && PyObject_IsTrue(value) == 1;
}

// Reads the view; false where a record must be made the general way.
bool read_view(Reading& read) {
    const LibrarySources& s = *sources;
    LibraryViewOf<py::handle>& view = read.view;
    PyObject* globals = s.globals;
    read.versions[kLogging] = Version{globals, common::dict_version(globals)};
    PyObject* time_dict = watched_module_dict(read, kTime, entry(globals, s.time));
    if (time_dict == nullptr || entry(time_dict, s.time) != s.time_function) return false;
    view.time_function = s.time_function;
    if (entry(globals, s.get_level_name_name) != s.get_level_name) return false;
    view.level_names = entry(globals, s.level_to_name);
    if (!view.level_names || !PyDict_CheckExact(view.level_names.ptr())) return false;
    // Any other start time takes the interpreter's arithmetic, which may run code.
    view.start_time = entry(globals, s.start_time);
    if (!view.start_time || !PyFloat_CheckExact(view.start_time.ptr())) return false;
    PyObject* os_dict = watched_module_dict(read, kOs, entry(globals, s.os));
    if (os_dict == nullptr) return false;
    PyObject* path_dict = watched_module_dict(read, kPath, entry(os_dict, s.path));
    if (path_dict == nullptr || entry(path_dict, s.basename_name) != s.basename ||
        entry(path_dict, s.splitext_name) != s.splitext) {
        return false;
    }
    PyObject* threading_dict = watched_module_dict(read, kThreading, entry(globals, s.threading));
    PyObject* get_ident = utils::stock_threading::low_level_get_ident();
    if (threading_dict == nullptr || get_ident == nullptr ||
        entry(threading_dict, s.get_ident) != get_ident) {
        return false;
    }
    view.current_thread = entry(threading_dict, s.current_thread);
    if (!view.current_thread) return false;
    PyObject* sys_dict = watched_module_dict(read, kSys, entry(globals, s.sys));
    if (sys_dict == nullptr) return false;
    PyObject* modules = entry(sys_dict, s.modules);
    if (modules == nullptr || !PyDict_CheckExact(modules)) return false;
    read.versions[kModules] = Version{modules, common::dict_version(modules)};
    if (entry(modules, s.multiprocessing) != nullptr) return false;
    bool known = false;
    view.log_threads = plain_switch(entry(globals, s.log_threads), known);
    if (!known) return false;
    view.log_multiprocessing = plain_switch(entry(globals, s.log_multiprocessing), known);
    if (!known) return false;
    view.log_processes = plain_switch(entry(globals, s.log_processes), known);
    if (!known) return false;
    PyObject* getpid = entry(os_dict, s.getpid_name);
    view.has_getpid = getpid != nullptr;
    return getpid == nullptr || getpid == s.getpid;
}

LibraryView held(const LibraryViewOf<py::handle>& view) {
    auto hold = [](py::handle object) { return py::reinterpret_borrow<py::object>(object); };
    return LibraryView{hold(view.time_function),  hold(view.level_names), hold(view.start_time),
                       hold(view.current_thread), view.log_threads,       view.log_multiprocessing,
                       view.log_processes,        view.has_getpid};
}

}  // namespace

void take_library_view(const LibrarySources& library) {
    sources = &library;
}

std::optional<LibraryView> library_view() {
    if (sources == nullptr) return std::nullopt;
    if (!unchanged(reading)) {
        // A reading that stops early leaves the later versions empty, so each starts afresh.
        Reading fresh;
        fresh.holds = read_view(fresh);
        reading = fresh;
    }
    if (!reading.holds) return std::nullopt;
    return held(reading.view);
}

}  // namespace tamberlox::keldro::logs
