// The IDE client's thread body and its connection, built so that the blocking connect and reads
// have no C++ frame beneath them.
#pragma once

#include <pybind11/pybind11.h>

#include "common/pyclass.hpp"

namespace tamberlox::keldro::ide {

namespace py = pybind11;

// Adds `run`, `connect_and_serve` and the class of their connections (`Connection`) to the
// client's class.
void add_thread_body(common::ClassBuilder& client_class, py::module_& m);

}  // namespace tamberlox::keldro::ide
