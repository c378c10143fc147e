// MemberKey: a member's own name within its parent, or the syntax node of the expression that
// names it (a dictionary item's key). Keys made from nodes compare by the node's structure.
#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/modules/member_keys/member_keys.hpp"
#include "fast/native_types/call_args.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast {

namespace py = pybind11;
using common::assert_gil_held;
using common::at_python_boundary;
using common::interned;
using common::OwnedRef;

namespace {

// Shared by key_getstate and key_reduce, so both describe a key by the same two slots. The other
// attributes, raw, source and text, are computed from these and are left out.
constexpr FieldNames kKeyFields = {"value", "name"};

// An unchecked cast: it relies on self arriving through this type's own slots, or on is_member_key
// having accepted the object first.
MemberKeyObject* as_key(PyObject* self) {
    return reinterpret_cast<MemberKeyObject*>(self);
}

// The result is null on every path, so a getter can return the call directly; functions returning
// int ignore it and return -1 themselves.
PyObject* raise_unset(PyObject* self, const char* field) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'",
                 common::type_short_name(Py_TYPE(self)), field);
    return nullptr;
}

// The structure key of the core's syntax-tree utilities, looked up at each use, so a
// replacement installed there is honoured.
PyObject* structure_key_of(PyObject* node) {
    // pybind11's attr and call throw on failure, while derive_name expects null with an error set,
    // so the lookup and the call both run inside the boundary.
    return at_python_boundary([node] {
        const py::object& ast_utils = common::cached_import<"tamberlox.keldro.utils.ast_utils">();
        return ast_utils.attr(interned<"structure_key">())(py::handle(node));
    });
}

// For the value "a" the name is that same str object; for a syntax node it is whatever
// structure_key returns. On failure the result is -1 and the previous name stays in place.
int derive_name(PyObject* self) {
    PyObject* value = as_key(self)->value;  // Borrowed reference
    if (value == nullptr) {
        raise_unset(self, "value");
        return -1;
    }
    // Both branches yield a new reference, which the slot then takes over without another
    // increment.
    PyObject* name = is_ast_node(value) ? structure_key_of(value) : Py_NewRef(value);
    if (name == nullptr) return -1;
    // The new name is in the slot before the old one is released, because releasing an object can
    // run Python code that reads this key again.
    Py_XSETREF(as_key(self)->name, name);
    return 0;
}

PyObject* key_new(PyTypeObject* type, PyObject*, PyObject*) {
    assert_gil_held();
    return allocate_compiled(type);
}

// Stores the value, then derives the name through the key's own __post_init__.
int key_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    assert_gil_held();
    PyObject* value = single_argument("MemberKey", "value", args, kwargs);
    if (value == nullptr) return -1;
    // The slot holds a reference of its own, and the value must be stored before __post_init__,
    // which reads it.
    Py_XSETREF(as_key(self)->value, Py_NewRef(value));
    // Called by name so that a subclass's override runs. An override that neither calls the base
    // method nor sets name leaves a fresh key that cannot be hashed or compared.
    OwnedRef done(PyObject_CallMethodNoArgs(self, interned<"__post_init__">().ptr()));
    return done ? 0 : -1;
}

// Instances of a heap type own a reference to their type, so the type is visited along with the
// two fields; without it the collector could not free a cycle through the class.
int key_traverse(PyObject* self, visitproc visit, void* arg) {
    assert_gil_held();
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_key(self)->value);
    Py_VISIT(as_key(self)->name);
    return 0;
}

// Py_CLEAR nulls each slot before releasing its object, so code run by the release finds an unset
// field and gets AttributeError.
int key_clear(PyObject* self) {
    assert_gil_held();
    Py_CLEAR(as_key(self)->value);
    Py_CLEAR(as_key(self)->name);
    return 0;
}

void key_dealloc(PyObject* self) {
    assert_gil_held();
    // Untracking comes first, so a collection started while the fields are released cannot
    // traverse a half-dismantled key.
    PyObject_GC_UnTrack(self);
    key_clear(self);
    free_instance(self);
}

PyObject* field_of(PyObject* self, PyObject* field, const char* name) {
    if (field == nullptr) return raise_unset(self, name);
    return Py_NewRef(field);
}

PyObject* get_value(PyObject* self, void*) {
    assert_gil_held();
    return field_of(self, as_key(self)->value, "value");
}

PyObject* get_name(PyObject* self, void*) {
    assert_gil_held();
    return field_of(self, as_key(self)->name, "name");
}

// Deleting the attribute arrives here as a null value and unsets the slot. The name is not derived
// again: after "a" is replaced by "b", str() gives b while equality and hash still use "a" until
// __post_init__ is called.
int set_value(PyObject* self, PyObject* value, void*) {
    assert_gil_held();
    Py_XSETREF(as_key(self)->value, Py_XNewRef(value));
    return 0;
}

// Equality and hash follow the name, so changing it on a key already in a dictionary makes that
// entry unreachable by normal lookup.
int set_name(PyObject* self, PyObject* value, void*) {
    assert_gil_held();
    Py_XSETREF(as_key(self)->name, Py_XNewRef(value));
    return 0;
}

PyObject* get_text(PyObject* self, void*) {
    assert_gil_held();
    return PyObject_Str(self);
}

using Conversion = PyObject* (*)(PyObject*);

