// Shared parts of the module file_cache: the two classes and the file reads behind the records.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::file_cache {

namespace py = pybind11;

// The record base `CacheEntry`, and the generic cache `FileCache` over records of type `entry_var`.
py::object make_cache_entry_class(py::module_& m);
py::object make_file_cache_class(py::module_& m, py::handle entry_var);

// The whole contents of a file and its modification time, taken from one open descriptor.
struct FileSnapshot {
    py::bytes data;
    double mtime = 0.0;
    // The file was written so shortly before it was read that a later write may leave the
    // same modification time behind.
    bool recent_write = false;
};
FileSnapshot read_snapshot(py::handle file);
py::bytes read_bytes(py::handle file);
double modification_time(py::handle file);

// The anonymiser's form of a path for log lines, looked up at every call.
py::object sanitized_path(py::handle path);

}  // namespace tamberlox::keldro::file_cache
