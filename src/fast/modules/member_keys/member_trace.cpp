// MemberTrace: the path of keys from the module down to a member. A method's trace is the key of
// its class followed by the method's own key.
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

// Both pickling paths, __getstate__ and __reduce__, take their field names from here, so the names
// must match the attributes that the getset table exposes.
constexpr FieldNames kTraceFields = {"keys", "path"};

// An unchecked cast: call it on a slot's own self or after is_member_trace has accepted the
// object.
MemberTraceObject* as_trace(PyObject* self) {
    return reinterpret_cast<MemberTraceObject*>(self);
}

// The null result lets functions that return an object pass it straight on; those that return an
// int must drop it and return -1 themselves. The message names the instance's actual class, so a
// subclass appears under its own name.
PyObject* raise_unset(PyObject* self, const char* field) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'",
                 common::type_short_name(Py_TYPE(self)), field);
    return nullptr;
}

// Borrowed reference to the path, or null with AttributeError set.
PyObject* path_of(PyObject* self) {
    PyObject* path = as_trace(self)->path;
    return path != nullptr ? path : raise_unset(self, "path");
}

// Only the container is checked, not its elements: MemberTrace(["a"]) is built and has length 1,
// and trace_text refuses the element later. A plain str is refused here, since "ab" would
// otherwise turn into the path ("a", "b").
int check_keys(PyObject* keys) {
    if (PyList_Check(keys) || PyTuple_Check(keys)) return 0;
    raise_expected_type("MemberTrace keys", "a list or a tuple", keys);
    return -1;
}

int derive_path(PyObject* self) {
    PyObject* keys = as_trace(self)->keys;  // Borrowed reference
    if (keys == nullptr) {
        raise_unset(self, "keys");
        return -1;
    }
    // A list is copied, so appending to it afterwards changes keys but not path. An exact tuple
    // comes back as the same object with one more reference.
    PyObject* path = PySequence_Tuple(keys);
    if (path == nullptr) return -1;
    // The new path is in place before the old one is released, because that release can run Python
    // code that reads this trace.
    Py_XSETREF(as_trace(self)->path, path);
    return 0;
}

// The arguments are ignored here and checked in trace_init. Until that runs, the fields are unset
// and reading them raises AttributeError.
PyObject* trace_new(PyTypeObject* type, PyObject*, PyObject*) {
    assert_gil_held();
    return allocate_compiled(type);
}

// Stores the keys, then derives the path through the trace's own __post_init__.
int trace_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    assert_gil_held();
    PyObject* keys = single_argument("MemberTrace", "keys", args, kwargs);
    if (keys == nullptr) return -1;
    // Checking before storing leaves an existing trace unchanged when a repeated __init__ call
    // passes keys of the wrong type.
    if (check_keys(keys) < 0) return -1;
    Py_XSETREF(as_trace(self)->keys, Py_NewRef(keys));
    // The lookup by name lets a subclass override take part. An override that does not set path
    // leaves it unset, and length, hash and comparison with another trace then raise.
    OwnedRef done(PyObject_CallMethodNoArgs(self, interned<"__post_init__">().ptr()));
    return done ? 0 : -1;
}

int trace_traverse(PyObject* self, visitproc visit, void* arg) {
    assert_gil_held();
    // Instances of a heap type own a reference to their class, so the collector has to see it to
    // resolve cycles through the class.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_trace(self)->keys);
    Py_VISIT(as_trace(self)->path);
    return 0;
}

int trace_clear(PyObject* self) {
    assert_gil_held();
    Py_CLEAR(as_trace(self)->keys);
    Py_CLEAR(as_trace(self)->path);
    return 0;
}

void trace_dealloc(PyObject* self) {
    assert_gil_held();
    // Untracking comes first: releasing the fields can start a collection, which must not traverse
    // a trace that is half taken apart.
    PyObject_GC_UnTrack(self);
    trace_clear(self);
    free_instance(self);
}

