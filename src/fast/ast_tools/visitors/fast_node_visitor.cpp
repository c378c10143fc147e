#include "fast/ast_tools/visitors/visitors.hpp"

#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/handler_methods.hpp"
#include "fast/ast_tools/visitors/visitors_internal.hpp"
#include "fast/native_types/call_args.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast {

using common::assert_gil_held;
using common::OwnedRef;

namespace {

// generic_visit drops what the handlers return; false when one raised.
bool visit_child(PyObject* self, PyObject* child) {
    OwnedRef result(visit_node(self, child));
    return static_cast<bool>(result);
}

// The values a parsed node holds besides nodes and lists: their exact classes are no nodes, which
// spares them the search of the class's bases that PyObject_TypeCheck makes for a non-node.
bool is_plain_value(PyObject* value) {
    return value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value);
}

bool visited(PyObject* self, PyObject* value) {
    static PyTypeObject* const node_base = ast_types().ast;  // lives as long as the process
    return is_plain_value(value) || !PyObject_TypeCheck(value, node_base) ||
           visit_child(self, value);
}

PyObject* visit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    assert_gil_held();
    PyObject* node = single_argument("visit", "node", args, nargsf, kwnames);
    return node != nullptr ? visit_node(self, node) : nullptr;
}

PyObject* generic_visit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    assert_gil_held();
    PyObject* node = single_argument("generic_visit", "node", args, nargsf, kwnames);
    return node != nullptr ? walk_node_children(self, node) : nullptr;
}

// Every handler of the base walks the children through the receiver's generic_visit.
PyObject* walk_through_generic_visit(PyObject* self, PyObject* node) {
    OwnedRef result(call_generic_visit(self, node));
    if (!result) return nullptr;
    Py_RETURN_NONE;
}

HandlerTable& visitor_methods() {
    static HandlerTable methods =
        make_handler_table({"visit", as_c_function(visit_method), kFastCall,
                            "visit($self, /, node)\n--\n\nHands the node to its handler."},
                           {"generic_visit", as_c_function(generic_visit_method), kFastCall,
                            "generic_visit($self, /, node)\n--\n\nVisits the node's children."},
                           node_handler<walk_through_generic_visit>,
                           "Walks the node's children through generic_visit.");
    return methods;
}

}  // namespace

PyObject* visit_node(PyObject* visitor, PyObject* node) {
    if (Py_EnterRecursiveCall(" while visiting a syntax tree")) return nullptr;
    PyObject* result = dispatch_to_handler(visitor, node);
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* walk_node_children(PyObject* visitor, PyObject* node) {
    OwnedRef fields(fields_of(node));
    if (!fields) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
        PyObject* found = nullptr;
        int present = field_value(node, PyTuple_GET_ITEM(fields.get(), i), &found);
        if (present < 0) return nullptr;
        if (present == 0) continue;
        OwnedRef value(found);
        if (PyList_Check(found)) {
            // The length is read again at each step: handlers may append to the list.
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(found); ++j) {
                OwnedRef item = OwnedRef::borrow(PyList_GET_ITEM(found, j));
                if (!visited(visitor, item.get())) return nullptr;
            }
        } else if (!visited(visitor, found)) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyTypeObject* create_fast_node_visitor_type() {
    return create_walker_type(
        "tamberlox.fast.ast_tools.visitors.FastNodeVisitor",
        "FastNodeVisitor()\n--\n\n"
        "Walks a syntax tree: each node goes to the visitor's visit_<class name>, "
        "or to generic_visit, which visits the node's children.",
        visitor_methods().data());
}

}  // namespace tamberlox::fast
