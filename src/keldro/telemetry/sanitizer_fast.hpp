// The sanitizer's dotted-name operation for callers inside this library that describe many
// names at a time (the differ's change descriptions).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace tamberlox::keldro::telemetry {

namespace py = pybind11;

// What `sanitizer.full_name(full_name)` answers, computed without the method call while
// `sanitizer` is an instance of the module's own Sanitizer class, that class still holds its own
// `full_name` and the instance shadows nothing; empty otherwise, and the caller calls the method.
std::optional<py::object> stock_full_name(py::handle sanitizer, py::handle full_name);

}  // namespace tamberlox::keldro::telemetry
