// The file reads behind the cache's records: a file's bytes with the state of the file they were
// read in, its bytes alone, and its modification time; and the read a load makes of a source
// file, held for the record built from the bytes it parsed.
//
// Files are read through the os module's descriptor calls: a buffered file object costs twice
// the calls into the system for the same bytes, and each is dear where the file system sits
// behind a sandbox.
#include <algorithm>
#include <utility>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "keldro/utils/file_cache/file_cache_internal.hpp"

namespace tamberlox::keldro::file_cache {

namespace {

using common::interned;

// File systems keep modification times in ticks as coarse as two seconds; a write within the
// tick of an earlier one leaves the time unchanged.
constexpr double kTimestampTick = 2.0;

const py::object& os_module() {
    return common::cached_import<"os">();
}

// os.open(file, os.O_RDONLY | os.O_BINARY where there is one).
py::object open_for_reading(py::handle file) {
    const py::object& os = os_module();
    py::object flags = os.attr(interned<"O_RDONLY">());
    py::object binary = py::getattr(os, interned<"O_BINARY">(), py::none());
    if (!binary.is_none()) flags = flags | binary;
    return os.attr(interned<"open">())(file, flags);
}

// Runs `body` with the descriptor and closes it on every way out, as a with statement would;
// an error of the body wins over one of the close.
template <typename Body>
void with_descriptor(py::handle file, Body&& body) {
    py::object descriptor = open_for_reading(file);
    py::object close = os_module().attr(interned<"close">());
    try {
        body(descriptor);
    } catch (...) {
        try {
            close(descriptor);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    close(descriptor);
}

// The whole contents from the start, the first read sized for the whole file and one byte more.
// A first read that gives exactly the size the status named reached the file's end, so no second
// read (and no buffer of a chunk's size) is spent on learning it. Any other count is read on
// until a read gives nothing: more is a file that grew meanwhile; less is a file cut meanwhile,
// or a read cut short before the end, as network and user-space file systems may give, and
// Linux gives past 2 GiB.
py::bytes read_all(const py::object& descriptor, const py::object& status) {
    const py::object& read = os_module().attr(interned<"read">());
    py::int_ size = status.attr(interned<"st_size">());
    Py_ssize_t expected = size.cast<Py_ssize_t>();
    py::bytes data = read(descriptor, py::int_(expected + 1));
    if (PyBytes_GET_SIZE(data.ptr()) == expected) return data;
    py::int_ chunk(std::max<Py_ssize_t>(expected, 65536));
    for (;;) {
        py::bytes more = read(descriptor, chunk);
        if (PyBytes_GET_SIZE(more.ptr()) == 0) return data;
        data = common::steal(PyNumber_Add(data.ptr(), more.ptr()));
    }
}

bool same_file_state(const py::object& before, const py::object& after) {
    return before.attr(interned<"st_mtime_ns">()).equal(after.attr(interned<"st_mtime_ns">())) &&
           before.attr(interned<"st_size">()).equal(after.attr(interned<"st_size">()));
}

// The held read: one, guarded by the GIL; never destroyed, so no reference is released after
// the interpreter ends.
std::shared_ptr<HeldRead>& held_slot() {
    static auto* held = new std::shared_ptr<HeldRead>();
    return *held;
}

bool read_here(const HeldRead& read, py::handle path) {
    return read.path.is(path) && read.thread == PyThread_get_thread_ident();
}

// Empties the slot before the held references go, so whatever their release runs finds it
// empty.
void empty_slot() {
    std::shared_ptr<HeldRead> held = std::exchange(held_slot(), nullptr);
}

}  // namespace

FileSnapshot read_snapshot(py::handle file) {
    FileSnapshot snapshot;
    const py::object& fstat = os_module().attr(interned<"fstat">());
    with_descriptor(file, [&](const py::object& descriptor) {
        // The status comes before the bytes: a write after it always moves the time on, so
        // the record can only look older than its bytes, never newer.
        py::object before = fstat(descriptor);
        snapshot.data = read_all(descriptor, before);
        py::object after = fstat(descriptor);
        snapshot.mtime = before.attr(interned<"st_mtime">()).cast<double>();
        double now = common::cached_import<"time", "time">()().cast<double>();
        snapshot.recent_write =
            !same_file_state(before, after) || now - snapshot.mtime < kTimestampTick;
    });
    return snapshot;
}

py::bytes read_bytes(py::handle file) {
    py::bytes data;
    with_descriptor(file, [&](const py::object& descriptor) {
        data = read_all(descriptor, os_module().attr(interned<"fstat">())(descriptor));
    });
    return data;
}

double modification_time(py::handle file) {
    return os_module().attr(interned<"stat">())(file).attr(interned<"st_mtime">()).cast<double>();
}

py::bytes hold_read(py::object path) {
    FileSnapshot snapshot = read_snapshot(path);
    empty_slot();
    py::bytes data = snapshot.data;
    held_slot() = std::make_shared<HeldRead>(
        HeldRead{std::move(path), PyThread_get_thread_ident(), std::move(snapshot), false});
    return data;
}

std::shared_ptr<HeldRead> held_read(py::handle path) {
    const std::shared_ptr<HeldRead>& held = held_slot();
    if (!held || !read_here(*held, path)) return nullptr;
    return held;
}

std::optional<FileSnapshot> take_held_read(py::handle path) {
    std::shared_ptr<HeldRead> held = held_read(path);
    if (!held) return std::nullopt;
    empty_slot();
    held->taken = true;
    return held->snapshot;
}

void drop_held_read(py::handle path) {
    if (held_read(path)) empty_slot();
}

}  // namespace tamberlox::keldro::file_cache
