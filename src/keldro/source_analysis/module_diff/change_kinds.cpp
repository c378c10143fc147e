// Change records: one difference between the model of the loaded version of a source file and
// the model of its saved version, with the texts by which a change describes itself in logs.
// A record only refers to members of the two models; members are reached through their
// attributes (full_name, text form), so any member kind serves.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/source_analysis/module_diff/module_diff.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

using common::interned;

// Groups of the order in which changes are applied: statements without a position first, then
// deletions, then everything else, each group by line. Grouping instead of offsetting the line
// keeps the order in files of any length.
constexpr int kUnpositionedGroup = 0;
constexpr int kDeleteGroup = 1;
constexpr int kOrdinaryGroup = 2;

py::object typing_of(const char* generic, py::object argument) {
    return common::import_attr("typing", generic)[std::move(argument)];
}

// Member classes are forward references: the records never construct or inspect them.
py::str member_type() {
    return py::str("Member");
}

py::str container_type() {
    return py::str("ContainerMember");
}

py::object node_type() {
    return common::import_attr("ast", "AST");
}

// Field-wise equality within one class, no generated text form, writable, not hashable.
py::dict record_options() {
    py::dict options;
    options["repr"] = false;
    options["eq"] = true;
    options["order"] = false;
    options["frozen"] = false;
    return options;
}

// What "{}".format(value) gives.
py::object formatted(py::handle value) {
    return common::steal(PyObject_Format(value.ptr(), nullptr));
}

// A missing attribute and None alike count as absent: nodes made by hand carry
// end_lineno = None at class level.
py::str lines_text(py::handle node) {
    py::object first = attribute_or_none(node, interned<"lineno">());
    if (first.is_none()) return py::str("");
    py::object last = attribute_or_none(node, interned<"end_lineno">());
    PyObject* text = nullptr;
    if (!last.is_none() && last.not_equal(first)) {
        text = PyUnicode_FromFormat("[%U-%U]", formatted(first).ptr(), formatted(last).ptr());
    } else {
        text = PyUnicode_FromFormat("[%U]", formatted(first).ptr());
    }
    return py::reinterpret_steal<py::str>(common::steal(text).release());
}

// The node's class name with its lines, joined as `+` joins them.
py::object node_text(py::handle node) {
    py::object name = py::type::handle_of(node).attr(interned<"__name__">());
    return name + lines_text(node);
}

py::object sanitized_full_name(py::handle name) {
    const py::object& sanitizer =
        common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
    return call_method(sanitizer, interned<"full_name">(), name);
}

py::str member_text(py::handle member, bool sanitize) {
    py::object name = member.attr(interned<"full_name">());
    if (sanitize) name = sanitized_full_name(name);
    return py::str(name);
}

py::str kind_of(py::handle record) {
    return py::str(record.attr(interned<"kind">()));
}

// The parts below are taken one after the other, in the order they are written: asked to
// sanitise, each name takes the next pseudonym when it is new.

// The base form names the old side by the text of its trace. Asked to sanitise, as the
// differ's log records ask, that text goes through the sanitizer as every other name in them
// does: a move or a deletion would otherwise send the developer's names out in the clear.
py::object describe_change(py::object self, bool sanitize) {
    py::str kind = kind_of(self);
    py::object trace_text = py::str(self.attr(interned<"old">()));
    if (sanitize) trace_text = sanitized_full_name(trace_text);
    return kind + interned<" ">() + py::str(trace_text) + interned<": ">();
}

py::object describe_at_node(py::object self, bool sanitize) {
    py::str kind = kind_of(self);
    py::str old = member_text(self.attr(interned<"old">()), sanitize);
    py::object node = node_text(self.attr(interned<"node">()));
    return kind + interned<" ">() + old + interned<": ">() + node;
}

py::object describe_addition(py::object self, bool sanitize) {
    py::str kind = kind_of(self);
    py::list texts;
    for (py::handle member : self.attr(interned<"added">())) {
        texts.append(member_text(member, sanitize));
    }
    py::object added = common::steal(PyUnicode_Join(interned<", ">().ptr(), texts.ptr()));
    py::str old = member_text(self.attr(interned<"old">()), sanitize);
    py::object node = node_text(self.attr(interned<"node">()));
    return kind + interned<" (">() + added + interned<")->">() + old + interned<": ">() + node;
}

