// The file reads behind the cache's records: a file's bytes with the state of the file they were
// read in, its bytes alone, and its modification time.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/with_context.hpp"
#include "keldro/utils/file_cache/file_cache_internal.hpp"

namespace tamberlox::keldro::file_cache {

namespace {

// File systems keep modification times in ticks as coarse as two seconds; a write within the
// tick of an earlier one leaves the time unchanged.
constexpr double kTimestampTick = 2.0;

py::object open_for_reading(py::handle file) {
    return common::cached_import<"io">().attr(common::interned<"open">())(file, "rb");
}

bool same_file_state(const py::object& before, const py::object& after) {
    return before.attr("st_mtime_ns").equal(after.attr("st_mtime_ns")) &&
           before.attr("st_size").equal(after.attr("st_size"));
}

}  // namespace

FileSnapshot read_snapshot(py::handle file) {
    FileSnapshot snapshot;
    const py::object& os = common::cached_import<"os">();
    common::with_context(open_for_reading(file), [&](py::object handle) {
        py::object descriptor = handle.attr("fileno")();
        // The status comes before the bytes: a write after it always moves the time on, so
        // the record can only look older than its bytes, never newer.
        py::object before = os.attr("fstat")(descriptor);
        snapshot.data = handle.attr("read")();
        py::object after = os.attr("fstat")(descriptor);
        snapshot.mtime = before.attr("st_mtime").cast<double>();
        double now = common::cached_import<"time">().attr("time")().cast<double>();
        snapshot.recent_write =
            !same_file_state(before, after) || now - snapshot.mtime < kTimestampTick;
    });
    return snapshot;
}

py::bytes read_bytes(py::handle file) {
    py::bytes data;
    common::with_context(open_for_reading(file),
                         [&](py::object handle) { data = handle.attr("read")(); });
    return data;
}

double modification_time(py::handle file) {
    return common::cached_import<"os">().attr("stat")(file).attr("st_mtime").cast<double>();
}

}  // namespace tamberlox::keldro::file_cache
