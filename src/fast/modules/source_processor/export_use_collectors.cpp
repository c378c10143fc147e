// ExportCollector and UseCollector: what a star import of the file brings in (narrowed by a
// module-level `__all__` list), and where the file reaches into members of other tracked modules
// through attribute chains and subscripts of imported names.
#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "fast/ast_tools/visitors/visitors.hpp"
#include "fast/modules/member_keys/member_keys.hpp"
#include "fast/modules/source_processor/collector_support.hpp"
#include "fast/modules/source_processor/use_resolution.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast::source_processor::collectors {

using common::OwnedRef;

namespace {

// --- ExportCollector -------------------------------------------------------------------------

// The name an `__all__` element gives (new reference), None for an element that is not a
// constant.
PyObject* listed_name(PyObject* element) {
    PyObject* quote = interned<"\"">().ptr();
    PyObject* strip_name = interned<"strip">().ptr();
    PyObject* is_constant_node = nullptr;
    PyObject* literal_value = nullptr;
    // cached_import reports failure as a C++ exception, while the callers of this function test
    // for null. restore() makes the exception the pending Python error again, so a failed import
    // takes the same exit as a failed call.
    try {
        is_constant_node =
            common::cached_import<"tamberlox.keldro.utils.ast_utils", "is_constant_node">().ptr();
        literal_value =
            common::cached_import<"tamberlox.keldro.utils.ast_utils", "literal_value">().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
    OwnedRef constant(PyObject_CallOneArg(is_constant_node, element));
    if (!constant) return nullptr;
    int is_constant = PyObject_IsTrue(constant.get());
    if (is_constant < 0) return nullptr;
    // None and null mean different things to listed_members: None skips this element and goes on,
    // null ends the visit with the pending error.
    if (is_constant == 0) Py_RETURN_NONE;
    OwnedRef literal(PyObject_CallOneArg(literal_value, element));
    if (!literal) return nullptr;
    // A constant of another type is an error, not an element to skip: for `__all__ = ["run", 1]`,
    // a literal_value result that is no str raises here instead of quietly shortening the exports.
    if (!PyUnicode_Check(literal.get())) {
        return raise_expected_type("an __all__ entry", "a str", literal.get());
    }
    // Double quotes are removed from both ends, so the text `"run"`, quotes included, becomes
    // `run`, and a text without them comes back unchanged. The lookup by name in listed_members
    // needs the bare form.
    return PyObject_CallMethodOneArg(literal.get(), strip_name, quote);
}

// The members that the list display names, by the model's find.
PyObject* listed_members(PyObject* root, PyObject* display) {
    PyObject* elements_name = interned<"elts">().ptr();
    OwnedRef elements(list_attribute(display, elements_name, "a list's elements"));
    if (!elements) return nullptr;
    // As a set, a name listed twice adds its member once, and the order of the list is lost.
    OwnedRef members(PySet_New(nullptr));
    if (!members) return nullptr;
    // The size is read again on each pass and the element is held by a reference of its own,
    // because the calls in the body run Python code that could change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements.get()); ++i) {
        OwnedRef element = OwnedRef::borrow(PyList_GET_ITEM(elements.get(), i));
        OwnedRef name(listed_name(element.get()));
        if (!name) return nullptr;
        if (name.get() == Py_None) continue;
        OwnedRef member(member_named(root, name.get()));
        if (!member) return nullptr;
        // A name the model has no member for is dropped without an error: `["run", "gone"]` with
        // only `run` defined gives a set of one. The model's members must therefore be in place
        // before this lookup.
        if (member.get() != Py_None && PySet_Add(members.get(), member.get()) < 0) return nullptr;
    }
    return members.release();
}

// True for `__all__ = [...]`: one target, the plain name, a list display.
int assigns_all_list(PyObject* node, PyObject** display) {
    PyObject* targets_name = interned<"targets">().ptr();
    PyObject* value_name = interned<"value">().ptr();
    PyObject* id_name = interned<"id">().ptr();
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return -1;
    OwnedRef targets(list_attribute(node, targets_name, "an assignment's targets"));
    if (!targets) return -1;
    // A chained `__all__ = names = [...]` has two targets and is answered with 0, which leaves the
    // exports as they are.
    if (PyList_GET_SIZE(targets.get()) != 1) return 0;
    OwnedRef target = OwnedRef::borrow(PyList_GET_ITEM(targets.get(), 0));
    OwnedRef value(PyObject_GetAttr(node, value_name));
    if (!value) return -1;
    // The value must be a list display: a tuple, a call or a sum such as `base + ["run"]` gives 0
    // as well. Checking the target's class first also ensures that `id` is read from a name node
    // alone.
    if (!is_a(target.get(), nodes->name) || !is_a(value.get(), nodes->list)) return 0;
    OwnedRef identifier(PyObject_GetAttr(target.get(), id_name));
    if (!identifier) return -1;
    if (!PyUnicode_Check(identifier.get()) ||
        PyUnicode_CompareWithASCIIString(identifier.get(), "__all__") != 0) {
        return 0;
    }
    *display = value.release();
    // Only on this path is `*display` written, and the caller then owns the reference. With 0 or
    // -1 it keeps the value the caller gave it.
    return 1;
}

// Works in two phases: all listed names are resolved into a separate set first, and only then is
// the model's own set emptied and refilled. An entry that raises thus leaves the exports as they
// were. A second `__all__` list in the same module replaces the result of the first instead of
// adding to it.
PyObject* export_visit_assign(PyObject* self, PyObject* node) {
    PyObject* declares_all_name = interned<"declares_all">().ptr();
    PyObject* exports_name = interned<"exports">().ptr();
    PyObject* root = root_of(self);  // Borrowed reference
    if (root == nullptr) return nullptr;
    PyObject* found = nullptr;
    int listed = assigns_all_list(node, &found);
    if (listed <= 0) return listed < 0 ? nullptr : Py_NewRef(Py_None);
    OwnedRef display(found);
    // Set before any name is resolved and whatever the list holds, so `__all__ = []` counts as a
    // declaration too and ends with empty exports.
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
    OwnedRef done(
        PyObject_CallMethodOneArg(exports.get(), interned<"update">().ptr(), members.get()));
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

// Only the assignments of the module body: nested statements never declare the exports.
PyObject* export_visit_module(PyObject* self, PyObject* node) {
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return nullptr;
    OwnedRef body(list_attribute(node, interned<"body">().ptr(), "a module body"));
    if (!body) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
        OwnedRef statement = OwnedRef::borrow(PyList_GET_ITEM(body.get(), i));
        // Direct children of the module only: an `__all__` assigned inside an `if` or `try` block
        // sits in that statement's own body and is passed over here.
        if (!is_a(statement.get(), nodes->assign)) continue;
        // Looked up on self by name, so a visit_Assign overridden in a subclass is the one that
        // runs. The result matters only as a sign of failure.
        OwnedRef result(
            PyObject_CallMethodOneArg(self, interned<"visit_Assign">().ptr(), statement.get()));
        if (!result) return nullptr;
    }
    Py_RETURN_NONE;
}

// --- UseCollector ------------------------------------------------------------------------------

// One walk over the tree, remembering what its names resolve to.
PyObject* use_visit(PyObject* self, PyObject* node) {
    // Must stay a named local: it has to last until visit_node has returned, and its destructor
    // ends the scope on failure as well as on success.
    UseWalkScope walk(self);
    return visit_node(self, node);
}

// The chain is resolved as a whole by member_used_by_chain, starting from its outermost attribute.
// This handler does not walk the children itself, so for `mod.a.b` it files one usage, under the
// trace of the member that was found.
PyObject* use_visit_attribute(PyObject* self, PyObject* node) {
    PyObject* trace_name = interned<"trace">().ptr();
    PyObject* root = root_of(self);  // Borrowed reference
    if (root == nullptr) return nullptr;
    OwnedRef used(member_used_by_chain(self, node));
    // One exit for two outcomes: release() passes on null with its error pending, or None when the
    // chain reaches no member to record.
    if (!used || used.get() == Py_None) return used.release();
    OwnedRef used_trace(PyObject_GetAttr(used.get(), trace_name));
    if (!used_trace || add_usage(root, used_trace.get(), node) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The key an item of a dictionary display would have for the subscript (new reference).
PyObject* subscript_key(PyObject* node) {
    PyObject* slice_name = interned<"slice">().ptr();
    PyObject* value_name = interned<"value">().ptr();
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return nullptr;
    OwnedRef index(PyObject_GetAttr(node, slice_name));
    if (!index) return nullptr;
    // Some syntax trees wrap a plain subscript in an Index node. The key has to come from the
    // expression inside, or `table["k"]` would not match the key of the dictionary item `"k"`.
    if (is_a(index.get(), nodes->index)) {
        index = OwnedRef(PyObject_GetAttr(index.get(), value_name));
        if (!index) return nullptr;
    }
    return new_member_key(index.get());
}

PyObject* use_visit_subscript(PyObject* self, PyObject* node) {
    PyObject* value_name = interned<"value">().ptr();
    PyObject* id_name = interned<"id">().ptr();
    PyObject* original_trace_name = interned<"original_trace">().ptr();
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return nullptr;
    PyObject* root = root_of(self);  // Borrowed reference
    if (root == nullptr) return nullptr;
    OwnedRef value(PyObject_GetAttr(node, value_name));
    if (!value) return nullptr;
    // For a value that is no plain name, as in `mod.table["k"]`, the children are walked, which
    // lets visit_Attribute see `mod.table`.
    if (!is_a(value.get(), nodes->name)) return walk_node_children(self, node);
    OwnedRef identifier(PyObject_GetAttr(value.get(), id_name));
    if (!identifier) return nullptr;
    if (!PyUnicode_Check(identifier.get())) {
        return raise_expected_type("a name's id", "a str", identifier.get());
    }
    PyObject* found = nullptr;
    int moved = moved_member_named(self, identifier.get(), &found);
    // `found` holds a reference only when the answer is positive, so it is wrapped after this
    // check. Zero means the name gives nothing to record, a negative answer that an error is
    // pending.
    if (moved <= 0) return moved < 0 ? nullptr : Py_NewRef(Py_None);
    OwnedRef member(found);
    OwnedRef item_key(subscript_key(node));
    if (!item_key) return nullptr;
    // The original trace, not the member's own: an item belongs to the definition in the module
    // that declares it, while the member's own trace lies in the importing file.
    OwnedRef original(PyObject_GetAttr(member.get(), original_trace_name));
    if (!original) return nullptr;
    // The item's trace is computed, not looked up: for `settings["debug"]` with `settings`
    // imported from `conf`, it is the trace of `settings` in `conf` plus the key for `"debug"`.
    // Nothing here checks that such an item exists.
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

// Uses are attribute chains and subscripts: none is nested below a name, a constant, a context, an
// operator or an import statement, whose aliases hold names only.
PyMethodDef* use_methods() {
    // Built on the first call and kept for the life of the process, since the method objects
    // Python makes from a table go on pointing into its entries. A local vector would leave them
    // dangling.
    static std::vector<PyMethodDef> methods = [] {
        std::vector<const char*> skipped(kLeafNodeHandlers.begin(), kLeafNodeHandlers.end());
        skipped.insert(skipped.end(), {"visit_Import", "visit_ImportFrom"});
        return method_table(
            {
                {"visit", as_c_function(node_method<use_visit>), kFastCall,
                 "visit($self, /, node)\n--\n\nHands the node to its handler."},
                {"visit_Attribute", as_c_function(node_method<use_visit_attribute>), kFastCall,
                 "visit_Attribute($self, /, node)\n--\n\n"
                 "Records the use of another tracked module's member that the attribute chain "
                 "reaches."},
                {"visit_Subscript", as_c_function(node_method<use_visit_subscript>), kFastCall,
                 "visit_Subscript($self, /, node)\n--\n\n"
                 "Records the use of an item of an imported name by its key."},
            },
            skipped, "Does nothing: no use is nested below this node.");
    }();
    return methods.data();
}

}  // namespace

// Returns null with the error set when the type cannot be created. export_methods has static
// storage, so its entries outlive the type that refers to them.
PyTypeObject* create_export_collector_type(PyTypeObject* base) {
    PyTypeObject* type = create_source_visitor_type(
        base, "tamberlox.fast.modules.source_processor.ExportCollector",
        "ExportCollector(root, info, node_directives)\n--\n\n"
        "Narrows a model's exports to the names of a module-level __all__ list.",
        export_methods);
    return type;
}

// Unlike the export collector's table, this one also replaces `visit`, so a walk has to be entered
// through that method to run inside a UseWalkScope.
PyTypeObject* create_use_collector_type(PyTypeObject* base) {
    PyTypeObject* type =
        create_source_visitor_type(base, "tamberlox.fast.modules.source_processor.UseCollector",
                                   "UseCollector(root, info, node_directives)\n--\n\n"
                                   "Records where one file uses members of other tracked modules.",
                                   use_methods());
    if (type == nullptr) return nullptr;
    return type;
}

}  // namespace tamberlox::fast::source_processor::collectors
