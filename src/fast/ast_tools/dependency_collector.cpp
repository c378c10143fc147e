// DependencyCollector: the uses of a member's bare name, each Name node whose identifier is the
// member's own name, whatever its context.
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include "common/pyref.hpp"
#include "fast/ast_tools/dependency_collectors.hpp"
#include "fast/ast_tools/fast_node_visitor.hpp"
#include "fast/ast_tools/handler_methods.hpp"
#include "fast/ast_tools/node_dispatch.hpp"
#include "fast/modules/member_keys.hpp"
#include "fast/native/call_args.hpp"
#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast {

namespace py = pybind11;
using common::OwnedRef;

namespace {

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) Py_FatalError("tamberlox_fast_native: cannot create a method name");
    return name;
}

PyTypeObject* function_def_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyTypeObject*> store;
    try {
        return store
            .call_once_and_store_result([] {
                // Kept for the life of the process, like the other syntax-tree classes.
                py::object found = py::module_::import("ast").attr("FunctionDef");
                return reinterpret_cast<PyTypeObject*>(found.release().ptr());
            })
            .get_stored();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

// The statements of a class body go below themselves through the base walk, so the body has no
// annotated-assignment or import handler of the base; methods are left out.
PyObject* walk_class_body(PyObject* self, PyObject* node) {
    static PyObject* body_name = interned("body");
    PyTypeObject* function_def = function_def_class();
    if (function_def == nullptr) return nullptr;
    OwnedRef body(PyObject_GetAttr(node, body_name));
    if (!body) return nullptr;
    if (!PyList_Check(body.get())) return raise_expected_type("a class body", "a list", body.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
        OwnedRef statement = OwnedRef::borrow(PyList_GET_ITEM(body.get(), i));
        if (PyObject_TypeCheck(statement.get(), function_def)) continue;
        OwnedRef walked(walk_node_children(self, statement.get()));
        if (!walked) return nullptr;
    }
    Py_RETURN_NONE;
}

// 1 when the name node names the collector's member, 0 when not, -1 with an error set.
int names_member(PyObject* self, PyObject* node) {
    static PyObject* id_name = interned("id");
    static PyObject* key_name = interned("key");
    OwnedRef identifier(PyObject_GetAttr(node, id_name));
    if (!identifier) return -1;
    if (!PyUnicode_Check(identifier.get())) {
        raise_expected_type("a name's id", "a str", identifier.get());
        return -1;
    }
    PyObject* member = collector_member(self);  // Borrowed reference
    if (member == nullptr) return -1;
    OwnedRef key(PyObject_GetAttr(member, key_name));
    if (!key) return -1;
    if (!is_member_key(key.get())) {
        raise_expected_type("a member's key", "a MemberKey", key.get());
        return -1;
    }
    PyObject* name = reinterpret_cast<MemberKeyObject*>(key.get())->name;  // Borrowed reference
    if (name == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "'MemberKey' object has no attribute 'name'");
        return -1;
    }
    // A key made from a node has a structure for its name, which no identifier equals.
    if (!PyUnicode_Check(name)) return 0;
    return PyUnicode_Compare(identifier.get(), name) == 0 ? 1 : 0;
}

PyObject* record_name(PyObject* self, PyObject* node) {
    int named = names_member(self, node);
    if (named < 0) return nullptr;
    if (named > 0 && record_dependency(self, node) < 0) return nullptr;
    Py_RETURN_NONE;
}

template <NodeOperation Operation>
PyObject* node_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* node = single_argument("handler", "node", args, nargsf, kwnames);
    return node != nullptr ? Operation(self, node) : nullptr;
}

PyMethodDef collector_methods[] = {
    {"visit_ClassDef", as_c_function(node_method<walk_class_body>), kFastCall,
     "Walks the class body below each statement, its methods left out; not the bases, "
     "keywords or decorators."},
    {"visit_Name", as_c_function(node_method<record_name>), kFastCall,
     "Records the name when it is the member's own."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* create_dependency_collector_type(PyTypeObject* base_type) {
    PyTypeObject* type = create_collector_type(
        base_type, CollectorLayout::kBase, "tamberlox.fast.ast_tools.visitors.DependencyCollector",
        "DependencyCollector(member)\n--\n\n"
        "Collects the Name nodes whose identifier is the member's own name.",
        collector_methods);
    if (type == nullptr) return nullptr;
    register_node_operation(node_method<walk_class_body>, walk_class_body);
    register_node_operation(node_method<record_name>, record_name);
    return type;
}

}  // namespace tamberlox::fast
