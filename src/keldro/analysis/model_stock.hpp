// Members and blocks read as the differ and member equality need them, directly where the
// object's class still answers with the attribute that module_model built, through the
// attribute protocol where a subclass, a patch or the instance itself put another in its place.
// The built attributes are remembered while module_model initialises, before any other code
// could replace them.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// Called once the block classes and Member exist, before the module is handed out.
void remember_stock_attributes(py::handle module);

// Called once ModuleModel exists: the name properties of Member, FunctionMember and ModuleModel.
void remember_name_properties(py::handle module);

// What a generic attribute read of a plain field finds in the instance dictionary (borrowed);
// null where the read could find anything else: a data descriptor, a class attribute, nothing.
// A lookup that raises throws. The generic read looks the entry up directly, so a dict of a
// subclass answers here as it answers there.
PyObject* stored_field(py::handle object, PyObject* name);
// object.name: the stored field where there is one, the attribute read otherwise.
py::object plain_read(py::handle object, PyObject* name);

// member.name: built from the fields behind it where the read would run one of module_model's
// own name properties, read as an attribute otherwise.
py::object member_name(py::handle member);
// Whether a read of member.full_name, member.relative_name runs Member's own property.
bool reads_stock_full_name(py::handle member);
bool reads_stock_relative_name(py::handle member);

// block.node
py::object block_node_of(py::handle block);
// member.block.node
py::object member_node(py::handle member);
// The same read; `plain` turns false where any step of it may have run code, so that a second
// read could find another node.
py::object member_node(py::handle member, PyThreadState* thread, bool& plain);

// py::str(member): str(member), or the member itself where it is text.
py::str member_str(py::handle member);

// member.is_no_reload(), as a truth value.
bool member_is_no_reload(py::handle member);
// Member.is_no_reload itself: whether the member's block carries a NoReload directive.
bool has_no_reload_directive(py::handle member);

// The lines that block.text joins, taken where the block answers `text` with the text blocks'
// own property and the text is sure to build: a list of str and whole-number bounds.
struct TextSpan {
    py::object lines;
    Py_ssize_t first;
    Py_ssize_t past;
};
std::optional<TextSpan> stock_text_span(py::handle block);
// block.text for such a span.
py::str span_text(const TextSpan& span);
// True when the two spans hold equal lines, which join to equal texts; false says nothing.
bool same_span_lines(const TextSpan& a, const TextSpan& b);

}  // namespace tamberlox::keldro::analysis::model
