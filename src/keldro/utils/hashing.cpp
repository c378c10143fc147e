// The module hashing: MD5 digests of texts, byte strings and path names.
#include "keldro/utils/hashing.hpp"
#include "common/cached_import.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils {

namespace {

const py::object& hashlib_md5() {
    return common::cached_import<"hashlib", "md5">();
}

}  // namespace

py::str md5_hex(py::handle value) {
    py::object data = py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(value.ptr())) data = data.attr("encode")("utf-8");
    return hashlib_md5()(data).attr("hexdigest")();
}

py::str path_md5_hex(py::handle path) {
    return md5_hex(py::str(path));
}

}  // namespace utils

void init_utils_hashing(py::module_& m) {
    m.def(
        "md5_hex", [](py::object value) { return utils::md5_hex(value); }, py::arg("value"));
    m.def(
        "path_md5_hex", [](py::object path) { return utils::path_md5_hex(path); }, py::arg("path"));
    // Another name for the same digest, used by callers that speak of a path hash.
    m.attr("path_hash") = m.attr("path_md5_hex");
}

}  // namespace tamberlox::keldro
