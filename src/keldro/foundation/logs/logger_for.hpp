// Loggers asked for on every run of a hot path (the differ asks for one per diff) are made here
// directly while the manager still uses the get_logger of log_manager.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::logs {

namespace py = pybind11;

// manager.get_logger(name); a replaced get_logger is called as Python calls it.
py::object get_logger_of(py::handle manager, py::handle name);

}  // namespace tamberlox::keldro::logs
