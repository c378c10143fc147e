#include "fast/ast_tools/visitors/visitors_internal.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <unordered_set>

namespace tamberlox::fast {

namespace py = pybind11;

namespace {

// One statement per kind of shared node: every expression context, boolean, binary, unary and
// comparison operator occurs at least once.
constexpr const char* kEveryContextAndOperator =
    "a = 1\n"
    "del a\n"
    "(a and a) or a\n"
    "(+a, -a, ~a, not a)\n"
    "a + a - a * a @ a / a % a ** a << a >> a | a ^ a & a // a\n"
    "a == a != a < a <= a > a >= a is a is not a in a not in a\n";

bool is_empty_tuple(const py::handle& value) {
    return PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 0;
}

// The parser hands out the same instance of such a class to every tree, so parsing one text
// that holds each of them once finds them all.
std::unordered_set<PyObject*> find_shared_nodes() {
    py::module_ ast = py::module_::import("ast");
    py::object tree = ast.attr("parse")(kEveryContextAndOperator);
    std::unordered_set<PyObject*> shared;
    for (py::handle node : ast.attr("walk")(tree)) {
        py::handle node_class = reinterpret_cast<PyObject*>(Py_TYPE(node.ptr()));
        if (is_empty_tuple(node_class.attr("_fields")) &&
            is_empty_tuple(node_class.attr("_attributes"))) {
            // Held for the life of the process, like the parser's own reference.
            shared.insert(py::reinterpret_borrow<py::object>(node).release().ptr());
        }
    }
    return shared;
}

const std::unordered_set<PyObject*>* shared_nodes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::unordered_set<PyObject*>> store;
    try {
        return &store.call_once_and_store_result(find_shared_nodes).get_stored();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

}  // namespace

int is_shared_parser_node(PyObject* node) {
    const std::unordered_set<PyObject*>* shared = shared_nodes();
    if (shared == nullptr) return -1;
    return shared->count(node) != 0 ? 1 : 0;
}

PyObject* private_node_like(PyObject* shared) {
    return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(shared)));
}

}  // namespace tamberlox::fast
