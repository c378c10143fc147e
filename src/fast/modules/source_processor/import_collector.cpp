// ImportCollector: the import statements of the module level of one file become members of its
// model. A name imported from a tracked module represents the definition it names there: that
// module is processed first, and the new member takes over the definition's original trace and
// kind, so a reload can follow it back.
#include <utility>

#include "common/cached_import.hpp"
#include "fast/modules/member_keys/member_keys.hpp"
#include "fast/modules/source_processor/collector_support.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast::source_processor::collectors {

using common::OwnedRef;

namespace {

PyObject* deep_copy_function() {
    try {
        return common::cached_import<"copy", "deepcopy">().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

bool is_true(PyObject* value, bool* failed) {
    int truth = PyObject_IsTrue(value);
    *failed = truth < 0;
    return truth > 0;
}

// The alias's name (new reference), or null with TypeError set when it is no str.
PyObject* alias_name(PyObject* alias) {
    PyObject* name_name = interned<"name">().ptr();
    return text_attribute(alias, name_name, "an alias's name");
}

// The alias's asname when that is a non-empty string, else its name (new reference).
PyObject* local_name(PyObject* alias) {
    PyObject* asname_name = interned<"asname">().ptr();
    OwnedRef asname(PyObject_GetAttr(alias, asname_name));
    if (!asname) return nullptr;
    if (PyUnicode_Check(asname.get()) && PyUnicode_GET_LENGTH(asname.get()) > 0) {
        return asname.release();
    }
    return alias_name(alias);
}

// The text after the last "." (new reference).
PyObject* last_part(PyObject* dotted) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(dotted);
    Py_ssize_t dot = PyUnicode_FindChar(dotted, '.', 0, length, -1);
    if (dot == -2) return nullptr;
    return PyUnicode_Substring(dotted, dot + 1, length);
}

// A member of `kind` for `node` directly under the model, keyed by the text.
PyObject* member_under_root(PyObject* self, const py::object& kind, PyObject* node,
                            PyObject* key_text) {
    PyObject* root = root_of(self);  // Borrowed reference
    if (root == nullptr) return nullptr;
    OwnedRef key(new_member_key(key_text));
    if (!key) return nullptr;
    return create_keyed_member(self, kind.ptr(), node, root, key.get());
}

// definition.create(node, root, member_type=kind[, name=name]): a member that represents the
// definition of another module.
PyObject* member_for(PyObject* definition, PyObject* node, PyObject* root, const py::object& kind,
                     PyObject* name = nullptr) {
    OwnedRef keywords(name == nullptr ? PyTuple_Pack(1, interned<"member_type">().ptr())
                                      : PyTuple_Pack(2, interned<"member_type">().ptr(),
                                                     interned<"name">().ptr()));
    if (!keywords) return nullptr;
    PyObject* arguments[] = {definition, node, root, kind.ptr(), name};
    return PyObject_VectorcallMethod(interned<"create">().ptr(), arguments,
                                     3 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get());
}

PyObject* call_with(PyObject* receiver, PyObject* method, PyObject* argument) {
    return PyObject_CallMethodOneArg(receiver, method, argument);
}

// `model` is a model that the registry holds for a module that is tracked.
int fail_assertion(const char* what) {
    PyErr_SetString(PyExc_AssertionError, what);
    return -1;
}

// A variable imported from another module is used by the importing node: the reload of that
// variable must reach this file.
int record_variable_use(PyObject* root, PyObject* definition, PyObject* member, PyObject* user) {
    PyObject* original_type_name = interned<"original_type">().ptr();
    PyObject* original_trace_name = interned<"original_trace">().ptr();
    const ModelKinds* kinds = model_kinds();
    if (kinds == nullptr) return -1;
    OwnedRef original_type(PyObject_GetAttr(definition, original_type_name));
    if (!original_type) return -1;
    int variable = PyObject_IsSubclass(original_type.get(), kinds->variable.ptr());
    if (variable <= 0) return variable;
    OwnedRef trace(PyObject_GetAttr(member, original_trace_name));
    if (!trace) return -1;
    bool failed = false;
    if (!is_true(trace.get(), &failed)) {
        return failed ? -1 : fail_assertion("an imported variable has no original trace");
    }
    return add_usage(root, trace.get(), user);
}

// --- single_name_import --------------------------------------------------------------------

// What copy.deepcopy hands back as it is, by its exact class.
bool is_atom(PyObject* value) {
    return value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) ||
           PyBool_Check(value) || PyFloat_CheckExact(value) || PyBytes_CheckExact(value);
}

// A deep copy of a value of the statement's attributes: an atom stays itself, anything else
// goes through copy.deepcopy with the memo of the whole copy.
PyObject* copied_value(PyObject* value, PyObject* memo) {
    if (is_atom(value)) return Py_NewRef(value);
    PyObject* deep_copy = deep_copy_function();
    if (deep_copy == nullptr) return nullptr;
    PyObject* arguments[] = {value, memo};
    return PyObject_Vectorcall(deep_copy, arguments, 2, nullptr);
}

// The memo copy.deepcopy keeps for the statement: the statement maps to its copy, and the
// names list to the list of matching aliases, which is not copied.
PyObject* copy_memo(PyObject* node, PyObject* copy, PyObject* names, PyObject* matching) {
    OwnedRef memo(PyDict_New());
    if (!memo) return nullptr;
    for (auto [original, replacement] : {std::pair{node, copy}, std::pair{names, matching}}) {
        OwnedRef id(PyLong_FromVoidPtr(original));
        if (!id || PyDict_SetItem(memo.get(), id.get(), replacement) < 0) return nullptr;
    }
    return memo.release();
}

// A syntax node copies as the ast classes copy themselves: its class called without arguments,
// given a deep copy of the node's attribute dict. The names list is not copied but replaced by
// `matching`, so the copy shares its aliases with the statement and nothing else.
PyObject* copy_with_names(PyObject* node, PyObject* names, PyObject* matching) {
    PyObject* dict_name = interned<"__dict__">().ptr();
    OwnedRef copy(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(node))));
    if (!copy) return nullptr;
    OwnedRef state(PyObject_GetAttr(node, dict_name));
    if (!state) return nullptr;
    OwnedRef copied_state(PyObject_GetAttr(copy.get(), dict_name));
    if (!copied_state) return nullptr;
    // Walked over a copy: copy.deepcopy of a value may run code that changes the node.
    OwnedRef attributes(PyDict_Check(state.get()) ? PyDict_Copy(state.get()) : nullptr);
    if (!attributes) {
        return PyErr_Occurred() ? nullptr
                                : raise_expected_type("a node's __dict__", "a dict", state.get());
    }
    OwnedRef memo;  // made for the first entry that is no atom
    Py_ssize_t position = 0;
    PyObject* field = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(attributes.get(), &position, &field, &value)) {
        if (!memo && !(is_atom(field) && (value == names || is_atom(value)))) {
            memo = OwnedRef(copy_memo(node, copy.get(), names, matching));
            if (!memo) return nullptr;
        }
        OwnedRef copied_field(copied_value(field, memo.get()));
        OwnedRef copied(value == names ? Py_NewRef(matching) : copied_value(value, memo.get()));
        if (!copied_field || !copied ||
            PyObject_SetItem(copied_state.get(), copied_field.get(), copied.get()) < 0) {
            return nullptr;
        }
    }
    return copy.release();
}