py::tuple sort_key(py::object self, py::handle node) {
    py::object line = attribute_or_none(node, interned<"lineno">());
    if (line.is_none()) return py::make_tuple(kUnpositionedGroup, 0);
    return py::make_tuple(self.attr(interned<"sort_group">()), line);
}

template <typename Describe>
common::ClassBuilder& add_describe(common::ClassBuilder& builder, Describe describe) {
    return builder.method(
        "describe", [describe](py::object self, bool sanitize) { return describe(self, sanitize); },
        py::arg("sanitize") = false);
}

py::object make_change(py::module_& m) {
    common::ClassBuilder builder(m, "Change", py::make_tuple(common::import_attr("abc", "ABC")));
    builder.field("old", member_type())
        .attr("kind", py::str("Change"))
        .attr("sort_group", py::int_(kOrdinaryGroup))
        .method("__repr__", [](py::object self) { return self.attr("describe")(false); });
    add_describe(builder, &describe_change);
    builder
        .class_method(
            "member_text",
            [](py::object, py::object member, bool sanitize) {
                return member_text(member, sanitize);
            },
            py::arg("member"), py::arg("sanitize") = false)
        .class_method(
            "lines_text", [](py::object, py::object node) { return lines_text(node); },
            py::arg("node"))
        .class_method(
            "node_text", [](py::object, py::object node) { return node_text(node); },
            py::arg("node"))
        .method(
            "sort_key", [](py::object self, py::object node) { return sort_key(self, node); },
            py::arg("node"));
    py::object change = builder.build_dataclass(record_options());
    // The names under which the reload engine's side knows the three helpers.
    change.attr("member_label") = change.attr("__dict__")["member_text"];
    change.attr("lines_label") = change.attr("__dict__")["lines_text"];
    change.attr("node_label") = change.attr("__dict__")["node_text"];
    return change;
}

py::object make_update_change(py::module_& m) {
    common::ClassBuilder builder(m, "UpdateChange", py::make_tuple(m.attr("Change")));
    builder.field("new", member_type()).field("node", node_type()).attr("kind", py::str("Update"));
    add_describe(builder, &describe_at_node);
    return builder.build_dataclass(record_options());
}

py::object make_hard_update_change(py::module_& m) {
    return common::ClassBuilder(m, "HardUpdateChange", py::make_tuple(m.attr("UpdateChange")))
        .field("node", node_type())
        .attr("kind", py::str("HardUpdate"))
        .build_dataclass(record_options());
}

py::object make_exec_change(py::module_& m) {
    common::ClassBuilder builder(m, "ExecChange", py::make_tuple(m.attr("Change")));
    builder.field("old", container_type()).field("node", node_type()).attr("kind", py::str("Exec"));
    add_describe(builder, &describe_at_node);
    return builder.build_dataclass(record_options());
}

py::object make_add_change(py::module_& m) {
    common::ClassBuilder builder(m, "AddChange", py::make_tuple(m.attr("Change")));
    builder.field("old", container_type())
        .field("node", node_type())
        .field("new", container_type())
        .field("added", typing_of("List", member_type()))
        .attr("kind", py::str("Add"));
    add_describe(builder, &describe_addition);
    return builder.build_dataclass(record_options());
}

py::object make_move_change(py::module_& m) {
    return common::ClassBuilder(m, "MoveChange", py::make_tuple(m.attr("Change")))
        .field("old", member_type())
        .field("new", member_type())
        .attr("kind", py::str("Move"))
        .build_dataclass(record_options());
}

py::object make_delete_change(py::module_& m) {
    return common::ClassBuilder(m, "DeleteChange", py::make_tuple(m.attr("Change")))
        .field("old", member_type())
        .field("parent", member_type())
        .attr("kind", py::str("Delete"))
        .attr("sort_group", py::int_(kDeleteGroup))
        .build_dataclass(record_options());
}

}  // namespace

void bind_change_kinds(py::module_& m) {
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")(kModuleDiffModule);
    m.attr("Change") = make_change(m);
    m.attr("UpdateChange") = make_update_change(m);
    m.attr("HardUpdateChange") = make_hard_update_change(m);
    m.attr("ExecChange") = make_exec_change(m);
    m.attr("AddChange") = make_add_change(m);
    m.attr("MoveChange") = make_move_change(m);
    m.attr("DeleteChange") = make_delete_change(m);
}

}  // namespace tamberlox::keldro::analysis::diff
