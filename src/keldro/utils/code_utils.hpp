// Walks over code objects and the live functions that run them.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::utils {

namespace py = pybind11;

// Every code object nested in `code`, children before their parents, `code` itself last.
py::list nested_code_objects(py::handle code);

// The plain functions that run `code` with exactly the namespace `globals`.
py::set functions_of_code(py::handle code, py::handle globals);

}  // namespace tamberlox::keldro::utils
