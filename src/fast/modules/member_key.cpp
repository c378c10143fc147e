// MemberKey: a member's own name within its parent, or the syntax node of the expression that
// names it (a dictionary item's key). Keys made from nodes compare by the node's structure.
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include "common/class_call.hpp"
#include "common/pyref.hpp"
#include "fast/modules/member_keys.hpp"
#include "fast/native/ast_types.hpp"
#include "fast/native/compiled_types.hpp"
#include "fast/native/field_state.hpp"
#include "fast/native/single_argument.hpp"

namespace tamberlox::fast {

namespace py = pybind11;
using common::OwnedRef;

namespace {

constexpr FieldNames kKeyFields = {"value", "name"};

MemberKeyObject* as_key(PyObject* self) {
    return reinterpret_cast<MemberKeyObject*>(self);
}

PyObject* raise_unset(PyObject* self, const char* field) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'",
                 _PyType_Name(Py_TYPE(self)), field);
    return nullptr;
}

// The core's syntax-tree utilities; their structure_key is looked up at each use, so a
// replacement installed there is honoured.
PyObject* ast_utils_module() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    try {
        return store
            .call_once_and_store_result(
                [] { return py::module_::import("tamberlox.keldro.utils.ast_utils"); })
            .get_stored()
            .ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

PyObject* structure_key_of(PyObject* node) {
    PyObject* ast_utils = ast_utils_module();  // Borrowed reference
    if (ast_utils == nullptr) return nullptr;
    OwnedRef structure_key(PyObject_GetAttrString(ast_utils, "structure_key"));
    if (!structure_key) return nullptr;
    return PyObject_CallOneArg(structure_key.get(), node);
}

int derive_name(PyObject* self) {
    PyObject* value = as_key(self)->value;  // Borrowed reference
    if (value == nullptr) {
        raise_unset(self, "value");
        return -1;
    }
    PyObject* name = nullptr;
    if (is_ast_node(value)) {
        name = structure_key_of(value);
        if (name == nullptr) return -1;
    } else {
        name = Py_NewRef(value);
    }
    Py_XSETREF(as_key(self)->name, name);
    return 0;
}

PyObject* key_new(PyTypeObject* type, PyObject*, PyObject*) {
    return allocate_compiled(type);
}

int key_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"value", nullptr};
    PyObject* value = single_positional(args, kwargs);
    if (value == nullptr && !PyArg_ParseTupleAndKeywords(args, kwargs, "O:MemberKey",
                                                         const_cast<char**>(keywords), &value)) {
        return -1;
    }
    Py_XSETREF(as_key(self)->value, Py_NewRef(value));
    if (Py_IS_TYPE(self, member_key_type())) return derive_name(self);
    static PyObject* post_init_name = PyUnicode_InternFromString("__post_init__");
    OwnedRef done(PyObject_CallMethodNoArgs(self, post_init_name));
    return done ? 0 : -1;
}

int key_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_key(self)->value);
    Py_VISIT(as_key(self)->name);
    return 0;
}

int key_clear(PyObject* self) {
    Py_CLEAR(as_key(self)->value);
    Py_CLEAR(as_key(self)->name);
    return 0;
}

void key_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    key_clear(self);
    free_instance(self);
}

PyObject* field_of(PyObject* self, PyObject* field, const char* name) {
    if (field == nullptr) return raise_unset(self, name);
    return Py_NewRef(field);
}

PyObject* get_value(PyObject* self, void*) {
    return field_of(self, as_key(self)->value, "value");
}
PyObject* get_name(PyObject* self, void*) {
    return field_of(self, as_key(self)->name, "name");
}

int set_value(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_key(self)->value, Py_XNewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_key(self)->name, Py_XNewRef(value));
    return 0;
}

PyObject* get_text(PyObject* self, void*) {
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
    if (PyObject_TypeCheck(value, ast.constant)) {
        OwnedRef constant(PyObject_GetAttrString(value, "value"));
        return constant ? convert(constant.get()) : nullptr;
    }
    if (PyObject_TypeCheck(value, ast.name)) return PyObject_GetAttrString(value, "id");
    if (PyObject_TypeCheck(value, ast.ast)) {
        return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__");
    }
    return convert(value);
}

PyObject* key_str(PyObject* self) {
    return key_text(self, PyObject_Str);
}
PyObject* key_repr(PyObject* self) {
    return key_text(self, PyObject_Repr);
}

