// What a LogRecord takes from the logging library's module and the modules it reads (the clock,
// the log* switches, os.path, threading, sys.modules, os.getpid), read once and used for as long
// as none of the dicts it came from changed. CPython renews a dict's version on every change of
// its contents, so comparing a few versions replaces the twenty-odd lookups of every record.
#pragma once

#include <Python.h>

namespace tamberlox::keldro::logs {

// Holds only while every function a record calls is the one the library loaded (time.time,
// os.path.basename and splitext, threading.get_ident and current_thread, os.getpid where it
// exists, getLevelName) and multiprocessing is not loaded, so that making a record runs no code
// that could change what the view read.
struct LibraryView {
    PyObject* time_function = nullptr;   // time.time, as loaded
    PyObject* level_names = nullptr;     // logging._levelToName, an exact dict
    PyObject* start_time = nullptr;      // logging._startTime
    PyObject* current_thread = nullptr;  // threading.current_thread
    bool log_threads = false;
    bool log_multiprocessing = false;
    bool log_processes = false;
    bool has_getpid = false;
};

// Takes the library's functions as it loaded them; `globals` is the dict of its module.
void take_library_view(PyObject* globals);

// The view while it holds; null when a record must be made the general way. Every pointer is
// borrowed from the dicts the view watches.
const LibraryView* library_view();

}  // namespace tamberlox::keldro::logs
