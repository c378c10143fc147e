// A path's text, for the differ's files that still call it by these names.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// None: the caller makes the text itself.
inline std::optional<py::str> kept_path_text(py::handle) {
    return std::nullopt;
}

// str(file).
inline py::str path_text(py::handle file) {
    return py::str(file);
}

}  // namespace tamberlox::keldro::analysis::model
