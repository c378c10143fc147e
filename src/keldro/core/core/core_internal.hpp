// Shared parts of the module core.core: the Core class is built by one ClassBuilder in the
// module's init; each file of the module adds its methods to it.
#pragma once

#include <pybind11/pybind11.h>

#include "common/pyclass.hpp"

namespace tamberlox::keldro::core {

namespace py = pybind11;

inline constexpr const char* kCoreModule = "tamberlox.keldro.core.core";

// The logger of the module core.core (the module's own name).
py::object core_logger();

// UserConfigHolder and load_user_config, bound into the module (user_config.cpp).
void bind_user_config(py::module_& m);

// The construction step, __post_init__ (core_construction.cpp).
void add_core_construction(common::ClassBuilder& core_class);

// start, run_target, on_exit and the stop of the threads before the interpreter finalises
// (core_lifecycle.cpp).
void add_core_lifecycle(common::ClassBuilder& core_class);

// The change handlers, the reload callbacks, the readiness queries and the exit operations
// (on_import, on_module_modified, before_reload, after_reload, on_file_*, fatal, rollback_all,
// hard_exit ...).
void add_core_handlers(common::ClassBuilder& core_class);

// The console output of the Core: logo, watched files, blank lines, actions, user id.
void add_core_console(common::ClassBuilder& core_class);

// The class ImportWatcherThread, bound into the module by the init.
py::object make_import_watcher_thread(py::module_& m);

}  // namespace tamberlox::keldro::core