PyObject* get_keys(PyObject* self, void*) {
    assert_gil_held();
    PyObject* keys = as_trace(self)->keys;
    return keys != nullptr ? Py_NewRef(keys) : raise_unset(self, "keys");
}

PyObject* get_path(PyObject* self, void*) {
    assert_gil_held();
    return Py_XNewRef(path_of(self));
}

// A null value means that the attribute is being deleted, which leaves the field unset. Assigning
// keys does not touch path: after [a] is replaced by [b] the path is still (a,), and so are
// equality and hash, until __post_init__ runs again.
int set_keys(PyObject* self, PyObject* keys, void*) {
    assert_gil_held();
    if (keys != nullptr && check_keys(keys) < 0) return -1;
    Py_XSETREF(as_trace(self)->keys, Py_XNewRef(keys));
    return 0;
}

int set_path(PyObject* self, PyObject* path, void*) {
    assert_gil_held();
    // The tuple check is what permits the unchecked PyTuple_GET_SIZE and PyTuple_GET_ITEM
    // elsewhere. Hash and equality follow path, so it must not change while the trace is a dict
    // key or set member.
    if (path != nullptr && !PyTuple_Check(path)) {
        raise_expected_type("MemberTrace path", "a tuple", path);
        return -1;
    }
    Py_XSETREF(as_trace(self)->path, Py_XNewRef(path));
    return 0;
}

PyObject* new_trace_like(PyObject* self, PyObject* keys) {
    return new_member_trace(Py_TYPE(self), keys);
}

Py_ssize_t trace_length(PyObject* self) {
    assert_gil_held();
    PyObject* path = path_of(self);
    return path != nullptr ? PyTuple_GET_SIZE(path) : -1;
}

int trace_bool(PyObject* self) {
    assert_gil_held();
    Py_ssize_t length = trace_length(self);
    // The error value has to be tested first, since -1 would otherwise count as a non-empty trace.
    return length < 0 ? -1 : length != 0;
}

PyObject* trace_iter(PyObject* self) {
    assert_gil_held();
    PyObject* path = path_of(self);
    return path != nullptr ? PyObject_GetIter(path) : nullptr;
}

// A slice gives a trace of the selected keys; a single position selects a key, which is no
// sequence of keys, and the constructor refuses it.
PyObject* trace_subscript(PyObject* self, PyObject* item) {
    assert_gil_held();
    PyObject* path = path_of(self);
    if (path == nullptr) return nullptr;
    // The tuple itself handles negative positions, steps and bounds: with the path (a, b, c), [1:]
    // selects (b, c), and [5:] selects an empty tuple, which gives an empty trace.
    OwnedRef selected(PyObject_GetItem(path, item));
    return selected ? new_trace_like(self, selected.get()) : nullptr;
}

// The path with one key more at its end: what concatenating a one-key tuple gives, made at once.
PyObject* extended_path(PyObject* path, PyObject* key) {
    Py_ssize_t count = PyTuple_GET_SIZE(path);
    PyObject* longer = PyTuple_New(count + 1);
    if (longer == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(longer, i, Py_NewRef(PyTuple_GET_ITEM(path, i)));
    }
    // PyTuple_SET_ITEM steals a reference, hence Py_NewRef for each element. With two keys in
    // path, longer has three slots and the new key goes into slot 2.
    PyTuple_SET_ITEM(longer, count, Py_NewRef(key));
    return longer;
}

