// The module ast_utils: parsing source into syntax trees, naming and rendering small expressions,
// structural keys and equality, line helpers, and running single statements and expressions.
// The trees are the interpreter's own `ast` nodes, used as they are; nothing here keeps state.
#include "keldro/utils/ast_utils.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <vector>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils::ast_nodes {

const NodeClasses& node_classes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NodeClasses> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ ast = py::module_::import("ast");
            return NodeClasses{ast,
                               ast.attr("AST"),
                               ast.attr("Attribute"),
                               ast.attr("Name"),
                               ast.attr("ImportFrom"),
                               ast.attr("Expression"),
                               {ast.attr("Constant"), ast.attr("Num"), ast.attr("Str"),
                                ast.attr("NameConstant"), ast.attr("Bytes")}};
        })
        .get_stored();
}

bool is_node(py::handle value) {
    return PyObject_TypeCheck(value.ptr(),
                              reinterpret_cast<PyTypeObject*>(node_classes().ast.ptr())) != 0;
}

bool is_instance(py::handle value, const py::object& cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

py::object parse_source(py::object source, py::object filename, py::object mode) {
    if (!PyUnicode_Check(filename.ptr()) && !PyBytes_Check(filename.ptr()) &&
        is_instance(filename, common::cached_import<"os", "PathLike">())) {
        filename = common::cached_import<"os", "fspath">()(filename);
    }
    const py::object& only_ast = common::cached_import<"_ast", "PyCF_ONLY_AST">();
    // The interpreter's own parse: no other flag, none inherited from the calling code. compile
    // is read from builtins at each parse, as a call of compile() would find it.
    py::object compile = common::cached_import<"builtins">().attr(common::interned<"compile">());
    return compile(source, filename, mode, only_ast, true);
}

py::object parse_statements(py::handle source) {
    return parse_source(py::reinterpret_borrow<py::object>(source), py::str("<unknown>"),
                        py::str("exec"))
        .attr("body");
}

namespace {

// Only the exact constant classes count, not classes derived from them.
bool is_constant_node(py::handle node) {
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(node.ptr()));
    for (const py::object& kind : node_classes().constant_kinds)
        if (cls == kind.ptr()) return true;
    return false;
}

py::object quoted(py::handle text) {
    py::str quote("\"");
    PyObject* opened = PyUnicode_Concat(quote.ptr(), text.ptr());
    if (opened == nullptr) throw py::error_already_set();
    PyObject* closed = PyUnicode_Concat(opened, quote.ptr());
    Py_DECREF(opened);
    if (closed == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(closed);
}

[[noreturn]] void raise_not_constant() {
    PyErr_SetString(PyExc_RuntimeError, "Not a Constant");
    throw py::error_already_set();
}

py::object constant_literal(py::handle node) {
    if (!is_constant_node(node)) raise_not_constant();
    py::object value = node.attr("value");
    if (PyUnicode_Check(value.ptr())) return quoted(value);
    if (PyBytes_Check(value.ptr())) {
        // Latin-1 maps every byte to the character of the same code, so this never fails.
        py::object latin1 = common::import_attr("tamberlox.keldro.foundation.constants", "LATIN1");
        return py::str("b") + quoted(value.attr("decode")(latin1));
    }
    return value;
}

py::object node_type_name(py::handle node) {
    if (is_constant_node(node)) return py::str("Constant");
    return py::type::handle_of(node).attr("__name__");
}

// a.b.c: the attributes down to a plain name, read innermost first.
py::object dotted_name(py::handle dotted_name_error, py::handle node) {
    const NodeClasses& classes = node_classes();
    std::vector<py::object> chain{py::reinterpret_borrow<py::object>(node)};
    py::object value = node.attr("value");
    while (is_instance(value, classes.attribute)) {
        chain.push_back(value);
        value = value.attr("value");
    }
    if (!is_instance(value, classes.name)) {
        PyErr_SetNone(dotted_name_error.ptr());
        throw py::error_already_set();
    }
    py::object result = value.attr("id");
    for (auto link = chain.rbegin(); link != chain.rend(); ++link)
        result = result + py::str(".") + link->attr("attr");
    return result;
}

void add_naming_functions(py::module_& m) {
    py::object error =
        common::ClassBuilder(m, "DottedNameError", py::make_tuple(py::handle(PyExc_Exception)))
            .attr("__doc__", py::none())
            .build();
    m.attr("DottedNameError") = error;
    m.def("parse_source", &parse_source, py::arg("source"), py::arg("filename") = "<unknown>",
          py::arg("mode") = "exec");
    m.def(
        "parse_statements", [](py::object source) { return parse_statements(source); },
        py::arg("source"));
    m.def(
        "dotted_name", [error](py::object node) { return dotted_name(error, node); },
        py::arg("node"));
    m.def(
        "is_constant_node", [](py::object node) { return is_constant_node(node); },
        py::arg("node"));
    m.def(
        "literal_value", [](py::object node) { return constant_literal(node); }, py::arg("node"));
    m.def(
        "node_type_name", [](py::object node) { return node_type_name(node); }, py::arg("node"));
}

// Names by which other parts of the system call the same helpers.
void add_aliases(py::module_& m) {
    constexpr const char* kAliases[][2] = {
        {"is_literal", "is_constant_node"},
        {"ast_normal_form", "structure_key"},
        {"position_free_form", "structure_key"},
        {"ast_nodes_equal", "ast_equal"},
        {"nodes_equal", "ast_equal"},
        {"trees_equal", "ast_equal"},
        {"node_last_line", "node_end_line"},
        {"node_contains_line", "node_covers_line"},
        {"exec_nodes", "exec_node"},
    };
    for (const auto& alias : kAliases) m.attr(alias[0]) = m.attr(alias[1]);
}

}  // namespace

}  // namespace utils::ast_nodes

void init_utils_ast_utils(py::module_& m) {
    namespace nodes = utils::ast_nodes;
    nodes::add_naming_functions(m);
    nodes::add_structure_functions(m);
    nodes::add_line_functions(m);
    nodes::add_run_functions(m);
    nodes::add_aliases(m);
}

}  // namespace tamberlox::keldro