// The key's text: a string or a constant node through the conversion, a name node as its
// identifier, any other node as its class name.
PyObject* key_text(PyObject* self, Conversion convert) {
    PyObject* value = as_key(self)->value;  // Borrowed reference
    if (value == nullptr) return raise_unset(self, "value");
    if (PyUnicode_Check(value)) return convert(value);
    const AstTypes& ast = ast_types();
    // Constant and name nodes are tested before the general node class, which would match them too
    // and give only their class name. A constant node holding "a" gives a through str and 'a'
    // through repr.
    if (PyObject_TypeCheck(value, ast.constant)) {
        OwnedRef constant(PyObject_GetAttr(value, interned<"value">().ptr()));
        return constant ? convert(constant.get()) : nullptr;
    }
    // The identifier bypasses the conversion, so str and repr agree for a name node.
    if (PyObject_TypeCheck(value, ast.name)) return PyObject_GetAttr(value, interned<"id">().ptr());
    if (PyObject_TypeCheck(value, ast.ast)) {
        return PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                interned<"__name__">().ptr());
    }
    return convert(value);
}

PyObject* key_str(PyObject* self) {
    assert_gil_held();
    return key_text(self, PyObject_Str);
}

PyObject* key_repr(PyObject* self) {
    assert_gil_held();
    return key_text(self, PyObject_Repr);
}

PyObject* key_richcompare(PyObject* self, PyObject* other, int op) {
    assert_gil_held();
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // Never defers to the other operand: a key equals nothing but a key.
    if (!is_member_key(other)) return PyBool_FromLong(op == Py_NE);
    PyObject* mine = as_key(self)->name;
    PyObject* theirs = as_key(other)->name;
    if (mine == nullptr) return raise_unset(self, "name");
    if (theirs == nullptr) return raise_unset(other, "name");
    // Identical objects count as equal without their __eq__ being called; -1 means that a
    // comparison raised.
    int equal = PyObject_RichCompareBool(mine, theirs, Py_EQ);
    if (equal < 0) return nullptr;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// MemberKey("a") hashes like the plain string "a" but is unequal to it, so both can sit in one
// dictionary. An unhashable name raises here, not at construction.
Py_hash_t key_hash(PyObject* self) {
    assert_gil_held();
    PyObject* name = as_key(self)->name;
    if (name == nullptr) {
        raise_unset(self, "name");
        return -1;
    }
    return PyObject_Hash(name);
}

PyObject* key_post_init(PyObject* self, PyObject*) {
    assert_gil_held();
    if (derive_name(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* key_getstate(PyObject* self, PyObject*) {
    assert_gil_held();
    return at_python_boundary([self] { return fields_state(self, kKeyFields); });
}

// This method does not derive the name itself; it hands the state to restore_fields as it came.
PyObject* key_setstate(PyObject* self, PyObject* state) {
    assert_gil_held();
    return at_python_boundary([self, state] {
        restore_fields(self, state);
        return py::none();
    });
}

// Serves both __reduce__ and __reduce_ex__; the protocol number passed to the latter lands in the
// unnamed parameter and is ignored.
PyObject* key_reduce(PyObject* self, PyObject*) {
    assert_gil_held();
    return at_python_boundary([self] { return reduce_to_fields(self, kKeyFields); });
}

// Entries with a null setter reject assignment with AttributeError. The text entry goes through
// str(), so a subclass's __str__ shows there as well.
PyGetSetDef key_getset[] = {
    {"value", get_value, set_value, "What the key was made from: a name, or a syntax node.",
     nullptr},
    {"name", get_name, set_name,
     "What the key compares and hashes by: the value, or a node's structure key.", nullptr},
    {"raw", get_value, nullptr, "The key's value (read-only).", nullptr},
    {"source", get_value, nullptr, "The key's value (read-only).", nullptr},
    {"text", get_text, nullptr, "The key's text, as str() gives it.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef key_methods[] = {
    {"__post_init__", key_post_init, METH_NOARGS, "Derives name from value."},
    {"__getstate__", key_getstate, METH_NOARGS, "The fields that are set, by name."},
    {"__setstate__", key_setstate, METH_O, "Sets the fields of a pickled state."},
    {"__reduce__", key_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", key_reduce, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Hash has to be listed beside richcompare: a type that defines only the comparison does not
// inherit a hash and becomes unhashable.
PyType_Slot key_slots[] = {
    {Py_tp_doc, const_cast<char*>("MemberKey(value)\n--\n\n"
                                  "The key of a member within its parent: its name, or the "
                                  "syntax node of the expression that names it.")},
    {Py_tp_new, reinterpret_cast<void*>(key_new)},
    {Py_tp_init, reinterpret_cast<void*>(key_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(key_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(key_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(key_clear)},
    {Py_tp_richcompare, reinterpret_cast<void*>(key_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(key_hash)},
    {Py_tp_str, reinterpret_cast<void*>(key_str)},
    {Py_tp_repr, reinterpret_cast<void*>(key_repr)},
    {Py_tp_getset, key_getset},
    {Py_tp_methods, key_methods},
    {0, nullptr},
};

// The garbage collection flag obliges the type to have its traverse slot and to untrack in
// dealloc. The base type flag permits subclasses, which is why construction looks up __post_init__
// by name.
PyType_Spec key_spec = {
    "tamberlox.fast.modules.member_keys.MemberKey",
    sizeof(MemberKeyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    key_slots,
};

}  // namespace

PyTypeObject* create_member_key_type() {
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&key_spec));
    if (type == nullptr) return nullptr;
    register_compiled_type(type);
    return type;
}

// Goes through the ordinary class call, so key_new and key_init both run; a failure in
// structure_key comes back as null with its error set.
PyObject* new_member_key(PyObject* value) {
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(member_key_type()), value);
}

}  // namespace tamberlox::fast
