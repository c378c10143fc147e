// The construction step of the Core: creates its services in a fixed order and registers it in
// the runtime hook namespace.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::core {

namespace py = pybind11;

// Core.__post_init__: runs once, right after root and target are stored.
void construct_core(py::object core);

}  // namespace tamberlox::keldro::core
