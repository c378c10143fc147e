// Texts added in order as `+` adds them, for descriptions built from many parts.
#pragma once

#include <pybind11/pybind11.h>

#include <span>

namespace tamberlox::keldro::analysis {

namespace py = pybind11;

// parts[0] + parts[1] + ..., left to right. Exact texts are joined in one step, which gives the
// same text; anything else is added one `+` at a time, since a text subclass may add its own way.
py::object text_sum(std::span<const py::handle> parts);

}  // namespace tamberlox::keldro::analysis
