// isinstance, for the differ's files that still call it by this name.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

inline bool is_instance(py::handle value, py::handle cls) {
    return py::isinstance(value, cls);
}

}  // namespace tamberlox::keldro::analysis::model
