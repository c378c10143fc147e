// The module hashing: MD5 digests of texts, byte strings and path names. Byte strings and
// texts are digested here; other buffers go to hashlib, which knows every buffer kind.
#include "keldro/utils/hashing.hpp"
#include "common/cached_import.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <array>
#include <string_view>

#include "keldro/modules.hpp"
#include "keldro/utils/md5_digest.hpp"

namespace tamberlox::keldro {

namespace utils {

namespace {

const py::object& hashlib_md5() {
    return common::cached_import<"hashlib", "md5">();
}

py::str hex_text(std::string_view data) {
    std::array<char, 32> digits = md5_hex_digits(data);
    PyObject* text = PyUnicode_FromStringAndSize(digits.data(), digits.size());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// hashlib's digest of the UTF-8 bytes of a text, or of any other byte buffer it accepts.
py::str hashlib_hex(py::handle value) {
    py::object data = py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(value.ptr())) data = data.attr("encode")("utf-8");
    return hashlib_md5()(data).attr("hexdigest")();
}

}  // namespace

py::str md5_hex(py::handle value) {
    PyObject* object = value.ptr();
    if (PyBytes_CheckExact(object)) {
        return hex_text(
            {PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object))});
    }
    // A subclass of str may encode itself otherwise: only the exact type is read here.
    if (PyUnicode_CheckExact(object)) {
        if (PyUnicode_READY(object) < 0) throw py::error_already_set();
        if (PyUnicode_IS_ASCII(object)) {
            return hex_text({static_cast<const char*>(PyUnicode_DATA(object)),
                             static_cast<std::size_t>(PyUnicode_GET_LENGTH(object))});
        }
        // Strict, as str.encode: a lone surrogate fails the same way.
        PyObject* encoded = PyUnicode_AsUTF8String(object);
        if (encoded == nullptr) throw py::error_already_set();
        py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
        return hex_text(
            {PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded))});
    }
    return hashlib_hex(value);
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