// A deep copy of the statement naming only `alias`, which the copy shares with the statement.
PyObject* single_name_import(PyObject* node, PyObject* alias) {
    PyObject* names_name = interned<"names">().ptr();
    OwnedRef names(list_attribute(node, names_name, "an import's names"));
    if (!names) return nullptr;
    OwnedRef matching(PyList_New(0));
    if (!matching) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        OwnedRef entry = OwnedRef::borrow(PyList_GET_ITEM(names.get(), i));
        int equal = PyObject_RichCompareBool(entry.get(), alias, Py_EQ);
        if (equal < 0) return nullptr;
        if (equal > 0 && PyList_Append(matching.get(), entry.get()) < 0) return nullptr;
    }
    OwnedRef copy(copy_with_names(node, names.get(), matching.get()));
    if (!copy) return nullptr;
    // Set again: a statement whose names are no attribute of its own still names one alias.
    if (PyObject_SetAttr(copy.get(), names_name, matching.get()) < 0) return nullptr;
    return copy.release();
}

PyObject* single_name_import_method(PyObject*, PyObject* args, PyObject* kwargs) {
    common::assert_gil_held();
    static const char* keywords[] = {"node", "alias", nullptr};
    PyObject* node = nullptr;
    PyObject* alias = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:single_name_import",
                                     const_cast<char**>(keywords), &node, &alias)) {
        return nullptr;
    }
    return single_name_import(node, alias);
}

