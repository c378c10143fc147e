// DependencyCollectorBase: the reach of every collection. A plain def and an import hold no use
// of a member that a change must follow, and an annotation is never code that runs again.
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/dependency_collectors.hpp"
#include "fast/ast_tools/visitors/handler_methods.hpp"
#include "fast/ast_tools/visitors/visitors.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast {

using common::interned;
using common::OwnedRef;

namespace {

PyObject* skip_node(PyObject*, PyObject*) {
    Py_RETURN_NONE;
}

PyObject* add_dependency(PyObject* self, PyObject* node) {
    if (!is_ast_node(node)) return raise_expected_type("node", "an ast.AST", node);
    PyObject* dependencies = collector_dependencies(self);  // Borrowed reference
    if (dependencies == nullptr || PySet_Add(dependencies, node) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The value and the target are walked below themselves, through the base walk: the annotation
// never, and the value and target nodes are not handed to their handlers.
PyObject* walk_annotated_assignment(PyObject* self, PyObject* node) {
    for (PyObject* name : {interned<"value">().ptr(), interned<"target">().ptr()}) {
        OwnedRef part(PyObject_GetAttr(node, name));
        if (!part) return nullptr;
        int present = PyObject_IsTrue(part.get());
        if (present < 0) return nullptr;
        if (present == 0) continue;
        OwnedRef walked(walk_node_children(self, part.get()));
        if (!walked) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef base_methods[] = {
    {"visit_FunctionDef", as_c_function(node_handler<skip_node>), kFastCall,
     "Walks nothing below a plain function definition."},
    {"add_dependency", as_c_function(node_handler<add_dependency>), kFastCall,
     "add_dependency($self, /, node)\n--\n\nAdds the node to dependencies."},
    {"visit_ImportFrom", as_c_function(node_handler<skip_node>), kFastCall,
     "Walks nothing below an import."},
    {"visit_Import", as_c_function(node_handler<skip_node>), kFastCall,
     "Walks nothing below an import."},
    {"visit_AnnAssign", as_c_function(node_handler<walk_annotated_assignment>), kFastCall,
     "Walks below the value and the target, never the annotation."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int record_dependency(PyObject* self, PyObject* node) {
    OwnedRef done(PyObject_CallMethodOneArg(self, interned<"add_dependency">().ptr(), node));
    return done ? 0 : -1;
}

PyTypeObject* create_dependency_collector_base_type(PyTypeObject* visitor_type) {
    return create_collector_type(
        visitor_type, CollectorLayout::kBase,
        "tamberlox.fast.ast_tools.visitors.DependencyCollectorBase",
        "DependencyCollectorBase(member)\n--\n\n"
        "Walks a tree for the uses of one member, gathered in dependencies; plain function "
        "definitions, imports and annotations are not walked.",
        base_methods);
}

}  // namespace tamberlox::fast
