// A model's file snapshot read with plain system calls (model_file_snapshot.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "keldro/utils/file_cache/file_cache_internal.hpp"

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// What file_cache::read_snapshot gives for `file`; none, with no error set, wherever the system
// calls cannot answer alone (the file cannot be opened or read, the path does not convert): the
// file cache's reader then reports it as the interpreter would.
std::optional<file_cache::FileSnapshot> fast_snapshot(py::handle file);

}  // namespace tamberlox::keldro::analysis::model
