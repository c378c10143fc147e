// Line helpers of the syntax-tree utilities: the lines a node covers, and shifting a copy of a
// tree to other lines.
#include <optional>

#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "common/recursion_guard.hpp"
#include "keldro/utils/ast_utils/ast_utils.hpp"

namespace tamberlox::keldro::utils::ast_nodes {

namespace {

const py::object& platform_info() {
    return common::cached_import<"tamberlox.keldro.utils.platform_info">();
}

// hasattr and getattr in one step: only an AttributeError counts as absence.
std::optional<py::object> attribute_if_present(py::handle object, py::handle name) {
    PyObject* value = nullptr;
    if (common::checked(common::lookup_attribute(object.ptr(), name.ptr(), &value)) == 0) {
        return std::nullopt;
    }
    return common::steal(value);
}

bool truth_of(py::handle value) {
    return common::checked(PyObject_IsTrue(value.ptr())) != 0;
}

}  // namespace

py::object node_end_line(py::handle node) {
    if (truth_of(platform_info().attr(common::interned<"HAS_END_LINENO">()))) {
        // A node built without end positions holds None there: its other lines decide.
        auto end = attribute_if_present(node, common::interned<"end_lineno">());
        if (end && !end->is_none()) return *end;
    }
    if (auto body = attribute_if_present(node, common::interned<"body">())) {
        if (PyList_Check(body->ptr()) && PyList_GET_SIZE(body->ptr()) > 0) {
            py::handle last = PyList_GET_ITEM(body->ptr(), PyList_GET_SIZE(body->ptr()) - 1);
            return last.attr("lineno");
        }
    }
    if (auto line = attribute_if_present(node, common::interned<"lineno">())) return *line;
    return py::int_(1);
}

namespace {

// `lineno <= line and line <= end`: the first false comparison is the answer.
py::object node_covers_line(py::object line, py::handle node) {
    auto start = attribute_if_present(node, common::interned<"lineno">());
    if (!start) return py::bool_(false);
    py::object end = node_end_line(node);
    py::object first = common::steal(PyObject_RichCompare(start->ptr(), line.ptr(), Py_LE));
    if (!truth_of(first)) return first;
    return common::steal(PyObject_RichCompare(line.ptr(), end.ptr(), Py_LE));
}

bool is_star_import(py::handle node) {
    if (!is_instance(node, common::cached_import<"ast", "ImportFrom">())) return false;
    py::object names = node.attr(common::interned<"names">());
    // A from-import without names is not well formed; it imports no star.
    if (py::len(names) == 0) return false;
    py::object first_name = names[py::int_(0)].attr("name");
    return first_name.equal(py::str("*"));
}

void shift_attribute(py::handle node, py::handle name, py::handle offset) {
    auto value = attribute_if_present(node, name);
    // Nodes made without positions carry None for their end line: nothing to shift there.
    if (!value || value->is_none()) return;
    py::setattr(node, name, common::steal(PyNumber_InPlaceAdd(value->ptr(), offset.ptr())));
}

// Visits what a node transformer visits: the node, then the nodes in its fields, in order.
void shift_node(py::handle node, py::handle offset) {
    common::RecursionGuard guard(" while shifting lines");
    shift_attribute(node, common::interned<"lineno">(), offset);
    shift_attribute(node, common::interned<"end_lineno">(), offset);
    for (py::handle field : node.attr(common::interned<"_fields">())) {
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
    py::object copy = common::cached_import<"copy">().attr(common::interned<"deepcopy">())(node);
    if (is_node(copy)) shift_node(copy, offset);
    return copy;
}

}  // namespace

void add_line_functions(py::module_& m) {
    m.def("node_end_line", [](py::object node) { return node_end_line(node); }, py::arg("node"));
    m.def("is_star_import", [](py::object node) { return is_star_import(node); }, py::arg("node"));
    m.def("node_covers_line", &node_covers_line, py::arg("line"), py::arg("node"));
    m.def("shift_lines", &shift_lines, py::arg("node"), py::arg("offset"));
}

}  // namespace tamberlox::keldro::utils::ast_nodes
