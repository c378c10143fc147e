// DependencyCollector: the uses of a member's bare name, each Name node whose identifier is the
// member's own name, whatever its context.
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/dependency_collectors.hpp"
#include "fast/ast_tools/visitors/handler_methods.hpp"
#include "fast/ast_tools/visitors/visitors.hpp"
#include "fast/modules/member_keys/member_keys.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast {

using common::interned;
using common::OwnedRef;

namespace {

// The statements of a class body go below themselves through the base walk, so the body has no
// annotated-assignment or import handler of the base; methods are left out.
PyObject* walk_class_body(PyObject* self, PyObject* node) {
    OwnedRef body(PyObject_GetAttr(node, interned<"body">().ptr()));
    if (!body) return nullptr;
    if (!PyList_Check(body.get())) return raise_expected_type("a class body", "a list", body.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
        OwnedRef statement = OwnedRef::borrow(PyList_GET_ITEM(body.get(), i));
        if (PyObject_TypeCheck(statement.get(), ast_types().function_def)) continue;
        OwnedRef walked(walk_node_children(self, statement.get()));
        if (!walked) return nullptr;
    }
    Py_RETURN_NONE;
}

// 1 when the name node names the collector's member, 0 when not, -1 with an error set.
int names_member(PyObject* self, PyObject* node) {
    OwnedRef identifier(PyObject_GetAttr(node, interned<"id">().ptr()));
    if (!identifier) return -1;
    if (!PyUnicode_Check(identifier.get())) {
        raise_expected_type("a name's id", "a str", identifier.get());
        return -1;
    }
    PyObject* member = collector_member(self);  // Borrowed reference
    if (member == nullptr) return -1;
    OwnedRef key(PyObject_GetAttr(member, interned<"key">().ptr()));
    if (!key) return -1;
    if (!is_member_key(key.get())) {
        raise_expected_type("a member's key", "a MemberKey", key.get());
        return -1;
    }
    // A key made from a node has a structure for its name, which no identifier equals.
    OwnedRef name(PyObject_GetAttr(key.get(), interned<"name">().ptr()));
    if (!name) return -1;
    return PyObject_RichCompareBool(identifier.get(), name.get(), Py_EQ);
}

PyObject* record_name(PyObject* self, PyObject* node) {
    int named = names_member(self, node);
    if (named < 0) return nullptr;
    if (named > 0 && record_dependency(self, node) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef collector_methods[] = {
    {"visit_ClassDef", as_c_function(node_handler<walk_class_body>), kFastCall,
     "Walks the class body below each statement, its methods left out; not the bases, "
     "keywords or decorators."},
    {"visit_Name", as_c_function(node_handler<record_name>), kFastCall,
     "Records the name when it is the member's own."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* create_dependency_collector_type(PyTypeObject* base_type) {
    return create_collector_type(
        base_type, CollectorLayout::kBase, "tamberlox.fast.ast_tools.visitors.DependencyCollector",
        "DependencyCollector(member)\n--\n\n"
        "Collects the Name nodes whose identifier is the member's own name.",
        collector_methods);
}

}  // namespace tamberlox::fast
