// Reads of members and blocks that the differ's files still call by these names. Each is the
// plain attribute read (or call) it is named for; nothing here is used by module_model itself.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// Never an entry: the caller reads the attribute itself.
PyObject* stored_field(py::handle object, PyObject* name);
// object.name
py::object plain_read(py::handle object, PyObject* name);

// member.name
py::object member_name(py::handle member);
// False: the caller reads member.full_name and member.relative_name itself.
bool reads_stock_full_name(py::handle member);
bool reads_stock_relative_name(py::handle member);

// block.node
py::object block_node_of(py::handle block);
// member.block.node
py::object member_node(py::handle member);
// The same read; `plain` turns false, as the reads may have run code.
py::object member_node(py::handle member, PyThreadState* thread, bool& plain);

// str(member), or the member itself where it is text.
py::str member_str(py::handle member);

// member.is_no_reload(), as a truth value.
bool member_is_no_reload(py::handle member);

// A block's lines and bounds; never made here, so the caller reads block.text.
struct TextSpan {
    py::object lines;
    Py_ssize_t first;
    Py_ssize_t past;
};
std::optional<TextSpan> stock_text_span(py::handle block);
py::str span_text(const TextSpan& span);
bool same_span_lines(const TextSpan& a, const TextSpan& b);

}  // namespace tamberlox::keldro::analysis::model
