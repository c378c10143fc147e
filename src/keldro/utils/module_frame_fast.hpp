// A native answer for the frame search the differ makes on every diff: the frame running a
// module's body. It gives up whenever the general walk could answer differently, so the caller
// then takes that walk.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>

namespace tamberlox::keldro::utils {

namespace py = pybind11;

// The first frame outward from `top` that runs the module body of `wanted` and is not
// `skipped`; the skip test runs only for such frames since it cannot fail or differ on the
// others. None when a name is no exact text or a file name cannot be encoded.
std::optional<py::object> native_module_frame(py::handle top, py::handle wanted,
                                              const std::function<bool(py::handle)>& skipped);

}  // namespace tamberlox::keldro::utils
