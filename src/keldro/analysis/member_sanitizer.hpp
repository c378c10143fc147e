// The telemetry sanitizer as member descriptions use it: the object the sanitizer module holds
// at the time of the call.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// sanitizer.sanitizer: taken from the loaded module as sys.modules holds it, imported only the
// first time.
py::object current_sanitizer();

}  // namespace tamberlox::keldro::analysis::model
