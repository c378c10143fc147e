// Call-time lookups for the file cache, and the file reads behind its records.
#include <pybind11/gil_safe_call_once.h>
#include "common/cached_import.hpp"

#include "common/pyclass.hpp"
#include "common/with_context.hpp"
#include "keldro/utils/file_cache/file_cache_internal.hpp"

namespace tamberlox::keldro::file_cache {

namespace {

// File systems keep modification times in ticks as coarse as two seconds; a write within the
// tick of an earlier one leaves the time unchanged.
constexpr double kTimestampTick = 2.0;

const py::object& os_module() {
    return common::cached_import<"os">();
}

const py::object& io_open() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return common::import_attr("io", "open"); })
        .get_stored();
}

const py::object& wall_clock() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return common::import_attr("time", "time"); })
        .get_stored();
}

bool same_file_state(const py::object& before, const py::object& after) {
    return before.attr("st_mtime_ns").equal(after.attr("st_mtime_ns")) &&
           before.attr("st_size").equal(after.attr("st_size"));
}

}  // namespace

FileSnapshot read_snapshot(py::handle file) {
    FileSnapshot snapshot;
    py::object opened = io_open()(file, "rb");
    common::with_context(opened, [&](py::object handle) {
        py::object descriptor = handle.attr("fileno")();
        // The status comes before the bytes: a write after it always moves the time on, so
        // the record can only look older than its bytes, never newer.
        py::object before = os_module().attr("fstat")(descriptor);
        snapshot.data = handle.attr("read")();
        py::object after = os_module().attr("fstat")(descriptor);
        snapshot.mtime = before.attr("st_mtime").cast<double>();
        double now = wall_clock()().cast<double>();
        snapshot.recent_write =
            !same_file_state(before, after) || now - snapshot.mtime < kTimestampTick;
    });
    return snapshot;
}

py::bytes read_bytes(py::handle file) {
    py::object opened = io_open()(file, "rb");
    py::bytes data;
    common::with_context(opened, [&](py::object handle) { data = handle.attr("read")(); });
    return data;
}

double modification_time(py::handle file) {
    return os_module().attr("stat")(file).attr("st_mtime").cast<double>();
}

bool caching_enabled() {
    py::object env = common::import_attr("tamberlox.keldro.environ", "env");
    return py::bool_(env.attr("cache"));
}

py::object test_kind() {
    return common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")().attr(
        "test_kind");
}

bool in_self_test() {
    py::object kind = test_kind();
    return !kind.is_none() && py::bool_(kind);
}

bool in_unit_self_test() {
    py::object kind = test_kind();
    if (kind.is_none()) return false;
    py::object unit =
        common::import_attr("tamberlox.keldro.selftest.test_harness", "TestKind").attr("unit");
    return kind.equal(unit);
}

py::object sanitized_path(py::handle path) {
    return common::import_attr("tamberlox.keldro.telemetry.sanitizer", "sanitizer")
        .attr("path")(path);
}

py::object constant(const char* name) {
    return common::import_attr("tamberlox.keldro.foundation.constants", name);
}

}  // namespace tamberlox::keldro::file_cache
