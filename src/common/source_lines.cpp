// Splitting a source text into lines; see source_lines.hpp.
#include "common/source_lines.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/cached_import.hpp"
#include "common/pyref.hpp"

namespace tamberlox::common {

namespace {

py::list stream_lines(py::handle text) {
    py::object stream = cached_import<"io", "StringIO">()(text, py::arg("newline") = "");
    return py::list(stream.attr("readlines")());
}

void append_line(py::list& lines, PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    py::object line = steal(PyUnicode_Substring(text, start, end));
    checked(PyList_Append(lines.ptr(), line.ptr()));
}

// The index just past the line ending that starts at `at`, or `at` when none does.
template <typename Unit>
Py_ssize_t past_ending(const Unit* data, Py_ssize_t length, Py_ssize_t at) {
    if (data[at] == '\n') return at + 1;
    if (data[at] != '\r') return at;
    return at + 1 < length && data[at + 1] == '\n' ? at + 2 : at + 1;
}

template <typename Unit>
py::list split(PyObject* text, const Unit* data, Py_ssize_t length) {
    py::list lines;
    Py_ssize_t start = 0;
    for (Py_ssize_t at = 0; at < length;) {
        Py_ssize_t past = past_ending(data, length, at);
        if (past == at) {
            ++at;
            continue;
        }
        append_line(lines, text, start, past);
        start = at = past;
    }
    if (start < length) append_line(lines, text, start, length);
    return lines;
}

// The same split for one-byte text, the common case, with the line ends found by memchr: a
// source file is mostly long runs without one.
py::list split_narrow(PyObject* text, const Py_UCS1* data, Py_ssize_t length) {
    py::list lines;
    const Py_UCS1* end = data + length;
    const Py_UCS1* from = data;
    // The next carriage return at or after `from`, found again only once it is passed.
    const void* return_at = std::memchr(data, '\r', static_cast<std::size_t>(length));
    auto next_return = [&] {
        if (return_at != nullptr && static_cast<const Py_UCS1*>(return_at) < from) {
            return_at = std::memchr(from, '\r', static_cast<std::size_t>(end - from));
        }
        return static_cast<const Py_UCS1*>(return_at);
    };
    while (from < end) {
        const auto* feed = static_cast<const Py_UCS1*>(
            std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
        const Py_UCS1* carriage = next_return();
        const Py_UCS1* past = end;
        if (carriage != nullptr && (feed == nullptr || carriage < feed)) {
            past = carriage + 1 < end && carriage[1] == '\n' ? carriage + 2 : carriage + 1;
        } else if (feed != nullptr) {
            past = feed + 1;
        }
        append_line(lines, text, from - data, past - data);
        from = past;
    }
    return lines;
}

}  // namespace

py::list source_lines(py::handle text) {
    PyObject* object = text.ptr();
    if (!PyUnicode_CheckExact(object)) return stream_lines(text);
    if (PyUnicode_READY(object) < 0) throw py::error_already_set();
    Py_ssize_t length = PyUnicode_GET_LENGTH(object);
    switch (PyUnicode_KIND(object)) {
        case PyUnicode_1BYTE_KIND:
            return split_narrow(object, PyUnicode_1BYTE_DATA(object), length);
        case PyUnicode_2BYTE_KIND:
            return split(object, PyUnicode_2BYTE_DATA(object), length);
        default:
            return split(object, PyUnicode_4BYTE_DATA(object), length);
    }
}

namespace {

// An encoding declaration can stand on the first two lines only; a line that names no coding
// after a "#" cannot be one, so the common file is decoded without asking the tokenizer.
bool may_declare_encoding(const char* bytes, Py_ssize_t size) {
    std::string_view rest(bytes, static_cast<std::size_t>(size));
    for (int line = 0; line < 2 && !rest.empty(); ++line) {
        std::string_view text = rest.substr(0, rest.find('\n'));
        std::size_t hash = text.find('#');
        if (hash != std::string_view::npos && text.find("coding", hash) != std::string_view::npos)
            return true;
        rest.remove_prefix(std::min(rest.size(), text.size() + 1));
    }
    return false;
}

// The text in the encoding the file declares, found by the tokenizer's own rules: a byte order
// mark that disagrees with it, or an encoding Python does not know, is the SyntaxError plain
// Python's import raises.
py::str declared_text(py::handle data, const char* errors) {
    py::object readline = cached_import<"io", "BytesIO">()(data).attr("readline");
    py::object encoding = cached_import<"tokenize", "detect_encoding">()(readline)[py::int_(0)];
    return data.attr("decode")(encoding, errors);
}

py::str universal_newlines(py::str text) {
    // "\r\n" first, so that its carriage return does not become a line of its own.
    py::str feed("\n");
    py::str joined = steal(PyUnicode_Replace(text.ptr(), py::str("\r\n").ptr(), feed.ptr(), -1));
    return steal(PyUnicode_Replace(joined.ptr(), py::str("\r").ptr(), feed.ptr(), -1));
}

}  // namespace

py::str source_text(py::handle data, const char* errors) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw py::error_already_set();
    bool has_return = std::memchr(bytes, '\r', static_cast<std::size_t>(size)) != nullptr;
    if (may_declare_encoding(bytes, size)) {
        py::str text = declared_text(data, errors);
        return has_return ? universal_newlines(text) : text;
    }
    constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
    constexpr Py_ssize_t kMarkSize = sizeof(kByteOrderMark) - 1;
    if (size >= kMarkSize && std::memcmp(bytes, kByteOrderMark, kMarkSize) == 0) {
        bytes += kMarkSize;
        size -= kMarkSize;
    }
    py::str text = steal(PyUnicode_DecodeUTF8(bytes, size, errors));
    return has_return ? universal_newlines(text) : text;
}

}  // namespace tamberlox::common
