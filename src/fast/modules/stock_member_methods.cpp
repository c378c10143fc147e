// The model's own find, create and current, answered without a call into them; see
// stock_member_methods.hpp.
#include "fast/modules/stock_member_methods.hpp"

#include "fast/modules/collector_support.hpp"
#include "fast/modules/loaded_module.hpp"
#include "fast/modules/member_keys.hpp"
#include "fast/modules/model_construction.hpp"
#include "fast/modules/node_reads.hpp"
#include "fast/modules/registry_lookups.hpp"

namespace tamberlox::fast::source_processor::collectors {

using common::OwnedRef;

namespace {

// Answers member lookups, creation and refresh through the C API when the class still resolves to
// the model's method, and falls back to an ordinary Python call or attribute read otherwise. Each
// public operation first runs its stock check, which compares the method the class resolves now
// with one cached in a function static at the first check. Refreshing a member builds on the rest:
// it climbs the parents to the root, asks the registry for a holder, then searches below it by the
// remaining keys. Null results carry a Python error; None means not found.
constexpr const char* kModuleModelModule = "tamberlox.keldro.source_analysis.module_model";

// The method as `owner` resolves it when first asked (a strong reference kept for the process);
// null when the kinds cannot be loaded, so that no member counts as stock.
PyObject* method_of_class(py::object ModelKinds::*owner, PyObject* name) {
    const ModelKinds* kinds = model_kinds();
    if (kinds == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    // _PyType_Lookup walks the base classes and returns the raw attribute, unbound and borrowed.
    // Unbound, the same function is the same object each time, so callers can compare by pointer;
    // the new reference keeps it alive in their statics.
    return Py_XNewRef(_PyType_Lookup(as_type((kinds->*owner).ptr()), name));
}

// True when `name` on the member is `stock`: found plainly on its class, not shadowed by the
// instance.
bool has_stock_method(PyObject* member, PyObject* name, PyObject* stock) {
    PyTypeObject* type = Py_TYPE(member);
    // A class with its own __getattribute__ or __getattr__ has another tp_getattro and could
    // answer differently from a plain lookup, so it is refused before the methods are compared. An
    // override in a subclass fails the pointer comparison.
    if (stock == nullptr || type->tp_getattro != PyObject_GenericGetAttr ||
        _PyType_Lookup(type, name) != stock) {
        return false;
    }
    PyObject** dict = _PyObject_GetDictPtr(member);
    if (dict == nullptr || *dict == nullptr) return true;
    PyObject* own = PyDict_GetItemWithError(*dict, name);  // Borrowed reference
    if (own == nullptr && PyErr_Occurred()) PyErr_Clear();
    return own == nullptr;
}

PyObject* find_name() {
    static PyObject* name = interned("find");
    return name;
}

PyObject* create_name() {
    static PyObject* name = interned("create");
    return name;
}

PyObject* current_name() {
    static PyObject* name = interned("current");
    return name;
}

PyObject* module_name() {
    static PyObject* name = interned("module");
    return name;
}

// The root of the member's tree, by its parents (new reference).
PyObject* root_by_parents(PyObject* member) {
    static PyObject* parent_name = interned("parent");
    OwnedRef current = OwnedRef::borrow(member);
    for (;;) {
        OwnedRef parent(PyObject_GetAttr(current.get(), parent_name));
        if (!parent) return nullptr;
        if (parent.get() == Py_None) return current.release();
        current = std::move(parent);
    }
}

// trace[first:] (new reference).
PyObject* trace_tail(PyObject* trace, Py_ssize_t first) {
    OwnedRef start(PyLong_FromSsize_t(first));
    if (!start) return nullptr;
    OwnedRef slice(PySlice_New(start.get(), Py_None, Py_None));
    return slice ? PyObject_GetItem(trace, slice.get()) : nullptr;
}

// The keys of a trace as its iteration gives them (new reference to a tuple or list).
PyObject* keys_of(PyObject* trace) {
    // Only the exact trace type hands out its stored path without iterating; a subclass may
    // iterate differently, so it is copied into a list like any other sequence.
    if (Py_IS_TYPE(trace, member_trace_type())) {
        PyObject* path = reinterpret_cast<MemberTraceObject*>(trace)->path;
        if (path != nullptr) return Py_NewRef(path);
    }
    return PySequence_List(trace);
}

PyObject* sequence_items_find(PyObject* container, PyObject* keys) {
    // The item pointer passed below points into `keys`, so this reference must last until the
    // search returns. `keys` must be a tuple or list, as the macros do not check.
    OwnedRef held = OwnedRef::borrow(keys);
    return find_by_keys(container, PySequence_Fast_ITEMS(keys), PySequence_Fast_GET_SIZE(keys));
}

}  // namespace

bool finds_as_stock(PyObject* member) {
    // `find` is resolved on the container class, while the other three checks resolve theirs on
    // the member class. The static is set once, so a null from a failed first load also stays, and
    // every later member takes the Python path.
    static PyObject* stock = method_of_class(&ModelKinds::container, find_name());
    return has_stock_method(member, find_name(), stock);
}

bool creates_as_stock(PyObject* member) {
    static PyObject* stock = method_of_class(&ModelKinds::member, create_name());
    return has_stock_method(member, create_name(), stock);
}

bool currents_as_stock(PyObject* member) {
    static PyObject* stock = method_of_class(&ModelKinds::member, current_name());
    return has_stock_method(member, current_name(), stock);
}

bool modules_as_stock(PyObject* member) {
    static PyObject* stock = method_of_class(&ModelKinds::member, module_name());
    return has_stock_method(member, module_name(), stock);
}

PyObject* members_of(PyObject* container) {
    static PyObject* members_name = interned("members");
    OwnedRef members(PyObject_GetAttr(container, members_name));
    // A dict or dict subclass is returned as it is; anything else goes through dict(members), a
    // fresh copy, so writes to the result may not reach the container. A failed read passes on as
    // null.
    if (!members || PyDict_Check(members.get())) return members.release();
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), members.get());
}