// --- import a.b.c [as x] -------------------------------------------------------------------

int add_plain_import(PyObject* self, PyObject* node, PyObject* alias) {
    const ModelKinds* kinds = model_kinds();
    if (kinds == nullptr) return -1;
    PyObject* root = root_of(self);  // Borrowed reference
    PyObject* info = info_of(self);  // Borrowed reference
    if (root == nullptr || info == nullptr) return -1;
    OwnedRef local(local_name(alias));
    if (!local) return -1;
    OwnedRef key_text(last_part(local.get()));
    if (!key_text) return -1;
    OwnedRef module_name(alias_name(alias));
    if (!module_name) return -1;
    OwnedRef model(
        PyObject_CallMethodOneArg(info, interned<"model_by_name">().ptr(), module_name.get()));
    if (!model) return -1;
    OwnedRef member(model.get() != Py_None
                        ? member_for(model.get(), node, root, kinds->import_member, key_text.get())
                        : member_under_root(self, kinds->import_member, node, key_text.get()));
    return member ? add_member(root, member.get()) : -1;
}

PyObject* visit_import(PyObject* self, PyObject* node) {
    PyObject* names_name = interned<"names">().ptr();
    OwnedRef names(list_attribute(node, names_name, "an import's names"));
    if (!names) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        OwnedRef alias = OwnedRef::borrow(PyList_GET_ITEM(names.get(), i));
        if (add_plain_import(self, node, alias.get()) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

// --- from m import ... ---------------------------------------------------------------------

// The absolute name of the imported module (new reference).
PyObject* imported_module_name(PyObject* root, PyObject* node) {
    PyObject* module_name = interned<"module">().ptr();
    PyObject* level_name = interned<"level">().ptr();
    PyObject* package_name = interned<"package_name">().ptr();
    PyObject* empty = interned<"">().ptr();
    PyObject* dot = interned<".">().ptr();
    OwnedRef module(PyObject_GetAttr(node, module_name));
    if (!module) return nullptr;
    if (!PyUnicode_Check(module.get()) || PyUnicode_GET_LENGTH(module.get()) == 0) {
        module = OwnedRef::borrow(empty);
    }
    OwnedRef level(PyObject_GetAttr(node, level_name));
    if (!level) return nullptr;
    if (!PyLong_Check(level.get()))
        return raise_expected_type("an import's level", "an int", level.get());
    int relative = PyObject_IsTrue(level.get());
    if (relative <= 0) return relative < 0 ? nullptr : module.release();
    OwnedRef package(call_with(root, package_name, level.get()));
    if (!package) return nullptr;
    OwnedRef parts(PyTuple_Pack(2, package.get(), module.get()));
    if (!parts) return nullptr;
    OwnedRef joined(PyUnicode_Join(dot, parts.get()));
    if (!joined) return nullptr;
    PyObject* strip_name = interned<"strip">().ptr();
    return call_with(joined.get(), strip_name, dot);
}

// The names of a star import from a tracked module: one member per name the module exports.
int add_star_members(PyObject* root, PyObject* node, PyObject* model) {
    PyObject* exports_name = interned<"exports">().ptr();
    PyObject* trace_name = interned<"trace">().ptr();
    PyObject* from_imports_name = interned<"from_imports">().ptr();
    const ModelKinds* kinds = model_kinds();
    if (kinds == nullptr) return -1;
    // Recorded even when the module exports nothing yet: a name it adds later must still reach
    // this file.
    OwnedRef from_imports(PyObject_GetAttr(root, from_imports_name));
    if (!from_imports) return -1;
    OwnedRef model_trace(PyObject_GetAttr(model, trace_name));
    if (!model_trace || PyObject_SetItem(from_imports.get(), model_trace.get(), node) < 0) {
        return -1;
    }
    OwnedRef exports(PyObject_GetAttr(model, exports_name));
    if (!exports) return -1;
    OwnedRef exported(PySequence_List(exports.get()));
    if (!exported) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(exported.get()); ++i) {
        PyObject* definition = PyList_GET_ITEM(exported.get(), i);  // Borrowed reference
        OwnedRef member(member_for(definition, node, root, kinds->imported));
        if (!member || add_member(root, member.get()) < 0) return -1;
        if (record_variable_use(root, definition, member.get(), node) < 0) return -1;
    }
    return 0;
}

// One name imported from a tracked module, linked to the member of that name when it has one.
int add_tracked_name(PyObject* self, PyObject* node, PyObject* alias, PyObject* local,
                     PyObject* model) {
    const ModelKinds* kinds = model_kinds();
    if (kinds == nullptr) return -1;
    PyObject* root = root_of(self);  // Borrowed reference
    if (root == nullptr) return -1;
    OwnedRef name(alias_name(alias));
    if (!name) return -1;
    if (PyUnicode_CompareWithASCIIString(name.get(), "*") == 0) {
        return add_star_members(root, node, model);
    }
    OwnedRef target(member_named(model, name.get()));
    if (!target) return -1;
    OwnedRef copy(single_name_import(node, alias));
    if (!copy) return -1;
    if (target.get() == Py_None) {
        OwnedRef member(member_under_root(self, kinds->imported, copy.get(), local));
        return member ? add_member(root, member.get()) : -1;
    }
    OwnedRef member(member_for(target.get(), copy.get(), root, kinds->imported));
    if (!member || add_member(root, member.get()) < 0) return -1;
    return record_variable_use(root, target.get(), member.get(), alias);
}

int raise_processor_failure() {
    try {
        py::object failure =
            py::module_::import(kSourceProcessorModule).attr("SourceProcessorFailure");
        PyErr_SetNone(failure.ptr());
    } catch (py::error_already_set& error) {
        error.restore();
    }
    return -1;
}

// The model of a tracked module's source, processed first when it is not yet; null with an
// error set, SourceProcessorFailure when the source is being processed further up this chain.
PyObject* processed_model(PyObject* info, PyObject* source) {
    PyObject* processing_name = interned<"processing">().ptr();
    PyObject* processed_name = interned<"processed">().ptr();
    PyObject* process_name = interned<"process">().ptr();
    PyObject* full_name_name = interned<"full_name">().ptr();
    bool failed = false;
    OwnedRef processing(PyObject_GetAttr(source, processing_name));
    if (!processing) return nullptr;
    if (is_true(processing.get(), &failed)) {
        raise_processor_failure();
        return nullptr;
    }
    if (failed) return nullptr;
    OwnedRef processed(PyObject_GetAttr(source, processed_name));
    if (!processed) return nullptr;
    bool done = is_true(processed.get(), &failed);
    if (failed) return nullptr;
    if (!done) {
        OwnedRef result(PyObject_CallMethodNoArgs(source, process_name));
        if (!result) return nullptr;
    }
    OwnedRef full_name(PyObject_GetAttr(source, full_name_name));
    if (!full_name) return nullptr;
    OwnedRef model(
        PyObject_CallMethodOneArg(info, interned<"model_by_name">().ptr(), full_name.get()));
    if (!model) return nullptr;
    if (model.get() == Py_None) {
        fail_assertion("a processed module has no model");
        return nullptr;
    }
    return model.release();
}

// Whether the statement imports from the file's own module: a package's `from . import mod`.
// What it names is a submodule or a name the file binds itself, never a definition that
// processing the module (this very processing, or, on a reload, the loaded one) could link:
// it is an import from a module whose source is not processed, not a cycle, and reads the same
// at the start and on every reload.
int imports_itself(PyObject* root, PyObject* module_name) {
    OwnedRef own_name(PyObject_GetAttr(root, interned<"full_name">().ptr()));
    if (!own_name) return -1;
    return PyObject_RichCompareBool(own_name.get(), module_name, Py_EQ);
}

// The tracked source of the module named, None where it has none or is the file's own.
PyObject* tracked_source(PyObject* root, PyObject* info, PyObject* module_name) {
    int itself = imports_itself(root, module_name);
    if (itself < 0) return nullptr;
    if (itself > 0) Py_RETURN_NONE;
    return PyObject_CallMethodOneArg(info, interned<"source_by_name">().ptr(), module_name);
}

int add_from_import(PyObject* self, PyObject* node, PyObject* alias, PyObject* module_name) {
    const ModelKinds* kinds = model_kinds();
    if (kinds == nullptr) return -1;
    PyObject* root = root_of(self);  // Borrowed reference
    PyObject* info = info_of(self);  // Borrowed reference
    if (root == nullptr || info == nullptr) return -1;
    OwnedRef local(local_name(alias));
    if (!local) return -1;
    OwnedRef source(tracked_source(root, info, module_name));
    if (!source) return -1;
    if (source.get() != Py_None) {
        OwnedRef model(processed_model(info, source.get()));
        if (!model) return -1;
        return add_tracked_name(self, node, alias, local.get(), model.get());
    }
    OwnedRef member;
    if (PyUnicode_CompareWithASCIIString(local.get(), "*") == 0) {
        OwnedRef key_text(PyUnicode_FromFormat("%U.*", module_name));
        if (!key_text) return -1;
        member = OwnedRef(member_under_root(self, kinds->star_import, node, key_text.get()));
    } else {
        OwnedRef copy(single_name_import(node, alias));
        if (!copy) return -1;
        member = OwnedRef(member_under_root(self, kinds->imported, copy.get(), local.get()));
    }
    return member ? add_member(root, member.get()) : -1;
}

PyObject* visit_import_from(PyObject* self, PyObject* node) {
    PyObject* names_name = interned<"names">().ptr();
    PyObject* root = root_of(self);  // Borrowed reference
    if (root == nullptr) return nullptr;
    OwnedRef module_name(imported_module_name(root, node));
    if (!module_name) return nullptr;
    OwnedRef names(list_attribute(node, names_name, "an import's names"));
    if (!names) return nullptr;
    // Read once: what processing the imported module does to the statement changes nothing here.
    OwnedRef aliases(PyList_GetSlice(names.get(), 0, PyList_GET_SIZE(names.get())));
    if (!aliases) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(aliases.get()); ++i) {
        OwnedRef alias = OwnedRef::borrow(PyList_GET_ITEM(aliases.get(), i));
        if (add_from_import(self, node, alias.get(), module_name.get()) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

// --- The class -----------------------------------------------------------------------------

constexpr const char* kSkipDoc = "Does nothing: imports in definition bodies are not collected.";

// Imports are statements: below a name, a constant, a context or an operator there is none.
PyMethodDef* collector_methods() {
    static std::vector<PyMethodDef> methods = method_table(
        {
            {"visit_Import", as_c_function(node_method<visit_import>), kFastCall,
             "visit_Import($self, /, node)\n--\n\nAdds one import member per imported module."},
            {"visit_ImportFrom", as_c_function(node_method<visit_import_from>), kFastCall,
             "visit_ImportFrom($self, /, node)\n--\n\n"
             "Adds the members of the imported names, processing a tracked module first."},
            {"visit_FunctionDef", as_c_function(node_method<skip_node>), kFastCall, kSkipDoc},
            {"visit_AsyncFunctionDef", as_c_function(node_method<skip_node>), kFastCall, kSkipDoc},
            {"visit_ClassDef", as_c_function(node_method<skip_node>), kFastCall, kSkipDoc},
            {"single_name_import", as_c_function(single_name_import_method),
             METH_VARARGS | METH_KEYWORDS | METH_STATIC,
             "single_name_import(node, alias)\n--\n\n"
             "A deep copy of the from-import naming only the given alias object."},
        },
        {kLeafNodeHandlers.begin(), kLeafNodeHandlers.end()},
        "Does nothing: no import is nested below this node.");
    return methods.data();
}

}  // namespace

PyTypeObject* create_import_collector_type(PyTypeObject* base) {
    PyTypeObject* type = create_source_visitor_type(
        base, "tamberlox.fast.modules.source_processor.ImportCollector",
        "ImportCollector(root, info, node_directives)\n--\n\n"
        "Adds the module-level imports of one file to its model as members.",
        collector_methods());
    if (type == nullptr) return nullptr;
    return type;
}

}  // namespace tamberlox::fast::source_processor::collectors
