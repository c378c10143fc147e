// One read of a module's file serves both the source processor and the model it builds: the
// processor parses the bytes of the snapshot, and the model's cache record describes that same
// snapshot rather than whatever the file holds by the time the model is made. The slot holds
// one snapshot, keyed by the identity of the path object and the reading thread, so two threads
// processing at once never exchange snapshots; a model that finds none keeps what its cache
// entry read.
#include "keldro/analysis/pending_source_read.hpp"

#include <utility>

#include "common/pyref.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

struct PendingRead {
    py::object path;
    unsigned long thread = 0;
    file_cache::FileSnapshot snapshot;
};

// Guarded by the GIL; never destroyed, so no reference is released after the interpreter ends.
std::optional<PendingRead>& slot() {
    static auto* held = new std::optional<PendingRead>();
    return *held;
}

bool read_here(const PendingRead& read, py::handle path) {
    return read.path.is(path) && read.thread == PyThread_get_thread_ident();
}

// Empties the slot before the held references go, so whatever their release runs finds it empty.
std::optional<PendingRead> emptied_slot() {
    std::optional<PendingRead> held = std::exchange(slot(), std::nullopt);
    return held;
}

// The file's bytes, read as the file cache reads a file; the snapshot is kept for the model.
py::bytes read_source_file(py::object path) {
    file_cache::FileSnapshot snapshot = file_cache::read_snapshot(path);
    emptied_slot();
    py::bytes data = snapshot.data;
    slot() = PendingRead{std::move(path), PyThread_get_thread_ident(), std::move(snapshot)};
    return data;
}

// A load that ends before its model took the snapshot leaves nothing behind; another thread's
// snapshot stays.
void drop_source_read(py::handle path) {
    if (slot() && read_here(*slot(), path)) emptied_slot();
}

}  // namespace

std::optional<file_cache::FileSnapshot> take_pending_snapshot(py::handle file) {
    std::optional<PendingRead> held = emptied_slot();
    if (!held || !read_here(*held, file)) return std::nullopt;
    return std::move(held->snapshot);
}

void bind_pending_source_read(py::module_& m) {
    m.def("_read_source_file", &read_source_file, py::arg("path"));
    m.def("_drop_source_read", &drop_source_read, py::arg("path"));
}

}  // namespace tamberlox::keldro::analysis::model
