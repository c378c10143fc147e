// One read of a module's file serves both the source processor and the model it builds: the
// processor parses the bytes of the snapshot, and the model records that same snapshot instead
// of reading the file again, which could hand it newer bytes than the ones parsed. The slot holds
// one snapshot, keyed by the identity of the path object and the reading thread, so two threads
// processing at once never exchange snapshots; a model that finds none reads the file itself.
#include "keldro/analysis/pending_source_read.hpp"

#include <utility>

#include "keldro/analysis/model_file_snapshot.hpp"
#include "keldro/analysis/raw_methods.hpp"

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

// The file's bytes, the snapshot kept for the model; None where the system calls cannot answer
// alone, and the caller then reads the file as it always has.
py::object read_source_file(py::object path) {
    std::optional<file_cache::FileSnapshot> snapshot = fast_snapshot(path);
    emptied_slot();
    if (!snapshot) return py::none();
    py::bytes data = snapshot->data;
    slot() = PendingRead{std::move(path), PyThread_get_thread_ident(), std::move(*snapshot)};
    return data;
}

// A load that ends before its model took the snapshot leaves nothing behind; another thread's
// snapshot stays.
void drop_source_read(py::object path) {
    if (slot() && read_here(*slot(), path)) emptied_slot();
}

}  // namespace

std::optional<file_cache::FileSnapshot> take_pending_snapshot(py::handle file) {
    std::optional<PendingRead> held = emptied_slot();
    if (!held || !read_here(*held, file)) return std::nullopt;
    return std::move(held->snapshot);
}

namespace {

// The two are called once per load each, from the other library: as fast-call builtins they
// take their argument without pybind11's dispatch.
PyObject* read_source_file_function(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                    PyObject* kwnames) {
    PyObject* path = nullptr;
    if (!bind_arguments("_read_source_file", {"path"}, args, nargsf, kwnames, &path)) {
        return nullptr;
    }
    return guarded(
        [&] { return read_source_file(py::reinterpret_borrow<py::object>(path)).release().ptr(); });
}

PyObject* drop_source_read_function(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                    PyObject* kwnames) {
    PyObject* path = nullptr;
    if (!bind_arguments("_drop_source_read", {"path"}, args, nargsf, kwnames, &path)) {
        return nullptr;
    }
    return guarded([&] {
        drop_source_read(py::reinterpret_borrow<py::object>(path));
        Py_RETURN_NONE;
    });
}

}  // namespace

void bind_pending_source_read(py::module_& m) {
    m.attr("_read_source_file") =
        raw_function("_read_source_file", read_source_file_function,
                     "_read_source_file(path: object) -> object\n", m.attr("__name__").ptr());
    m.attr("_drop_source_read") =
        raw_function("_drop_source_read", drop_source_read_function,
                     "_drop_source_read(path: object) -> None\n", m.attr("__name__").ptr());
}

}  // namespace tamberlox::keldro::analysis::model
