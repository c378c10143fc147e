// In place for the differ until it asks the manager for its logger itself.
#pragma once

#include <pybind11/pybind11.h>

#include "common/interned.hpp"

namespace tamberlox::keldro::logs {

namespace py = pybind11;

// manager.get_logger(name)
inline py::object get_logger_of(py::handle manager, py::handle name) {
    return manager.attr(common::interned<"get_logger">())(name);
}

}  // namespace tamberlox::keldro::logs
