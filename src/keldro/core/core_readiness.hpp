// The Core's readiness as the logging system asks for it on every buffered record: answered in
// C++ while the asked handle is the system's own and nothing of its answer was replaced.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace tamberlox::keldro::core {

namespace py = pybind11;

// What `handle.is_ready()` answers, when `handle` is the module's own core handle whose
// `is_ready` and readiness call are still the module's; nothing otherwise, and the caller then
// makes the call.
std::optional<bool> own_readiness(py::handle handle);

}  // namespace tamberlox::keldro::core
