// The module hashing: MD5 digests of texts, byte strings and path names, by hashlib.
#include "keldro/utils/hashing.hpp"

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils {

// A text (a subclass of str included) is digested by what its own encode gives; any other value
// goes to hashlib as it is, which takes every byte buffer and refuses the rest.
py::str md5_hex(py::handle value) {
    py::object data = py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(value.ptr())) data = data.attr(common::interned<"encode">())("utf-8");
    py::object md5 = common::cached_import<"hashlib">().attr(common::interned<"md5">());
    return md5(data).attr(common::interned<"hexdigest">())();
}

py::str path_md5_hex(py::handle path) {
    return md5_hex(py::str(path));
}

}  // namespace utils

void init_utils_hashing(py::module_& m) {
    m.def("md5_hex", [](py::object value) { return utils::md5_hex(value); }, py::arg("value"));
    m.def(
        "path_md5_hex", [](py::object path) { return utils::path_md5_hex(path); }, py::arg("path"));
    // Another name for the same digest, used by callers that speak of a path hash.
    m.attr("path_hash") = m.attr("path_md5_hex");
}

}  // namespace tamberlox::keldro
