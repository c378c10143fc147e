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

// What a list item's handler returned, added to the new contents of the list: nothing for None,
// the node itself, or the items of anything else, as list.extend takes them.
int add_result(PyObject* contents, PyObject* result) {
    if (result == Py_None) return 0;
    if (is_ast_node(result)) return PyList_Append(contents, result);
    OwnedRef items(PyObject_GetIter(result));
    if (!items) return -1;
    while (OwnedRef item{PyIter_Next(items.get())}) {
        if (PyList_Append(contents, item.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// The whole list is rewritten only after its last item, so every handler below sees its old
// contents and an interrupted walk leaves it as it was.
int transform_list(PyObject* self, PyObject* list) {
    OwnedRef contents(PyList_New(0));
    if (!contents) return -1;
    // The length is read again at each step: handlers may append to the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        OwnedRef item = OwnedRef::borrow(PyList_GET_ITEM(list, i));
        if (!is_ast_node(item.get())) {
            if (PyList_Append(contents.get(), item.get()) < 0) return -1;
            continue;
        }
        OwnedRef result(transform_node(self, item.get()));
        if (!result || add_result(contents.get(), result.get()) < 0) return -1;
    }
    // Through the list's own slice assignment, so a derived list class sees the change.
    if (PyList_CheckExact(list)) return PyList_SetSlice(list, 0, PY_SSIZE_T_MAX, contents.get());
    return PySequence_SetSlice(list, 0, PY_SSIZE_T_MAX, contents.get());
}

// A removed child is deleted from its field rather than set to None.
int transform_field(PyObject* self, PyObject* node, PyObject* field, PyObject* child) {
    OwnedRef result(transform_node(self, child));
    if (!result) return -1;
    if (result.get() == Py_None) return PyObject_DelAttr(node, field);
    return PyObject_SetAttr(node, field, result.get());
}

PyObject* visit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    assert_gil_held();
    PyObject* node = single_argument("visit", "node", args, nargsf, kwnames);
    return node != nullptr ? transform_node(self, node) : nullptr;
}

PyObject* generic_visit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    assert_gil_held();
    PyObject* node = single_argument("generic_visit", "node", args, nargsf, kwnames);
    return node != nullptr ? transform_node_children(self, node) : nullptr;
}

HandlerTable& transformer_methods() {
    static HandlerTable methods = make_handler_table(
        {"visit", as_c_function(visit_method), kFastCall,
         "visit($self, /, node)\n--\n\nHands the node to its handler; returns what takes "
         "its place."},
        {"generic_visit", as_c_function(generic_visit_method), kFastCall,
         "generic_visit($self, /, node)\n--\n\nRewrites the node's children from what visit "
         "returns for each; returns the node."},
        node_handler<call_generic_visit>,
        "Rewrites the node's children through generic_visit; returns its result.");
    return methods;
}

}  // namespace

PyObject* transform_node(PyObject* transformer, PyObject* node) {
    if (Py_EnterRecursiveCall(" while transforming a syntax tree")) return nullptr;
    PyObject* result = dispatch_to_handler(transformer, node);
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* transform_node_children(PyObject* transformer, PyObject* node) {
    OwnedRef fields(fields_of(node));
    if (!fields) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
        PyObject* field = PyTuple_GET_ITEM(fields.get(), i);  // Borrowed reference
        PyObject* found = nullptr;
        int present = field_value(node, field, &found);
        if (present < 0) return nullptr;
        if (present == 0) continue;
        OwnedRef value(found);
        int done = 0;
        if (PyList_Check(found)) {
            done = transform_list(transformer, found);
        } else if (is_ast_node(found)) {
            done = transform_field(transformer, node, field, found);
        }
        if (done < 0) return nullptr;
    }
    return Py_NewRef(node);
}

PyTypeObject* create_fast_node_transformer_type() {
    return create_walker_type(
        "tamberlox.fast.ast_tools.visitors.FastNodeTransformer",
        "FastNodeTransformer()\n--\n\n"
        "Rewrites a syntax tree: what the handler of a node returns takes the "
        "node's place in its parent (None removes it, a list of nodes puts "
        "several in its place).",
        transformer_methods().data());
}

}  // namespace tamberlox::fast
