// The parts of the module tamberlox.keldro.core.launcher, shared between its files: launcher.cpp
// (the init, `start`, the command line and its commands), pydevd_prepare.cpp (the debugger
// package's preparation), run_executor.cpp (the run command's executor), runners.cpp (the
// program runners) and session.cpp (the session that creates and starts the Core).
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::launcher {

namespace py = pybind11;

inline constexpr const char* kModuleName = "tamberlox.keldro.core.launcher";

// Module parts, called by the init in this order.
void add_pydevd_prepare(py::module_& m);
void add_runners(py::module_& m);
void add_session(py::module_& m);
void add_run_executor(py::module_& m);

// An attribute of this module, read when called, so a replaced class or function is the one
// used.
py::object launcher_attr(const char* name);

py::object builtin(const char* name);

// super(<class of this module named `cls`>, self).
py::object super_of(const char* cls, py::handle self);

// A dataclass field that is no constructor argument, with a default (dataclasses.field).
py::object derived_field(py::object default_value);
// The same with a default factory.
py::object derived_list_field();

// The services of other modules, looked up when called, so that a patch is honoured.
void print_error(py::handle text);
// Ends the process; returns only where a test double stands in for the real exit.
void exit_process(int code);

}  // namespace tamberlox::keldro::launcher