// Descends one level per key: for keys A, f it looks up A in the container, then f in A's members.
// Only the objects searched must be containers, so the last one found may be any member, and zero
// keys return the starting object unchecked.
PyObject* find_by_keys(PyObject* container, PyObject* const* keys, Py_ssize_t count) {
    const ModelKinds* kinds = model_kinds();
    if (kinds == nullptr) return nullptr;
    OwnedRef current = OwnedRef::borrow(container);
    for (Py_ssize_t i = 0; i < count; ++i) {
        int holds = is_instance(current.get(), kinds->container);
        // is_instance has three outcomes: negative is an error, zero means a key remains but this
        // member can hold no children, which counts as not found.
        if (holds <= 0) return holds < 0 ? nullptr : Py_NewRef(Py_None);
        OwnedRef members(members_of(current.get()));
        if (!members) return nullptr;
        PyObject* child = PyDict_GetItemWithError(members.get(), keys[i]);  // Borrowed
        if (child == nullptr) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
        // `child` is borrowed from `members`, which may be a temporary dict dropped at the end of
        // this pass, so a reference is taken first.
        current = OwnedRef::borrow(child);
    }
    return current.release();
}

PyObject* find_of(PyObject* container, PyObject* trace) {
    if (!finds_as_stock(container)) return PyObject_CallMethodOneArg(container, find_name(), trace);
    OwnedRef keys(keys_of(trace));
    return keys ? sequence_items_find(container, keys.get()) : nullptr;
}

