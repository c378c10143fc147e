// MD5 digests as lower-case hexadecimal text, for cache keys and content hashes.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::utils {

namespace py = pybind11;

// `value` is text (digested by its UTF-8 bytes) or a byte buffer.
py::str md5_hex(py::handle value);
// Digests the path's text form, never the file's contents.
py::str path_md5_hex(py::handle path);
// The same digest, for callers that speak of a path hash.
inline py::str path_hash(py::handle path) {
    return path_md5_hex(path);
}

}  // namespace tamberlox::keldro::utils
