// What the import, export and use collectors share: interned names, the classes they test
// nodes and members against, the visitor's fields, and the few calls they all make.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <initializer_list>
#include <vector>

#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/handler_methods.hpp"
#include "fast/ast_tools/visitors/visitors.hpp"
#include "fast/modules/source_processor/source_processor.hpp"
#include "fast/native_types/call_args.hpp"

namespace tamberlox::fast::source_processor::collectors {

using common::interned;

// The member kinds the collectors create and test for; imported on first use (the module model
// loads after this module) and held for the process. Null with an error set.
struct ModelKinds {
    py::object import_member;
    py::object star_import;
    py::object imported;
    py::object variable;
    py::object container;
    py::object function;
    py::object member;
};
const ModelKinds* model_kinds();

// The syntax-tree classes the collectors tell apart. Null with an error set.
struct NodeClasses {
    py::object name;
    py::object attribute;
    py::object subscript;
    py::object index;
    py::object list;
    py::object assign;
};
const NodeClasses* node_classes();

inline bool is_a(PyObject* object, const py::object& cls) {
    return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

// 1, 0, or -1 with an error set: member classes are tested as the interpreter would.
inline int is_instance(PyObject* object, const py::object& cls) {
    return PyObject_IsInstance(object, cls.ptr());
}

// The visitor's model and registry (borrowed), or null with AttributeError set.
PyObject* root_of(PyObject* visitor);
PyObject* info_of(PyObject* visitor);

// An attribute that must be a list or a str (new reference), or null with TypeError set:
// "<what> must be a list" (or "a str").
PyObject* list_attribute(PyObject* node, PyObject* name, const char* what);
PyObject* text_attribute(PyObject* node, PyObject* name, const char* what);

// container.add(member); 0, or -1 with an error set.
int add_member(PyObject* container, PyObject* member);

// A trace of the one key made from `value` (new reference).
PyObject* one_key_trace(PyObject* value);

// container.find(MemberTrace([MemberKey(name)])): the member under the name, or None (new
// reference).
PyObject* member_named(PyObject* container, PyObject* name);

// A trace of the keys of `trace` from `first` on, or from `first` up to `end` (new reference).
PyObject* trace_from(PyObject* trace, Py_ssize_t first);
PyObject* trace_from_to(PyObject* trace, Py_ssize_t first, Py_ssize_t end);

// `model.usages[trace].add(node)`: usages is a default dictionary of sets. 0 or -1.
int add_usage(PyObject* root, PyObject* trace, PyObject* node);

// A raw method taking the node, running `Operation` (which dispatch also runs in place).
template <NodeOperation Operation>
PyObject* node_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    common::assert_gil_held();
    PyObject* node = single_argument("handler", "node", args, nargsf, kwnames);
    return node != nullptr ? Operation(self, node) : nullptr;
}

// Does nothing: returning from a handler without walking stops the descent into its node.
PyObject* skip_node(PyObject* self, PyObject* node);

// The handlers of nodes below which nothing that a collector looks for can stand: a name or a
// constant, whose fields hold no expression, an expression context, an operator, and the
// statements that hold no node.
inline constexpr std::array kLeafNodeHandlers = {
    "visit_Name", "visit_Constant",
    // expression contexts
    "visit_Load", "visit_Store", "visit_Del",
    // operators
    "visit_And", "visit_Or", "visit_Add", "visit_BitAnd", "visit_BitOr", "visit_BitXor",
    "visit_Div", "visit_FloorDiv", "visit_LShift", "visit_Mod", "visit_Mult", "visit_MatMult",
    "visit_Pow", "visit_RShift", "visit_Sub", "visit_Invert", "visit_Not", "visit_UAdd",
    "visit_USub", "visit_Eq", "visit_Gt", "visit_GtE", "visit_In", "visit_Is", "visit_IsNot",
    "visit_Lt", "visit_LtE", "visit_NotEq", "visit_NotIn",
    // statements without nodes
    "visit_Global", "visit_Nonlocal", "visit_Pass", "visit_Break", "visit_Continue"};

// A collector's method table: its own methods, then a handler doing nothing for each of
// `skipped` that it does not define itself, and the end marker. Made once, held for the class.
std::vector<PyMethodDef> method_table(std::initializer_list<PyMethodDef> own,
                                      const std::vector<const char*>& skipped,
                                      const char* skip_doc);

// The three collector classes on the visitor base (new references).
PyTypeObject* create_import_collector_type(PyTypeObject* base);
PyTypeObject* create_export_collector_type(PyTypeObject* base);
PyTypeObject* create_use_collector_type(PyTypeObject* base);

}  // namespace tamberlox::fast::source_processor::collectors
