// The Core's run of the developer's program and its exit.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::core {

namespace py = pybind11;

// Starts the file watcher and the telemetry run, then runs the program (run_target).
void start_core(py::object core);

// Installs the import hooks and runs the program. A normal end exits with 0, an error of the
// program with 1; a KeyboardInterrupt returns and any other exception (SystemExit included)
// goes on to the caller, both after the Core's threads were stopped.
void run_target(py::object core);

// Logs "On exit (<code>)".
void on_exit(py::object core, int code);

}  // namespace tamberlox::keldro::core
