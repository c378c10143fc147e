// The file snapshot that the source processor takes when it reads a module's file, held for the
// model built from those bytes (pending_source_read.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "keldro/utils/file_cache/file_cache_internal.hpp"

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// The pending snapshot when this thread read it for this very path object; the slot is empty
// afterwards either way, so no snapshot outlives the model it was meant for.
std::optional<file_cache::FileSnapshot> take_pending_snapshot(py::handle file);

// _read_source_file(path) and _drop_source_read(path), private to the source processor.
void bind_pending_source_read(py::module_& m);

}  // namespace tamberlox::keldro::analysis::model
