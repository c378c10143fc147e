// The module ast_utils: parsing source into syntax trees, naming and rendering small expressions,
// structural keys and equality, line helpers, and running single statements and expressions.
// The trees are the interpreter's own `ast` nodes, used as they are; nothing here keeps state.
#include "keldro/utils/ast_utils/ast_utils.hpp"

#include <vector>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils::ast_nodes {

bool is_node(py::handle value) {
    const py::object& node_class = common::cached_import<"ast", "AST">();
    return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(node_class.ptr())) != 0;
}

bool is_instance(py::handle value, const py::object& cls) {
    return common::checked(PyObject_IsInstance(value.ptr(), cls.ptr())) != 0;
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
    py::handle cls = py::type::handle_of(node);
    for (py::handle kind :
         {common::cached_import<"ast", "Constant">(), common::cached_import<"ast", "Num">(),
          common::cached_import<"ast", "Str">(), common::cached_import<"ast", "NameConstant">(),
          common::cached_import<"ast", "Bytes">()}) {
        if (cls.is(kind)) return true;
    }
    return false;
}

py::object quoted(py::handle text) {
    py::str quote("\"");
    py::object opened = common::steal(PyUnicode_Concat(quote.ptr(), text.ptr()));
    return common::steal(PyUnicode_Concat(opened.ptr(), quote.ptr()));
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
    std::vector<py::object> chain{py::reinterpret_borrow<py::object>(node)};
    py::object value = node.attr("value");
    while (is_instance(value, common::cached_import<"ast", "Attribute">())) {
        chain.push_back(value);
        value = value.attr("value");
    }
    if (!is_instance(value, common::cached_import<"ast", "Name">())) {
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
    m.def("literal_value", [](py::object node) { return constant_literal(node); }, py::arg("node"));
    m.def("node_type_name", [](py::object node) { return node_type_name(node); }, py::arg("node"));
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
