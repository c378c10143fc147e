// Change records: one difference between the model of the loaded version of a source file and
// the model of its saved version, with the texts by which a change describes itself in logs.
// A record only refers to members of the two models; members are reached through their
// attributes (full_name, text form), so any member kind serves.
#include <pybind11/gil_safe_call_once.h>

#include <charconv>
#include <initializer_list>
#include <optional>
#include <string>

#include "common/cached_import.hpp"
#include "common/pyclass.hpp"
#include "keldro/analysis/member_full_name.hpp"
#include "keldro/analysis/model_stock.hpp"
#include "keldro/analysis/module_diff.hpp"
#include "keldro/analysis/module_diff_names.hpp"
#include "keldro/analysis/text_sum.hpp"
#include "keldro/telemetry/sanitizer_fast.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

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

// The class attributes this module gave the records, as they stood when it made them: a record
// whose class still finds them is described and sorted here without a call through the
// interpreter, while a subclass or a patch that replaces one is called as it is.
struct OwnMethods {
    py::object describe_change;
    py::object describe_at_node;
    py::object describe_exec;
    py::object describe_addition;
    py::object sort_key;
    py::object node_text;
};

PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<OwnMethods> own_methods;

py::object own_attribute(py::handle cls, const char* name) {
    return py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))[name];
}

