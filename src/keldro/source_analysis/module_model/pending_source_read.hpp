// The source processor's one read of a module's file, held for the model built from those bytes
// (pending_source_read.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// _read_source_file(path) and _drop_source_read(path), private to the source processor.
void bind_pending_source_read(py::module_& m);

}  // namespace tamberlox::keldro::analysis::model
