// DependencyCollectorBase: the reach of every collection. A plain def and an import hold no use
// of a member that a change must follow, and an annotation is never code that runs again.
#include "common/pyref.hpp"
#include "fast/ast_tools/dependency_collectors.hpp"
#include "fast/ast_tools/fast_node_visitor.hpp"
#include "fast/ast_tools/handler_methods.hpp"
#include "fast/ast_tools/node_dispatch.hpp"
#include "fast/native/ast_types.hpp"
#include "fast/native/call_args.hpp"
#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast {

using common::OwnedRef;

namespace {

// Callers keep the result in function-local statics, so each name is made once and its reference
// is never given back. Failure ends the process, which is why no caller checks for null.
PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) Py_FatalError("tamberlox_fast_native: cannot create a method name");
    return name;
}

// Returning None without calling walk_node_children is what ends the descent: nothing below the
// node reaches a handler.
PyObject* skip_node(PyObject*, PyObject*) {
    Py_RETURN_NONE;
}

// The node goes into a set, so one added twice is kept once. record_dependency ends here too,
// unless a subclass overrides the method.
PyObject* add_dependency(PyObject* self, PyObject* node) {
    if (!is_ast_node(node)) return raise_expected_type("node", "an ast.AST", node);
    PyObject* dependencies = collector_dependencies(self);  // Borrowed reference
    if (dependencies == nullptr || PySet_Add(dependencies, node) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The value and the target are walked below themselves, through the base walk: the annotation
// never, and the value and target nodes are not handed to their handlers.
PyObject* walk_annotated_assignment(PyObject* self, PyObject* node) {
    static PyObject* value_name = interned("value");
    static PyObject* target_name = interned("target");
    for (PyObject* name : {value_name, target_name}) {
        OwnedRef part(PyObject_GetAttr(node, name));
        if (!part) return nullptr;
        // A bare `x: int` has None as its value, and that part is skipped. The truth test may
        // itself raise, hence the separate error case.
        int present = PyObject_IsTrue(part.get());
        if (present < 0) return nullptr;
        if (present == 0) continue;
        // For `x: int = f(y)` the Call itself reaches no handler, but its children f and y do.
        OwnedRef walked(walk_node_children(self, part.get()));
        if (!walked) return nullptr;
    }
    Py_RETURN_NONE;
}

template <NodeOperation Operation>
PyObject* node_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // Each Operation yields its own function, whose address is what register_node_operation ties
    // to the operation.
    PyObject* node = single_argument("handler", "node", args, nargsf, kwnames);
    return node != nullptr ? Operation(self, node) : nullptr;
}

PyMethodDef base_methods[] = {
    {"visit_FunctionDef", as_c_function(node_method<skip_node>), kFastCall,
     "Walks nothing below a plain function definition."},
    {"add_dependency", as_c_function(node_method<add_dependency>), kFastCall,
     "add_dependency($self, /, node)\n--\n\nAdds the node to dependencies."},
    {"visit_ImportFrom", as_c_function(node_method<skip_node>), kFastCall,
     "Walks nothing below an import."},
    {"visit_Import", as_c_function(node_method<skip_node>), kFastCall,
     "Walks nothing below an import."},
    {"visit_AnnAssign", as_c_function(node_method<walk_annotated_assignment>), kFastCall,
     "Walks below the value and the target, never the annotation."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Goes through the receiver's add_dependency rather than straight to the set, so a subclass's
// override sees the node. The method's return value is dropped; only failure is passed on, as -1.
int record_dependency(PyObject* self, PyObject* node) {
    static PyObject* name = interned("add_dependency");
    FoundMethod found;
    int present = find_method(self, name, found);
    if (present <= 0) {
        // find_method clears the AttributeError when it answers 0, so one is raised here; on -1
        // the error is already set.
        if (present == 0) {
            PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'add_dependency'",
                         _PyType_Name(Py_TYPE(self)));
        }
        return -1;
    }
    OwnedRef done(run_found(found, self, node));
    return done ? 0 : -1;
}

PyTypeObject* create_dependency_collector_base_type(PyTypeObject* visitor_type) {
    PyTypeObject* type = create_collector_type(
        visitor_type, CollectorLayout::kBase,
        "tamberlox.fast.ast_tools.visitors.DependencyCollectorBase",
        "DependencyCollectorBase(member)\n--\n\n"
        "Walks a tree for the uses of one member, gathered in dependencies; plain function "
        "definitions, imports and annotations are not walked.",
        base_methods);
    if (type == nullptr) return nullptr;
    // One registration serves visit_FunctionDef, visit_ImportFrom and visit_Import, since their
    // table entries share this function. The pairs given here must match the table, because
    // dispatch runs the operation in place of the method.
    register_node_operation(node_method<skip_node>, skip_node);
    register_node_operation(node_method<add_dependency>, add_dependency);
    register_node_operation(node_method<walk_annotated_assignment>, walk_annotated_assignment);
    return type;
}

}  // namespace tamberlox::fast
