// What both the record factory and the library view start from: the logging library's module
// dict, the functions a record calls as the library loaded them, and the names its code looks up
// in its module and in the modules it uses. Taken once while `logs` loads, kept for the process.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::logs {

namespace py = pybind11;

inline PyObject* interned_name(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;  // kept for the life of the process
}

struct LibrarySources {
    PyObject* globals;
    // As the library loaded them: while the module still holds them, their results may be used
    // without the calls.
    PyObject* time_function;
    PyObject* get_level_name;
    PyObject* basename;
    PyObject* splitext;
    PyObject* getpid;
    // Names in the library's module and in the modules it uses.
    PyObject* time = interned_name("time");
    PyObject* os = interned_name("os");
    PyObject* path = interned_name("path");
    PyObject* basename_name = interned_name("basename");
    PyObject* splitext_name = interned_name("splitext");
    PyObject* getpid_name = interned_name("getpid");
    PyObject* threading = interned_name("threading");
    PyObject* get_ident = interned_name("get_ident");
    PyObject* current_thread = interned_name("current_thread");
    PyObject* sys = interned_name("sys");
    PyObject* modules = interned_name("modules");
    PyObject* multiprocessing = interned_name("multiprocessing");
    PyObject* get_level_name_name = interned_name("getLevelName");
    PyObject* level_to_name = interned_name("_levelToName");
    PyObject* start_time = interned_name("_startTime");
    PyObject* log_threads = interned_name("logThreads");
    PyObject* log_multiprocessing = interned_name("logMultiprocessing");
    PyObject* log_processes = interned_name("logProcesses");
};

}  // namespace tamberlox::keldro::logs
