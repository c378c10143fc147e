// Shared parts of the module file_watcher: the event queue and the watcher's handler operations
// are bound into the module from their own files.
#pragma once

#include <pybind11/pybind11.h>

#include "common/pyclass.hpp"

namespace tamberlox::keldro::core::watcher {

namespace py = pybind11;

inline constexpr const char* kWatcherModule = "tamberlox.keldro.core.file_watcher";

// The module as sys.modules holds it: its logger is read from there at call time.
py::object watcher_module();
py::object logger();

// The source path text of an event as the sanitiser renders it.
py::object sanitized_path(py::handle path);

// The texts of the paths an event counts for: its source path, and for a move its
// destination as well.
py::list event_paths(py::handle event);

// event_key and EventQueue.
void bind_event_queue(py::module_& m);

// The watcher's operations that serve the queue: handle_deleted, handle_modified,
// handle_not_loaded_modified, handle_other_modified and run_handler.
void add_event_handlers(common::ClassBuilder& watcher_class);

// Set once by threading's exit step: from then on no drain starts and no callback is handed to
// a handler thread.
void stop_draining();
bool draining_stopped();

// Threading's exit step stops every started observer and pending drain, so no thread of the
// watcher runs C++ while the interpreter finalises.
void remember_started(py::handle watcher);
void end_watchers_at_exit(py::module_& m);

}  // namespace tamberlox::keldro::core::watcher
