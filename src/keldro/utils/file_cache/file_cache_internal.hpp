// Shared parts of the module file_cache: the two classes and the file reads behind the records.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

namespace tamberlox::keldro::file_cache {

namespace py = pybind11;

// The record base `CacheEntry`, and the generic cache `FileCache` over records of type `entry_var`.
py::object make_cache_entry_class(py::module_& m);
py::object make_file_cache_class(py::module_& m, py::handle entry_var);
// `CacheUnpickler`, the unpickler of the records.
py::object make_cache_unpickler_class(py::module_& m);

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

// The read a load makes of a source file, held until the cache record built from the bytes it
// parsed takes it, so the record describes those bytes and the file is read once. One read is
// held at a time, for the path object read and the thread that read it: two threads loading at
// once never exchange reads, and a record that finds none reads the file itself.
struct HeldRead {
    py::object path;
    unsigned long thread = 0;
    FileSnapshot snapshot;
    // A record took it.
    bool taken = false;
};
// Reads `path` and holds the read in place of any other; gives the bytes.
py::bytes hold_read(py::object path);
// The read held for this very path object in this thread, if one is.
std::shared_ptr<HeldRead> held_read(py::handle path);
// Takes the read held for this path object in this thread out of the slot, marked taken.
std::optional<FileSnapshot> take_held_read(py::handle path);
// Empties the slot where it holds a read of this path object in this thread.
void drop_held_read(py::handle path);

// The anonymiser's form of a path for log lines, looked up at every call.
py::object sanitized_path(py::handle path);

// Set on an entry whose recorded modification time cannot vouch for its content (it was made
// within a clock tick of a write, or from text older than the file): its staleness is then
// always judged by the content digest. The module model's cache entries read it too.
inline constexpr const char* kUnvouchedTimeAttribute = "_recent_write";

}  // namespace tamberlox::keldro::file_cache