PyObject* create_of(PyObject* definition, PyObject* node, PyObject* parent, PyObject* kind,
                    PyObject* name) {
    static PyObject* source_block_name = interned("SourceBlock");
    static PyObject* block_name = interned("block");
    static PyObject* lines_name = interned("lines");
    static PyObject* key_name = interned("key");
    static PyObject* parent_name = interned("parent");
    static PyObject* original_trace_name = interned("original_trace");
    static PyObject* original_type_name = interned("original_type");
    if (!creates_as_stock(definition)) {
        static PyObject* member_type_name = interned("member_type");
        static PyObject* name_name = interned("name");
        OwnedRef create(PyObject_GetAttr(definition, create_name()));
        if (!create) return nullptr;
        // Keyword names pair in order with the arguments after the two positional ones. With a
        // null name only member_type is listed, so the fourth slot is never read; an explicit None
        // is still passed on.
        OwnedRef keywords(name == nullptr ? PyTuple_Pack(1, member_type_name)
                                          : PyTuple_Pack(2, member_type_name, name_name));
        if (!keywords) return nullptr;
        PyObject* arguments[] = {node, parent, kind, name};
        return PyObject_Vectorcall(create.get(), arguments, 2, keywords.get());
    }
    // The block class as the module holds it now, as create reads it.
    OwnedRef module(loaded_module(kModuleModelModule));
    if (!module) return nullptr;
    OwnedRef block_class(PyObject_GetAttr(module.get(), source_block_name));
    if (!block_class) return nullptr;
    OwnedRef parent_block(PyObject_GetAttr(parent, block_name));
    if (!parent_block) return nullptr;
    // The new block is given the very lines object of the parent's block, not a copy made here.
    OwnedRef lines(PyObject_GetAttr(parent_block.get(), lines_name));
    if (!lines) return nullptr;
    PyObject* block_arguments[] = {node, lines.get()};
    OwnedRef block(construct_model_object(block_class.get(), block_arguments, {}));
    if (!block) return nullptr;
    // Null, None and any false value such as an empty string all leave the definition's key in
    // use. The truth test can itself raise, hence the negative case.
    int named = name != nullptr && name != Py_None ? PyObject_IsTrue(name) : 0;
    if (named < 0) return nullptr;
    OwnedRef key(named ? new_member_key(name) : PyObject_GetAttr(definition, key_name));
    if (!key) return nullptr;
    static PyObject* source_block_field = interned("source_block");
    Keyword fields[] = {
        {key_name, key.get()}, {source_block_field, block.get()}, {parent_name, parent}};
    OwnedRef member(construct_model_object(kind, {}, fields));
    if (!member) return nullptr;
    // These two are set after construction, over whatever the constructor left. If either copy
    // fails, the half-filled member is released and the error returned.
    for (PyObject* copied : {original_trace_name, original_type_name}) {
        OwnedRef value(PyObject_GetAttr(definition, copied));
        if (!value || PyObject_SetAttr(member.get(), copied, value.get()) < 0) return nullptr;
    }
    return member.release();
}

PyObject* current_of(PyObject* member) {
    static PyObject* original_trace_name = interned("original_trace");
    static PyObject* trace_name = interned("trace");
    static PyObject* info_name = interned("info");
    if (!currents_as_stock(member)) return PyObject_CallMethodNoArgs(member, current_name());
    OwnedRef original(PyObject_GetAttr(member, original_trace_name));
    if (!original) return nullptr;
    OwnedRef trace(PyObject_GetAttr(member, trace_name));
    if (!trace) return nullptr;
    int same = PyObject_RichCompareBool(original.get(), trace.get(), Py_EQ);
    // Nonzero covers both equality, where the member is already current, and a failed comparison
    // (-1).
    if (same != 0) return same < 0 ? nullptr : Py_NewRef(member);
    OwnedRef module(root_by_parents(member));
    if (!module) return nullptr;
    OwnedRef info(PyObject_GetAttr(module.get(), info_name));
    if (!info) return nullptr;
    OwnedRef holder(registry_lookup(info.get(), RegistryLookup::member_for_prefix, original.get()));
    if (!holder) return nullptr;
    // With no holder registered for the original trace, the member stands for itself.
    if (holder.get() == Py_None) return Py_NewRef(member);
    OwnedRef holder_trace(PyObject_GetAttr(holder.get(), trace_name));
    if (!holder_trace) return nullptr;
    Py_ssize_t depth = PyObject_Size(holder_trace.get());
    if (depth < 0) return nullptr;
    // The holder's trace length says how many leading keys are already resolved. If the original
    // trace has three keys and the holder's has two, only original[2:], one key, is left to find;
    // at equal lengths the tail is empty and the stock find gives the holder itself.
    OwnedRef rest(trace_tail(original.get(), depth));
    if (!rest) return nullptr;
    OwnedRef found(find_of(holder.get(), rest.get()));
    if (!found) return nullptr;
    // A tail that leads nowhere gives the member back, so on the native path the caller gets None
    // only through an error-free stock miss being replaced here, never as the answer.
    return found.get() == Py_None ? Py_NewRef(member) : found.release();
}

PyObject* module_of(PyObject* member) {
    // `module` is read as an attribute, not called, because the model defines it as a property.
    if (!modules_as_stock(member)) return PyObject_GetAttr(member, module_name());
    return root_by_parents(member);
}

}  // namespace tamberlox::fast::source_processor::collectors