// Python also calls this slot when only the right operand is a trace, so left must be tested
// before it is read as one. The result takes the class of left.
PyObject* trace_add(PyObject* left, PyObject* right) {
    assert_gil_held();
    // The trace is always the left operand; no reflected addition.
    if (!is_member_trace(left)) Py_RETURN_NOTIMPLEMENTED;
    PyObject* path = path_of(left);
    if (path == nullptr) return nullptr;
    OwnedRef keys;
    if (is_member_trace(right)) {
        PyObject* other = path_of(right);
        if (other == nullptr) return nullptr;
        keys = OwnedRef(PySequence_Concat(path, other));
    } else if (is_member_key(right)) {
        keys = OwnedRef(extended_path(path, right));
    } else {
        // Raising here, unlike returning NotImplemented, keeps Python from trying a reflected
        // addition on the right operand.
        PyErr_SetString(PyExc_RuntimeError, "Can only add a key or trace");
        return nullptr;
    }
    return keys ? new_trace_like(left, keys.get()) : nullptr;
}

PyObject* trace_richcompare(PyObject* self, PyObject* other, int op) {
    assert_gil_held();
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // A bare tuple with the same keys is unequal to the trace. This is decided before any path is
    // read, so an unset path raises only when two traces are compared.
    if (!is_member_trace(other)) return PyBool_FromLong(op == Py_NE);
    PyObject* mine = path_of(self);
    if (mine == nullptr) return nullptr;
    PyObject* theirs = path_of(other);
    if (theirs == nullptr) return nullptr;
    int equal = PyObject_RichCompareBool(mine, theirs, Py_EQ);
    if (equal < 0) return nullptr;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// Hashes the same path that trace_richcompare compares, so equal traces have equal hashes, whether
// they were made from a list or a tuple.
Py_hash_t trace_hash(PyObject* self) {
    assert_gil_held();
    PyObject* path = path_of(self);
    return path != nullptr ? PyObject_Hash(path) : -1;
}

using Conversion = PyObject* (*)(PyObject*);

// The texts of the keys joined with dots.
PyObject* trace_text(PyObject* self, Conversion convert) {
    PyObject* path = path_of(self);
    if (path == nullptr) return nullptr;
    Py_ssize_t count = PyTuple_GET_SIZE(path);
    // The slots start as null, and releasing a partly filled list is allowed, so the early returns
    // in the loop need no cleanup.
    OwnedRef texts(PyList_New(count));
    if (!texts) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyTuple_GET_ITEM(path, i);  // Borrowed reference
        if (!is_member_key(key)) return raise_expected_type("a trace's key", "a MemberKey", key);
        PyObject* text = convert(key);
        if (text == nullptr) return nullptr;
        PyList_SET_ITEM(texts.get(), i, text);
    }
    return PyUnicode_Join(interned<".">().ptr(), texts.get());
}

PyObject* trace_str(PyObject* self) {
    assert_gil_held();
    return trace_text(self, PyObject_Str);
}
PyObject* trace_repr(PyObject* self) {
    assert_gil_held();
    return trace_text(self, PyObject_Repr);
}

// The name is not split: "a.b" gives one key here but two in from_dotted.
PyObject* from_name(PyObject* cls, PyObject* name) {
    assert_gil_held();
    if (!PyUnicode_Check(name)) return raise_expected_type("name", "a str", name);
    OwnedRef key(new_member_key(name));
    if (!key) return nullptr;
    OwnedRef keys(PyList_New(1));
    if (!keys) return nullptr;
    // The list takes over the key's reference, so key must give it up through release() or it
    // would be dropped twice.
    PyList_SET_ITEM(keys.get(), 0, key.release());
    return new_member_trace(reinterpret_cast<PyTypeObject*>(cls), keys.get());
}

PyObject* from_dotted(PyObject* cls, PyObject* dotted) {
    assert_gil_held();
    if (!PyUnicode_Check(dotted)) return raise_expected_type("dotted name", "a str", dotted);
    // The -1 sets no limit on the splits, and adjacent dots still yield a part: "a..b" becomes
    // three keys.
    OwnedRef keys(PyUnicode_Split(dotted, interned<".">().ptr(), -1));
    if (!keys) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = new_member_key(PyList_GET_ITEM(keys.get(), i));
        if (key == nullptr) return nullptr;
        // The list is reused in place, so its slots are already filled; PyList_SET_ITEM would leak
        // the str that each key replaces.
        PyList_SetItem(keys.get(), i, key);  // steals the key, releases the part
    }
    return new_member_trace(reinterpret_cast<PyTypeObject*>(cls), keys.get());
}

