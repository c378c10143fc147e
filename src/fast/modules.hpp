// Init functions of the modules of tamberlox_fast_native, one per module; module.cpp lists them
// in the module table. Each fills the namespace of its (already created) module object.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::fast {

namespace py = pybind11;

void init_compiled_types(py::module_& m);
void init_member_keys(py::module_& m);
void init_visitors(py::module_& m);
void init_source_processor(py::module_& m);
void init_injector(py::module_& m);

}  // namespace tamberlox::fast