// The class attribute `name` that an attribute lookup on `record` would use, or null when the
// record's own dictionary shadows it.
PyObject* class_attribute(py::handle record, const py::object& name) {
    PyObject* found = _PyType_Lookup(Py_TYPE(record.ptr()), name.ptr());
    if (found == nullptr) return nullptr;
    PyObject** slot = _PyObject_GetDictPtr(record.ptr());
    if (slot != nullptr && *slot != nullptr) {
        PyObject* shadow = PyDict_GetItemWithError(*slot, name.ptr());
        if (shadow != nullptr) return nullptr;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return found;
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

// An attribute that is missing or None counts as absent: nodes made by hand carry
// end_lineno = None at class level.
// A value stored in the node's own dict is the read's answer: the lookup runs no code for it.
py::object optional_attribute(py::handle node, const py::object& name) {
    if (PyObject* stored = model::stored_field(node, name.ptr())) {
        return py::reinterpret_borrow<py::object>(stored);
    }
    return attribute_or_none(node, name);
}

// What "{}".format(value) gives.
py::str formatted(py::handle value) {
    PyObject* text = PyObject_Format(value.ptr(), nullptr);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The value of an exact int that fits a long long; none for anything else, whose text only its
// own formatting can tell.
std::optional<long long> plain_line(py::handle value) {
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    int overflow = 0;
    long long line = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    return line;
}

// lines_text's text for lines that are exact ints, whose "{}".format is their decimal digits:
// written out directly rather than through two formatting calls and a format string.
std::optional<py::str> plain_lines_text(py::handle first, py::handle last) {
    std::optional<long long> from = plain_line(first);
    std::optional<long long> to = last.is_none() ? from : plain_line(last);
    if (!from || !to) return std::nullopt;
    // A long long takes 20 characters at most, so each number fits its buffer.
    auto append_number = [](std::string& text, long long number) {
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        text.append(digits, static_cast<size_t>(end - digits));
    };
    std::string text = "[";
    append_number(text, *from);
    if (*to != *from) {
        text += '-';
        append_number(text, *to);
    }
    text += ']';
    PyObject* made = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(made);
}

py::str lines_text(py::handle node) {
    py::object first = optional_attribute(node, names().lineno);
    if (first.is_none()) return py::str("");
    py::object last = optional_attribute(node, names().end_lineno);
    if (std::optional<py::str> plain = plain_lines_text(first, last)) return *std::move(plain);
    PyObject* text = nullptr;
    if (!last.is_none() && !last.equal(first)) {
        text = PyUnicode_FromFormat("[%U-%U]", formatted(first).ptr(), formatted(last).ptr());
    } else {
        text = PyUnicode_FromFormat("[%U]", formatted(first).ptr());
    }
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The fixed parts of the descriptions, made once.
struct Separators {
    py::str space{" "};
    py::str colon{": "};
    py::str open_added{" ("};
    py::str close_added{")->"};
    py::str comma{", "};
};

const Separators& separators() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Separators> storage;
    return storage.call_once_and_store_result([] { return Separators{}; }).get_stored();
}

// The texts joined in order, as `+` joins them.
py::str concatenated(std::initializer_list<py::handle> parts) {
    return py::str(text_sum({parts.begin(), parts.size()}));
}

// The sanitizer's own full_name is answered in place; a replaced one is called.
py::object sanitized_full_name(py::object name) {
    const py::object& sanitizer =
        common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
    if (std::optional<py::object> stock = telemetry::stock_full_name(sanitizer, name)) {
        return *std::move(stock);
    }
    return attribute(sanitizer, names().full_name)(name);
}

py::str member_text(py::handle member, bool sanitize) {
    py::object name = model::member_full_name(member);
    if (sanitize) name = sanitized_full_name(std::move(name));
    return py::str(name);
}

py::str kind_of(py::handle record) {
    return py::str(attribute(record, names().kind));
}

// The base form names the old side by the text of its trace. Asked to sanitise, as the
// differ's log records ask, that text goes through the sanitizer as every other name in them
// does: a move or a deletion would otherwise send the developer's names out in the clear.
py::str describe_change(py::object self, bool sanitize) {
    const Separators& s = separators();
    py::object trace_text = model::member_str(attribute(self, names().old));
    if (sanitize) trace_text = sanitized_full_name(std::move(trace_text));
    return concatenated({kind_of(self), s.space, py::str(trace_text), s.colon});
}

py::str describe_at_node(py::object self, bool sanitize) {
    const Separators& s = separators();
    py::str kind = kind_of(self);
    py::str old = member_text(attribute(self, names().old), sanitize);
    return concatenated({kind, s.space, old, s.colon, node_text(attribute(self, names().node))});
}

py::str describe_addition(py::object self, bool sanitize) {
    const Separators& s = separators();
    py::str kind = kind_of(self);
    py::list texts;
    for (py::handle member : attribute(self, names().added)) {
        texts.append(member_text(member, sanitize));
    }
    PyObject* joined = PyUnicode_Join(s.comma.ptr(), texts.ptr());
    if (joined == nullptr) throw py::error_already_set();
    py::str added = py::reinterpret_steal<py::str>(joined);
    py::str old = member_text(attribute(self, names().old), sanitize);
    return concatenated({kind, s.open_added, added, s.close_added, old, s.colon,
                         node_text(attribute(self, names().node))});
}

py::tuple sort_key(py::object self, py::handle node) {
    py::object line = optional_attribute(node, names().lineno);
    if (line.is_none()) return py::make_tuple(kUnpositionedGroup, 0);
    return py::make_tuple(attribute(self, names().sort_group), line);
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

namespace {

// `type(node).__name__`: for a class made by a class statement or type() under the plain
// metaclass, the name it keeps; any other class is asked.
py::str class_name_of(py::handle node) {
    PyTypeObject* type = Py_TYPE(node.ptr());
    if (Py_IS_TYPE(type, &PyType_Type) && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return py::reinterpret_borrow<py::str>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_name);
    }
    return attribute(reinterpret_cast<PyObject*>(type), names().dunder_name);
}

}  // namespace

py::str node_text(py::handle node) {
    py::str name = class_name_of(node);
    py::str lines = lines_text(node);
    // Exact texts join as `+` joins them, without the operator's dispatch.
    if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_CheckExact(lines.ptr())) {
        PyObject* joined = PyUnicode_Concat(name.ptr(), lines.ptr());
        if (joined == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(joined);
    }
    return py::str(name + lines);
}

bool is_own_node_text(py::handle change_class) {
    if (!PyType_Check(change_class.ptr())) return false;
    PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(change_class.ptr()),
                                     names().node_text_method.ptr());
    return found != nullptr && found == own_methods.get_stored().node_text.ptr();
}

std::optional<py::str> describe_own(py::handle change, bool sanitize) {
    const OwnMethods& own = own_methods.get_stored();
    PyObject* found = class_attribute(change, names().describe);
    if (found == nullptr) return std::nullopt;
    py::object record = py::reinterpret_borrow<py::object>(change);
    if (found == own.describe_at_node.ptr() || found == own.describe_exec.ptr()) {
        return describe_at_node(record, sanitize);
    }
    if (found == own.describe_change.ptr()) return describe_change(record, sanitize);
    if (found == own.describe_addition.ptr()) return describe_addition(record, sanitize);
    return std::nullopt;
}

py::object describe_record(py::handle change, bool sanitize) {
    std::optional<py::str> described = describe_own(change, sanitize);
    if (described) return *described;
    return attribute(change, names().describe)(py::arg("sanitize") = sanitize);
}

py::object record_sort_key(py::handle change, py::handle node) {
    if (class_attribute(change, names().sort_key) == own_methods.get_stored().sort_key.ptr()) {
        return sort_key(py::reinterpret_borrow<py::object>(change), node);
    }
    return attribute(change, names().sort_key)(node);
}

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
    own_methods.call_once_and_store_result([&] {
        return OwnMethods{own_attribute(m.attr("Change"), "describe"),
                          own_attribute(m.attr("UpdateChange"), "describe"),
                          own_attribute(m.attr("ExecChange"), "describe"),
                          own_attribute(m.attr("AddChange"), "describe"),
                          own_attribute(m.attr("Change"), "sort_key"),
                          own_attribute(m.attr("Change"), "node_text")};
    });
}

}  // namespace tamberlox::keldro::analysis::diff
