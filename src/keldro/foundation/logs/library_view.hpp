// What a LogRecord takes from the logging library's module and the modules it reads (the clock,
// the log* switches, os.path, threading, sys.modules, os.getpid), read once and used for as long
// as none of the dicts it came from changed. CPython renews a dict's version on every change of
// its contents, so comparing a few versions replaces the twenty-odd lookups of every record.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "keldro/foundation/logs/library_sources.hpp"

namespace tamberlox::keldro::logs {

// Holds only while every function a record calls is the one the library loaded (time.time,
// os.path.basename and splitext, threading.get_ident and current_thread, os.getpid where it
// exists, getLevelName), _startTime is a float and multiprocessing is not loaded, so that making
// a record runs no code that could change what the view read. `Reference` is py::handle where
// the dicts the view watches hold the objects, py::object where the view's user holds them.
template <typename Reference>
struct LibraryViewOf {
    Reference time_function;   // time.time, as loaded
    Reference level_names;     // logging._levelToName, an exact dict
    Reference start_time;      // logging._startTime, an exact float
    Reference current_thread;  // threading.current_thread
    bool log_threads = false;
    bool log_multiprocessing = false;
    bool log_processes = false;
    bool has_getpid = false;
};

using LibraryView = LibraryViewOf<py::object>;

// Takes the library's dict, functions and names; `sources` is kept for the process.
void take_library_view(const LibrarySources& sources);

// The view while it holds; empty when a record must be made the general way. The caller holds
// its objects, so code run while the caller uses it (which may change the library or read the
// view afresh) cannot take them away.
std::optional<LibraryView> library_view();

}  // namespace tamberlox::keldro::logs
