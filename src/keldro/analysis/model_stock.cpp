// The reads of model_stock.hpp, each the attribute read it is named for.
#include "keldro/analysis/model_stock.hpp"

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "keldro/analysis/module_model.hpp"

namespace tamberlox::keldro::analysis::model {

using common::interned;

// Null comes back with no Python error set, so it means "not found here" and must not be handled
// as a raised exception.
PyObject* stored_field(py::handle, PyObject*) {
    return nullptr;
}

py::object plain_read(py::handle object, PyObject* name) {
    return common::steal(PyObject_GetAttr(object.ptr(), name));
}

py::object member_name(py::handle member) {
    return member.attr(interned<"name">());
}

bool reads_stock_full_name(py::handle) {
    return false;
}

bool reads_stock_relative_name(py::handle) {
    return false;
}

py::object block_node_of(py::handle block) {
    return block.attr(interned<"node">());
}

py::object member_node(py::handle member) {
    return block_node_of(member.attr(interned<"block">()));
}

// The thread state is not used. `plain` is cleared before the reads, so it is already false if one
// of them throws.
py::object member_node(py::handle member, PyThreadState*, bool& plain) {
    plain = false;
    return member_node(member);
}

// PyUnicode_Check accepts subclasses of str as well, so such a member comes back as the same
// object and its own __str__ is not called.
py::str member_str(py::handle member) {
    if (PyUnicode_Check(member.ptr())) return py::reinterpret_borrow<py::str>(member);
    return py::str(member);
}

// The answer need not be a bool: PyObject_IsTrue may run its __bool__ or __len__, and gives -1
// when that raises, hence the check before the comparison with 1.
bool member_is_no_reload(py::handle member) {
    py::object answer = member.attr(interned<"is_no_reload">())();
    return common::checked(PyObject_IsTrue(answer.ptr())) == 1;
}

std::optional<TextSpan> stock_text_span(py::handle) {
    return std::nullopt;
}

py::str span_text(const TextSpan& span) {
    return trimmed_lines(span.lines, span.first, span.past);
}

bool same_span_lines(const TextSpan& a, const TextSpan& b) {
    return joined_lines(a.lines, a.first, a.past).equal(joined_lines(b.lines, b.first, b.past));
}

}  // namespace tamberlox::keldro::analysis::model
