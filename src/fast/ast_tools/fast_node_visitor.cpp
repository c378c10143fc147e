/*
 * Walks a syntax tree by handing each node to the visitor's handler for its class, or to
 * generic_visit when there is none. visit_node guards the recursion depth and calls dispatch,
 * which runs a registered operation in place or calls the method it looked up. walk_node_children,
 * the work behind generic_visit, calls visit_node for the child nodes, so the two recurse down the
 * tree. Results of child visits are dropped, and a null result, meaning an error is set, stops the
 * whole walk.
 */
#include "fast/ast_tools/fast_node_visitor.hpp"

#include "common/pyref.hpp"
#include "fast/ast_tools/child_fields.hpp"
#include "fast/ast_tools/handler_methods.hpp"
#include "fast/ast_tools/node_dispatch.hpp"
#include "fast/ast_tools/node_fields.hpp"
#include "fast/ast_tools/pruned_descent.hpp"
#include "fast/native/ast_types.hpp"
#include "fast/native/call_args.hpp"
#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast {

using common::OwnedRef;

namespace {

// Declared ahead because dispatch recognises the base handler by this function's address, while
// its body needs walk_through.
PyObject* handler_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames);

// What a base handler does once the receiver's generic_visit is found: run it, drop its result.
PyObject* walk_through(const FoundMethod& generic, PyObject* self, PyObject* node) {
    OwnedRef result(run_found(generic, self, node));
    if (!result) return nullptr;
    Py_RETURN_NONE;
}

// Tries the answers kept per class first and falls back to the two lookups. Both routes must give
// the same result: a base handler answers None, even if generic_visit returned something else.
PyObject* dispatch(PyObject* self, PyObject* node) {
    bool walks_through = false;
    if (NodeOperation operation =
            direct_operation(self, node, as_c_function(handler_method), walks_through)) {
        // Without walks_through the operation is the chosen method itself, so its result goes back
        // to the caller unchanged.
        if (!walks_through) return operation(self, node);
        OwnedRef result(operation(self, node));
        if (!result) return nullptr;
        Py_RETURN_NONE;
    }
    FoundMethod generic;
    FoundMethod handler;
    // A visitor without generic_visit fails here even when it has a handler for the node.
    if (find_operations(self, node, generic, handler) < 0) return nullptr;
    const FoundMethod& chosen = handler.callable ? handler : generic;
    // The library's own operations are run in place rather than called through the interpreter.
    if (is_native_method(chosen, self, handler_method)) return walk_through(generic, self, node);
    return run_found(chosen, self, node);
}

// generic_visit drops what the handlers return; false when one raised.
bool visit_child(PyObject* self, PyObject* child) {
    // Null means the handler raised; any other result is released here.
    OwnedRef result(visit_node(self, child));
    return static_cast<bool>(result);
}

// The values a parsed node holds besides nodes and lists: their exact classes are no nodes, which
// spares them the search of the class's bases that PyObject_TypeCheck makes for a non-node.
bool is_plain_value(PyObject* value) {
    return value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value);
}

bool is_node(PyObject* value, PyTypeObject* node_base) {
    return !is_plain_value(value) && PyObject_TypeCheck(value, node_base);
}

PyObject* visit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    PyObject* node = single_argument("visit", "node", args, nargsf, kwnames);
    return node != nullptr ? visit_node(self, node) : nullptr;
}

PyObject* generic_visit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    PyObject* node = single_argument("generic_visit", "node", args, nargsf, kwnames);
    return node != nullptr ? walk_node_children(self, node) : nullptr;
}

// The one C function behind the base handlers. It looks generic_visit up on the receiver, so a
// subclass's override also governs nodes that reach a base handler.
PyObject* handler_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
    PyObject* node = single_argument("visit_<node class>", "node", args, nargsf, kwnames);
    if (node == nullptr) return nullptr;
    FoundMethod generic;
    if (find_generic_visit(self, generic) < 0) return nullptr;
    return walk_through(generic, self, node);
}

HandlerTable& visitor_methods() {
    // Static because the type's method descriptors keep pointing into the table after the type is
    // created.
    static HandlerTable methods =
        make_handler_table({"visit", as_c_function(visit_method), kFastCall,
                            "visit($self, /, node)\n--\n\nHands the node to its handler."},
                           {"generic_visit", as_c_function(generic_visit_method), kFastCall,
                            "generic_visit($self, /, node)\n--\n\nVisits the node's children."},
                           handler_method, "Walks the node's children through generic_visit.");
    return methods;
}

}  // namespace

PyObject* visit_node(PyObject* visitor, PyObject* node) {
    // On failure RecursionError is already set and the depth was not raised, so
    // Py_LeaveRecursiveCall must not run on this path.
    if (Py_EnterRecursiveCall(" while visiting a syntax tree")) return nullptr;
    PyObject* result = dispatch(visitor, node);
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* walk_node_children(PyObject* visitor, PyObject* node) {
    static PyTypeObject* const node_base = ast_types().ast;  // is_ast_node; kept for the process
    const PassedOver passed_over = pruned_descent(visitor);
    // False only when a handler raised; non-nodes and passed-over children count as done. The node
    // test comes first, so passed_over is given nodes only.
    auto visited = [&](PyObject* child) {
        return !is_node(child, node_base) || (passed_over != nullptr && passed_over(child)) ||
               visit_child(visitor, child);
    };
    ChildFields children(node);
    PyObject* fields = children.fields();  // Borrowed reference, held by the reader
    if (fields == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* found = nullptr;
        int present = children.read(i, &found);
        if (present < 0) return nullptr;
        // A field the node lacks is skipped, not an error.
        if (present == 0) continue;
        // Holds the value during the visits, since a handler may replace the field on the node.
        OwnedRef value(found);
        if (PyList_Check(found)) {
            // The length is read again at each step: handlers may append to the list.
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(found); ++j) {
                // Held because a handler may take the item out of the list. Removal shifts the
                // rest: if the visit of item 1 of three removes it, the old item 2 moves to index
                // 1 and the loop ends at j = 2 without visiting it.
                OwnedRef item = OwnedRef::borrow(PyList_GET_ITEM(found, j));
                if (!visited(item.get())) return nullptr;
            }
        } else if (!visited(found)) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyTypeObject* create_fast_node_visitor_type() {
    // The last two arguments pair generic_visit with walk_node_children, so that dispatch can run
    // the walk without a call through the interpreter.
    return create_walker_type(
        "tamberlox.fast.ast_tools.visitors.FastNodeVisitor",
        "FastNodeVisitor()\n--\n\n"
        "Walks a syntax tree: each node goes to the visitor's visit_<class name>, "
        "or to generic_visit, which visits the node's children.",
        visitor_methods().data(), generic_visit_method, walk_node_children);
}

}  // namespace tamberlox::fast
