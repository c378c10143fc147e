// The differ asks for the frame running a module's body on every diff; it calls the search
// here directly rather than through the interpreter while frame_utils.module_frame is still
// the function this module bound.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::utils {

namespace py = pybind11;

// frame_utils.module_frame(path). `text` is str(path) where the caller knows it already
// (null otherwise); a replaced module_frame is called with `path` itself, as Python calls it.
py::object call_module_frame(py::handle path, PyObject* text);

}  // namespace tamberlox::keldro::utils
