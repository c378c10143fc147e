// ExportCollector and UseCollector: what a star import of the file brings in (narrowed by a
// module-level `__all__` list), and where the file reaches into members of other tracked modules
// through attribute chains and subscripts of imported names.
#include <pybind11/gil_safe_call_once.h>

#include <cstring>

#include "fast/ast_tools/fast_node_visitor.hpp"
#include "fast/modules/collector_support.hpp"
#include "fast/modules/member_keys.hpp"
#include "fast/modules/node_reads.hpp"
#include "fast/modules/stock_member_methods.hpp"
#include "fast/modules/use_resolution.hpp"
#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast::source_processor::collectors {

using common::OwnedRef;

namespace {

constexpr const char* kAstUtilsModule = "tamberlox.keldro.utils.ast_utils";

// How the core's syntax-tree utilities read a constant, shared so that both libraries agree.
// `stock` is set when both are still the core's compiled functions (not replaced before first
// use), whose answers for a constant of the parser's own class holding a str are known here.
struct ConstantReaders {
    py::object is_constant_node;
    py::object literal_value;
    PyTypeObject* parser_constant = nullptr;  // _ast.Constant, kept by the ast module
    bool stock = false;
};

bool is_compiled_function(const py::object& function, const char* name) {
    if (!PyCFunction_Check(function.ptr())) return false;
    const char* own = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml->ml_name;
    return own != nullptr && std::strcmp(own, name) == 0;
}

const ConstantReaders* constant_readers() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ConstantReaders> store;
    try {
        return &store
                    .call_once_and_store_result([] {
                        py::module_ utils = py::module_::import(kAstUtilsModule);
                        ConstantReaders readers{utils.attr("is_constant_node"),
                                                utils.attr("literal_value")};
                        py::object constant = py::module_::import("_ast").attr("Constant");
                        readers.parser_constant = as_type(constant.ptr());
                        readers.stock =
                            PyType_Check(constant.ptr()) &&
                            is_compiled_function(readers.is_constant_node, "is_constant_node") &&
                            is_compiled_function(readers.literal_value, "literal_value");
                        return readers;
                    })
                    .get_stored();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

PyObject* one_key_trace(PyObject* value) {
    OwnedRef key(new_member_key(value));
    if (!key) return nullptr;
    OwnedRef keys(PyList_New(1));
    if (!keys) return nullptr;
    PyList_SET_ITEM(keys.get(), 0, key.release());
    return new_member_trace(member_trace_type(), keys.get());
}

// --- ExportCollector -------------------------------------------------------------------------

// `text` with the double quotes at either end stripped, as `text.strip('"')` gives it for an
// exact str (new reference).
PyObject* without_end_quotes(PyObject* text) {
    Py_ssize_t start = 0;
    Py_ssize_t end = PyUnicode_GET_LENGTH(text);
    while (start < end && PyUnicode_READ_CHAR(text, start) == '"') ++start;
    while (end > start && PyUnicode_READ_CHAR(text, end - 1) == '"') --end;
    return PyUnicode_Substring(text, start, end);
}

// What the core's readers answer for a constant of the parser's class holding an exact str: the
// str quoted, then stripped of quotes again. 1 with a new reference in *name, 0 for any other
// element (nothing read), -1 with an error set.
int listed_parser_text(const ConstantReaders& readers, PyObject* element, PyObject** name) {
    static PyObject* value_name = interned("value");
    if (!readers.stock || !Py_IS_TYPE(element, readers.parser_constant)) return 0;
    PyObject* value = nullptr;
    if (common::lookup_node_field(element, value_name, &value) <= 0) {
        // A constant without its value, or one that cannot be read: the readers raise for it.
        if (PyErr_Occurred()) PyErr_Clear();
        return 0;
    }
    OwnedRef held(value);
    if (!PyUnicode_CheckExact(value)) return 0;
    *name = without_end_quotes(value);
    return *name != nullptr ? 1 : -1;
}

// The name an `__all__` element gives (new reference), None for an element that is not a
// constant.
PyObject* listed_name(PyObject* element) {
    static PyObject* quote = interned("\"");
    static PyObject* strip_name = interned("strip");
    const ConstantReaders* readers = constant_readers();
    if (readers == nullptr) return nullptr;
    PyObject* text = nullptr;
    int known = listed_parser_text(*readers, element, &text);
    if (known != 0) return known > 0 ? text : nullptr;
    OwnedRef constant(PyObject_CallOneArg(readers->is_constant_node.ptr(), element));
    if (!constant) return nullptr;
    int is_constant = PyObject_IsTrue(constant.get());
    if (is_constant < 0) return nullptr;
    if (is_constant == 0) Py_RETURN_NONE;
    OwnedRef literal(PyObject_CallOneArg(readers->literal_value.ptr(), element));
    if (!literal) return nullptr;
    if (!PyUnicode_Check(literal.get())) {
        return raise_expected_type("an __all__ entry", "a str", literal.get());
    }
    return PyObject_CallMethodOneArg(literal.get(), strip_name, quote);
}

// root.find of the one-key trace of the name: the model's own find answered without building the
// trace.
PyObject* listed_member(PyObject* root, PyObject* name) {
    if (!finds_as_stock(root)) {
        static PyObject* find_name = interned("find");
        OwnedRef trace(one_key_trace(name));
        if (!trace) return nullptr;
        return PyObject_CallMethodOneArg(root, find_name, trace.get());
    }
    OwnedRef key(new_member_key(name));
    if (!key) return nullptr;
    PyObject* keys[] = {key.get()};
    return find_by_keys(root, keys, 1);
}

// The members that the list display names, by the model's find.
PyObject* listed_members(PyObject* root, PyObject* display) {
    static PyObject* elements_name = interned("elts");
    OwnedRef elements(list_field(display, elements_name, "a list's elements"));
    if (!elements) return nullptr;
    OwnedRef members(PySet_New(nullptr));
    if (!members) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements.get()); ++i) {
        OwnedRef element = OwnedRef::borrow(PyList_GET_ITEM(elements.get(), i));
        OwnedRef name(listed_name(element.get()));
        if (!name) return nullptr;
        if (name.get() == Py_None) continue;
        OwnedRef member(listed_member(root, name.get()));
        if (!member) return nullptr;
        if (member.get() != Py_None && PySet_Add(members.get(), member.get()) < 0) return nullptr;
    }
    return members.release();
}

