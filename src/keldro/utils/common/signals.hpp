// The process-wide dispatcher of operating-system signals, for C++ callers; the module
// tamberlox.keldro.utils.common gives the same to Python as `Signals` and `SignalCallback`.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::utils {

namespace py = pybind11;

// Registers a `SignalCallback` record: its handler runs, by priority, when one of its signals
// arrives once the dispatcher is installed.
void register_signal_callback(py::handle callback);

// Puts the dispatcher on the platform's signals that a registered callback takes; must run in
// the main thread.
void install_signal_dispatcher();

}  // namespace tamberlox::keldro::utils