// Each comparison that the interpreter would make checks the depth, with this message.
template <typename Compare>
int within_comparison_depth(Compare compare) {
    if (Py_EnterRecursiveCall(" in comparison") != 0) return -1;
    int equal = compare();
    Py_LeaveRecursiveCall();
    return equal;
}

// Two exact str: the same object is equal without a comparison.
int texts_equal(PyObject* a, PyObject* b) {
    if (a == b) return 1;
    return within_comparison_depth([&] { return _PyUnicode_EQ(a, b); });
}

// The names compared as PyObject_RichCompareBool compares them; exact str without the protocol's
// dispatch and result object, as dictionary lookups of keys compare them.
int names_equal(PyObject* mine, PyObject* theirs) {
    if (PyUnicode_CheckExact(mine) && PyUnicode_CheckExact(theirs)) {
        return texts_equal(mine, theirs);
    }
    return PyObject_RichCompareBool(mine, theirs, Py_EQ);
}

PyObject* key_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // Never defers to the other operand: a key equals nothing but a key.
    if (!is_member_key(other)) return PyBool_FromLong(op == Py_NE);
    PyObject* mine = as_key(self)->name;
    PyObject* theirs = as_key(other)->name;
    if (mine == nullptr) return raise_unset(self, "name");
    if (theirs == nullptr) return raise_unset(other, "name");
    int equal = names_equal(mine, theirs);
    if (equal < 0) return nullptr;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// Whether comparing the two keys compares their names as text and runs no other code.
bool compare_as_text_keys(PyObject* a, PyObject* b) {
    PyTypeObject* type = member_key_type();
    if (!Py_IS_TYPE(a, type) || !Py_IS_TYPE(b, type) || type->tp_richcompare != key_richcompare) {
        return false;
    }
    PyObject* mine = as_key(a)->name;
    PyObject* theirs = as_key(b)->name;
    return mine != nullptr && theirs != nullptr && PyUnicode_CheckExact(mine) &&
           PyUnicode_CheckExact(theirs);
}

Py_hash_t key_hash(PyObject* self) {
    PyObject* name = as_key(self)->name;
    if (name == nullptr) {
        raise_unset(self, "name");
        return -1;
    }
    return PyObject_Hash(name);
}

PyObject* key_post_init(PyObject* self, PyObject*) {
    if (derive_name(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* key_getstate(PyObject* self, PyObject*) {
    return fields_state(self, kKeyFields);
}

PyObject* key_setstate(PyObject* self, PyObject* state) {
    if (restore_fields(self, state) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* key_reduce(PyObject* self, PyObject*) {
    return reduce_to_fields(self, kKeyFields);
}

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

PyType_Spec key_spec = {
    "tamberlox.fast.modules.member_keys.MemberKey",
    sizeof(MemberKeyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    key_slots,
};

}  // namespace

int keys_equal(PyObject* a, PyObject* b) {
    if (a == b) return 1;
    if (!compare_as_text_keys(a, b)) return PyObject_RichCompareBool(a, b, Py_EQ);
    return within_comparison_depth([&] { return texts_equal(as_key(a)->name, as_key(b)->name); });
}

namespace {

// Whether calling `type` is type.__call__ running the class's own construction.
bool keeps_own_construction(PyTypeObject* type) {
    return type != nullptr && type == member_key_type() &&
           Py_TYPE(type)->tp_call == PyType_Type.tp_call && type->tp_new == key_new &&
           type->tp_init == key_init;
}

// What the call does while the class keeps its own construction: allocate, then the value and
// the name derived from it. The class itself was registered as compiled when it was made.
PyObject* constructed_key(PyTypeObject* type, PyObject* value) {
    OwnedRef self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    as_key(self.get())->value = Py_NewRef(value);
    return derive_name(self.get()) < 0 ? nullptr : self.release();
}

// MemberKey(value) takes its own construction for any argument the class's call would.
bool constructs_key(PyTypeObject* type, PyObject*) {
    return keeps_own_construction(type);
}

}  // namespace

PyTypeObject* create_member_key_type() {
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&key_spec));
    if (type == nullptr) return nullptr;
    register_compiled_type(type);
    // MemberKey(value) from Python, without the argument tuple and the slots in between; a
    // replaced __new__ or __init__ and any other call take the class's call as usual. Subclasses
    // do not inherit it.
    type->tp_vectorcall = common::single_argument_class_call<constructs_key, constructed_key>;
    return type;
}

PyObject* new_member_key(PyObject* value) {
    PyTypeObject* type = member_key_type();
    if (keeps_own_construction(type)) return constructed_key(type, value);
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), value);
}

}  // namespace tamberlox::fast