// True for `__all__ = [...]`: one target, the plain name, a list display.
int assigns_all_list(PyObject* node, PyObject** display) {
    static PyObject* targets_name = interned("targets");
    static PyObject* value_name = interned("value");
    static PyObject* id_name = interned("id");
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return -1;
    OwnedRef targets(list_field(node, targets_name, "an assignment's targets"));
    if (!targets) return -1;
    if (PyList_GET_SIZE(targets.get()) != 1) return 0;
    OwnedRef target = OwnedRef::borrow(PyList_GET_ITEM(targets.get(), 0));
    OwnedRef value(node_field(node, value_name));
    if (!value) return -1;
    if (!is_a(target.get(), nodes->name) || !is_a(value.get(), nodes->list)) return 0;
    OwnedRef identifier(node_field(target.get(), id_name));
    if (!identifier) return -1;
    if (!PyUnicode_Check(identifier.get()) ||
        PyUnicode_CompareWithASCIIString(identifier.get(), "__all__") != 0) {
        return 0;
    }
    *display = value.release();
    return 1;
}

PyObject* export_visit_assign(PyObject* self, PyObject* node) {
    static PyObject* declares_all_name = interned("declares_all");
    static PyObject* exports_name = interned("exports");
    PyObject* root = root_of(self);  // Borrowed reference
    if (root == nullptr) return nullptr;
    PyObject* found = nullptr;
    int listed = assigns_all_list(node, &found);
    if (listed <= 0) return listed < 0 ? nullptr : Py_NewRef(Py_None);
    OwnedRef display(found);
    if (PyObject_SetAttr(root, declares_all_name, Py_True) < 0) return nullptr;
    OwnedRef members(listed_members(root, display.get()));
    if (!members) return nullptr;
    // Refilled in place: whoever holds the model's set sees the narrowed exports.
    OwnedRef exports(PyObject_GetAttr(root, exports_name));
    if (!exports) return nullptr;
    if (!PySet_Check(exports.get())) {
        return raise_expected_type("a model's exports", "a set", exports.get());
    }
    if (PySet_Clear(exports.get()) < 0) return nullptr;
    // `members` is this call's own set, which nothing else can change while it is walked: its
    // entries are read in the order an iterator gives them, without one.
    Py_ssize_t position = 0;
    PyObject* member = nullptr;  // Borrowed reference
    Py_hash_t hash = 0;
    while (_PySet_NextEntry(members.get(), &position, &member, &hash)) {
        OwnedRef held = OwnedRef::borrow(member);
        if (PySet_Add(exports.get(), member) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

// Only the assignments of the module body: nested statements never declare the exports.
PyObject* export_visit_module(PyObject* self, PyObject* node) {
    static PyObject* body_name = interned("body");
    static PyObject* visit_assign_name = interned("visit_Assign");
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return nullptr;
    OwnedRef body(list_field(node, body_name, "a module body"));
    if (!body) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
        OwnedRef statement = OwnedRef::borrow(PyList_GET_ITEM(body.get(), i));
        if (!is_a(statement.get(), nodes->assign)) continue;
        OwnedRef result(PyObject_CallMethodOneArg(self, visit_assign_name, statement.get()));
        if (!result) return nullptr;
    }
    Py_RETURN_NONE;
}

// --- UseCollector ------------------------------------------------------------------------------

// One walk over the tree, remembering what its names resolve to.
PyObject* use_visit(PyObject* self, PyObject* node) {
    UseWalkScope walk(self);
    return visit_node(self, node);
}

PyObject* use_visit_attribute(PyObject* self, PyObject* node) {
    static PyObject* trace_name = interned("trace");
    PyObject* root = root_of(self);  // Borrowed reference
    if (root == nullptr) return nullptr;
    OwnedRef used(member_used_by_chain(self, node));
    if (!used || used.get() == Py_None) return used.release();
    OwnedRef used_trace(PyObject_GetAttr(used.get(), trace_name));
    if (!used_trace || add_usage(root, used_trace.get(), node) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The key an item of a dictionary display would have for the subscript (new reference).
PyObject* subscript_key(PyObject* node) {
    static PyObject* slice_name = interned("slice");
    static PyObject* value_name = interned("value");
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return nullptr;
    OwnedRef index(node_field(node, slice_name));
    if (!index) return nullptr;
    if (is_a(index.get(), nodes->index)) {
        index = OwnedRef(PyObject_GetAttr(index.get(), value_name));
        if (!index) return nullptr;
    }
    return new_member_key(index.get());
}

PyObject* use_visit_subscript(PyObject* self, PyObject* node) {
    static PyObject* value_name = interned("value");
    static PyObject* id_name = interned("id");
    static PyObject* original_trace_name = interned("original_trace");
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return nullptr;
    PyObject* root = root_of(self);  // Borrowed reference
    if (root == nullptr) return nullptr;
    OwnedRef value(node_field(node, value_name));
    if (!value) return nullptr;
    if (!is_a(value.get(), nodes->name)) return walk_node_children(self, node);
    OwnedRef identifier(node_field(value.get(), id_name));
    if (!identifier) return nullptr;
    if (!PyUnicode_Check(identifier.get())) {
        return raise_expected_type("a name's id", "a str", identifier.get());
    }
    PyObject* found = nullptr;
    int moved = moved_member_named(self, identifier.get(), &found);
    if (moved <= 0) return moved < 0 ? nullptr : Py_NewRef(Py_None);
    OwnedRef member(found);
    OwnedRef item_key(subscript_key(node));
    if (!item_key) return nullptr;
    OwnedRef original(PyObject_GetAttr(member.get(), original_trace_name));
    if (!original) return nullptr;
    OwnedRef item_trace(PyNumber_Add(original.get(), item_key.get()));
    if (!item_trace || add_usage(root, item_trace.get(), node) < 0) return nullptr;
    Py_RETURN_NONE;
}

// --- The classes -------------------------------------------------------------------------------

PyMethodDef export_methods[] = {
    {"visit_Module", as_c_function(node_method<export_visit_module>), kFastCall,
     "visit_Module($self, /, node)\n--\n\nHands each assignment of the module body to "
     "visit_Assign."},
    {"generic_visit", as_c_function(node_method<skip_node>), kFastCall,
     "generic_visit($self, /, node)\n--\n\nDoes nothing: nested statements are not walked."},
    {"visit_Assign", as_c_function(node_method<export_visit_assign>), kFastCall,
     "visit_Assign($self, /, node)\n--\n\n"
     "A list assigned to __all__ narrows the exports to the members it names."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef use_methods[] = {
    {"visit", as_c_function(node_method<use_visit>), kFastCall,
     "visit($self, /, node)\n--\n\nHands the node to its handler."},
    {"visit_Attribute", as_c_function(node_method<use_visit_attribute>), kFastCall,
     "visit_Attribute($self, /, node)\n--\n\n"
     "Records the use of another tracked module's member that the attribute chain reaches."},
    {"visit_Subscript", as_c_function(node_method<use_visit_subscript>), kFastCall,
     "visit_Subscript($self, /, node)\n--\n\n"
     "Records the use of an item of an imported name by its key."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* create_export_collector_type(PyTypeObject* base) {
    PyTypeObject* type = create_source_visitor_type(
        base, "tamberlox.fast.modules.source_processor.ExportCollector",
        "ExportCollector(root, info, node_directives)\n--\n\n"
        "Narrows a model's exports to the names of a module-level __all__ list.",
        export_methods);
    return type;
}

PyTypeObject* create_use_collector_type(PyTypeObject* base) {
    PyTypeObject* type =
        create_source_visitor_type(base, "tamberlox.fast.modules.source_processor.UseCollector",
                                   "UseCollector(root, info, node_directives)\n--\n\n"
                                   "Records where one file uses members of other tracked modules.",
                                   use_methods);
    if (type == nullptr) return nullptr;
    set_use_collector_class(type);
    return type;
}

}  // namespace tamberlox::fast::source_processor::collectors
