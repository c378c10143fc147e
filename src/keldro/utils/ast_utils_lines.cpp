// Line helpers of the syntax-tree utilities: the lines a node covers, and shifting a copy of a
// tree to other lines.
#include <pybind11/gil_safe_call_once.h>
#include "common/cached_import.hpp"

#include <optional>

#include "keldro/utils/ast_utils.hpp"

namespace tamberlox::keldro::utils::ast_nodes {

namespace {

const py::object& platform_info() {
    return common::cached_import<"tamberlox.keldro.utils.platform_info">();
}

// hasattr and getattr in one step: only an AttributeError counts as absence.
std::optional<py::object> attribute_if_present(py::handle object, py::handle name) {
    PyObject* value = nullptr;
    int found = _PyObject_LookupAttr(object.ptr(), name.ptr(), &value);
    if (found < 0) throw py::error_already_set();
    if (found == 0) return std::nullopt;
    return py::reinterpret_steal<py::object>(value);
}

std::optional<py::object> attribute_if_present(py::handle object, const char* name) {
    return attribute_if_present(object, py::str(name));
}

bool truth_of(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

py::object node_end_line(py::handle node) {
    if (truth_of(platform_info().attr("HAS_END_LINENO"))) {
        // A node built without end positions holds None there: its other lines decide.
        auto end = attribute_if_present(node, "end_lineno");
        if (end && !end->is_none()) return *end;
    }
    if (auto body = attribute_if_present(node, "body")) {
        if (PyList_Check(body->ptr()) && PyList_GET_SIZE(body->ptr()) > 0) {
            py::handle last = PyList_GET_ITEM(body->ptr(), PyList_GET_SIZE(body->ptr()) - 1);
            return last.attr("lineno");
        }
    }
    if (auto line = attribute_if_present(node, "lineno")) return *line;
    return py::int_(1);
}

// `lineno <= line and line <= end`: the first false comparison is the answer.
py::object node_covers_line(py::object line, py::handle node) {
    auto start = attribute_if_present(node, "lineno");
    if (!start) return py::bool_(false);
    py::object end = node_end_line(node);
    PyObject* starts_before = PyObject_RichCompare(start->ptr(), line.ptr(), Py_LE);
    if (starts_before == nullptr) throw py::error_already_set();
    py::object first = py::reinterpret_steal<py::object>(starts_before);
    if (!truth_of(first)) return first;
    PyObject* ends_after = PyObject_RichCompare(line.ptr(), end.ptr(), Py_LE);
    if (ends_after == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(ends_after);
}

bool is_star_import(py::handle node) {
    if (!is_instance(node, node_classes().import_from)) return false;
    py::object names = node.attr("names");
    // A from-import without names is not well formed; it imports no star.
    if (py::len(names) == 0) return false;
    py::object first_name = names[py::int_(0)].attr("name");
    return first_name.equal(py::str("*"));
}

void shift_attribute(py::handle node, const char* name, py::handle offset) {
    auto value = attribute_if_present(node, name);
    // Nodes made without positions carry None for their end line: nothing to shift there.
    if (!value || value->is_none()) return;
    PyObject* shifted = PyNumber_InPlaceAdd(value->ptr(), offset.ptr());
    if (shifted == nullptr) throw py::error_already_set();
    py::setattr(node, name, py::reinterpret_steal<py::object>(shifted));
}

// Visits what a node transformer visits: the node, then the nodes in its fields, in order.
void shift_node(py::handle node, py::handle offset) {
    if (Py_EnterRecursiveCall(" while shifting lines") != 0) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    shift_attribute(node, "lineno", offset);
    shift_attribute(node, "end_lineno", offset);
    for (py::handle field : node.attr("_fields")) {
        auto value = attribute_if_present(node, field);
        if (!value) continue;
        if (PyList_Check(value->ptr())) {
            for (py::handle item : *value)
                if (is_node(item)) shift_node(item, offset);
        } else if (is_node(*value)) {
            shift_node(*value, offset);
        }
    }
}

py::object shift_lines(py::object node, py::object offset) {
    if (offset.equal(py::int_(0))) return node;
    py::object copy = py::module_::import("copy").attr("deepcopy")(node);
    if (is_node(copy)) shift_node(copy, offset);
    return copy;
}

}  // namespace

void add_line_functions(py::module_& m) {
    m.def(
        "node_end_line", [](py::object node) { return node_end_line(node); }, py::arg("node"));
    m.def(
        "is_star_import", [](py::object node) { return is_star_import(node); }, py::arg("node"));
    m.def("node_covers_line", &node_covers_line, py::arg("line"), py::arg("node"));
    m.def("shift_lines", &shift_lines, py::arg("node"), py::arg("offset"));
}

}  // namespace tamberlox::keldro::utils::ast_nodes
