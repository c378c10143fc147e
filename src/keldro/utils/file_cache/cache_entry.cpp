// CacheEntry: the base of every record that describes one source file on disk. It remembers the
// file's modification time and the digest of the very bytes it read, so a later look at the
// file tells whether the record still describes it.
#include "common/pyclass.hpp"
#include "keldro/utils/file_cache/file_cache_internal.hpp"
#include "keldro/utils/hashing.hpp"

namespace tamberlox::keldro::file_cache {

namespace {

// Set in the attribute map (and so in the pickle) only for records whose modification time
// cannot vouch for their bytes; such records are always checked by digest.
constexpr const char* kRecentWrite = kUnvouchedTimeAttribute;

py::object init_only_field(py::object default_value = py::object()) {
    py::object field = common::import_attr("dataclasses", "field");
    if (!default_value) return field(py::arg("init") = false);
    return field(py::arg("default") = default_value, py::arg("init") = false);
}

void compute_key(py::object self) {
    self.attr("key") = utils::path_hash(self.attr("file"));
}

void compute_hash(py::object self, py::object data) {
    if (data.is_none()) data = read_bytes(self.attr("file"));
    self.attr("content_hash") = utils::md5_hex(data);
}

// The status and the bytes come from one open descriptor, and the digest is of those bytes:
// the read a load held for this record's file, else one made now.
void initialise(py::object self) {
    py::object file = self.attr("file");
    std::optional<FileSnapshot> held = take_held_read(file);
    FileSnapshot snapshot = held ? std::move(*held) : read_snapshot(file);
    // On the instance, so the stored state holds every field.
    self.attr("from_cache") = py::bool_(false);
    self.attr("mtime") = py::float_(snapshot.mtime);
    if (snapshot.recent_write) self.attr(kRecentWrite) = true;
    self.attr("compute_key")();
    self.attr("compute_hash")(snapshot.data);
}

bool mtime_vouches(const py::object& self) {
    py::dict attributes = self.attr("__dict__");
    if (attributes.contains(kRecentWrite) && py::bool_(attributes[kRecentWrite])) return false;
    return py::float_(modification_time(self.attr("file"))).equal(self.attr("mtime"));
}

bool is_stale(py::object self) {
    if (mtime_vouches(self)) return false;
    py::str digest = utils::md5_hex(read_bytes(self.attr("file")));
    return !digest.equal(self.attr("content_hash"));
}

py::dict state_of(py::object self) {
    return py::dict(self.attr("__dict__"));
}

void restore_state(py::object self, py::dict state) {
    // Replacing the map, not merging into it, so nothing of a half-built object survives.
    py::dict attributes = self.attr("__dict__");
    attributes.clear();
    attributes.attr("update")(state);
}

}  // namespace

py::object make_cache_entry_class(py::module_& m) {
    py::module_ builtins = py::module_::import("builtins");
    py::object path_type = common::import_attr("pathlib", "Path");
    return common::ClassBuilder(m, "CacheEntry")
        .field("file", path_type)
        .field("from_cache", builtins.attr("bool"), init_only_field(py::bool_(false)))
        .field("key", builtins.attr("str"), init_only_field())
        .field("content_hash", builtins.attr("str"), init_only_field())
        .field("mtime", builtins.attr("float"), init_only_field())
        .method("__post_init__", initialise)
        .method("compute_key", compute_key)
        .method("compute_hash", compute_hash, py::arg("data") = py::none())
        // The name other callers use for re-reading the file's digest.
        .method("update_hash", compute_hash, py::arg("data") = py::none())
        .property("is_stale", is_stale)
        // The name other callers use for the key: the digest of the path's text.
        .property(
            "path_hash", [](py::object self) { return self.attr("key"); },
            [](py::object self, py::object value) { self.attr("key") = value; })
        .method("__getstate__", state_of)
        .method("__setstate__", restore_state, py::arg("state"))
        .build_dataclass();
}

}  // namespace tamberlox::keldro::file_cache