PyObject* trace_post_init(PyObject* self, PyObject*) {
    assert_gil_held();
    if (derive_path(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* trace_getstate(PyObject* self, PyObject*) {
    assert_gil_held();
    return at_python_boundary([self] { return fields_state(self, kTraceFields); });
}

PyObject* trace_setstate(PyObject* self, PyObject* state) {
    assert_gil_held();
    return at_python_boundary([self, state] {
        restore_fields(self, state);
        return py::none();
    });
}

// Serves __reduce_ex__ too, whose protocol argument is ignored, so the result is the same for
// every protocol.
PyObject* trace_reduce(PyObject* self, PyObject*) {
    assert_gil_held();
    return at_python_boundary([self] { return reduce_to_fields(self, kTraceFields); });
}

PyGetSetDef trace_getset[] = {
    {"keys", get_keys, set_keys, "The keys the trace was made from, as passed.", nullptr},
    {"path", get_path, set_path, "The keys as a tuple, module first.", nullptr},
    {"value", get_path, nullptr, "The trace's path (read-only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef trace_methods[] = {
    {"from_name", from_name, METH_O | METH_CLASS, "The trace of the single key MemberKey(name)."},
    {"from_dotted", from_dotted, METH_O | METH_CLASS,
     "The trace of one key per part of a dotted name."},
    {"__post_init__", trace_post_init, METH_NOARGS, "Derives path from keys."},
    {"__getstate__", trace_getstate, METH_NOARGS, "The fields that are set, by name."},
    {"__setstate__", trace_setstate, METH_O, "Sets the fields of a pickled state."},
    {"__reduce__", trace_reduce, METH_NOARGS, nullptr},
    {"__reduce_ex__", trace_reduce, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The hash slot must stay beside the comparison slot: a type that defines only the comparison
// becomes unhashable.
PyType_Slot trace_slots[] = {
    {Py_tp_doc, const_cast<char*>("MemberTrace(keys)\n--\n\n"
                                  "The path of member keys from the module down to a member.")},
    {Py_tp_new, reinterpret_cast<void*>(trace_new)},
    {Py_tp_init, reinterpret_cast<void*>(trace_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(trace_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(trace_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(trace_clear)},
    {Py_tp_richcompare, reinterpret_cast<void*>(trace_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(trace_hash)},
    {Py_tp_str, reinterpret_cast<void*>(trace_str)},
    {Py_tp_repr, reinterpret_cast<void*>(trace_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(trace_iter)},
    {Py_mp_length, reinterpret_cast<void*>(trace_length)},
    {Py_sq_length, reinterpret_cast<void*>(trace_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(trace_subscript)},
    {Py_nb_add, reinterpret_cast<void*>(trace_add)},
    {Py_nb_bool, reinterpret_cast<void*>(trace_bool)},
    {Py_tp_getset, trace_getset},
    {Py_tp_methods, trace_methods},
    {0, nullptr},
};

PyType_Spec trace_spec = {
    "tamberlox.fast.modules.member_keys.MemberTrace",
    sizeof(MemberTraceObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    trace_slots,
};

}  // namespace

// Each call builds a separate class. Once set_member_key_types installs another, is_member_trace
// no longer accepts instances of the earlier one.
PyTypeObject* create_member_trace_type() {
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&trace_spec));
    if (type == nullptr) return nullptr;
    register_compiled_type(type);
    return type;
}

// This is a full Python call, so a subclass's own __new__ and __init__ run and must accept keys as
// the single positional argument.
PyObject* new_member_trace(PyTypeObject* type, PyObject* keys) {
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), keys);
}

}  // namespace tamberlox::fast
