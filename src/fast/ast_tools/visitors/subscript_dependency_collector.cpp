// SubscriptDependencyCollector: the uses of a dictionary item, each subscript `name[key]` whose
// name and key make the item's path. While the walk is inside subscripts of plain names, the
// collector's trace holds those names, outermost first.
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"
#include "fast/ast_tools/visitors/dependency_collectors.hpp"
#include "fast/ast_tools/visitors/handler_methods.hpp"
#include "fast/ast_tools/visitors/visitors.hpp"
#include "fast/modules/member_keys/member_keys.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast {

namespace py = pybind11;
using common::assert_gil_held;
using common::interned;
using common::OwnedRef;

namespace {

// What push_key returns: a context manager with strong references to the collector and the
// subscript node. It stores no trace of its own; entering and leaving replace the one on the
// collector.
struct KeyPushObject {
    PyObject_HEAD PyObject* collector;
    PyObject* node;
};

PyTypeObject* key_push_type = nullptr;  // a strong reference, to the latest class

KeyPushObject* as_push(PyObject* self) {
    return reinterpret_cast<KeyPushObject*>(self);
}

// Entering: the name of the subscript's value joins the trace.
int push_name(PyObject* collector, PyObject* node) {
    // Everything that can fail comes before set_collector_trace, so an error in these steps leaves
    // the collector's trace as it was.
    OwnedRef value(PyObject_GetAttr(node, interned<"value">().ptr()));
    if (!value) return -1;
    // visit_subscript has already made this check, but push_key is a method that Python code can
    // call with any node.
    if (!PyObject_TypeCheck(value.get(), ast_types().name)) {
        PyErr_SetNone(PyExc_AssertionError);
        return -1;
    }
    OwnedRef identifier(PyObject_GetAttr(value.get(), interned<"id">().ptr()));
    if (!identifier) return -1;
    OwnedRef key(new_member_key(identifier.get()));
    if (!key) return -1;
    PyObject* trace = collector_trace(collector);  // Borrowed reference
    if (trace == nullptr) return -1;
    // The sum takes the place of the collector's trace. With x in the trace, entering y[0] inside
    // x[y[0]] makes it x, y.
    OwnedRef longer(PyNumber_Add(trace, key.get()));
    return longer ? set_collector_trace(collector, longer.get()) : -1;
}

// Leaving normally: a new trace of every key of the trace's path but the last.
int pop_name(PyObject* collector) {
    // Nothing was saved on entry: the last key is dropped whatever it is, so the body must leave
    // the trace as long as it found it.
    PyObject* trace = collector_trace(collector);  // Borrowed reference
    if (trace == nullptr) return -1;
    OwnedRef path(PyObject_GetAttr(trace, interned<"path">().ptr()));
    if (!path) return -1;
    Py_ssize_t length = PyObject_Size(path.get());
    if (length < 0) return -1;
    // A path of three keys is cut to [0:2]. An empty path gives [0:0], not an end of -1, which
    // would count from the back.
    OwnedRef keys(PySequence_GetSlice(path.get(), 0, length > 0 ? length - 1 : 0));
    if (!keys) return -1;
    OwnedRef shorter(new_member_trace(member_trace_type(), keys.get()));
    return shorter ? set_collector_trace(collector, shorter.get()) : -1;
}

int push_traverse(PyObject* self, visitproc visit, void* arg) {
    assert_gil_held();
    // An instance of a heap type owns a reference to its type, so the cycle collector has to be
    // told of it too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_push(self)->collector);
    Py_VISIT(as_push(self)->node);
    return 0;
}

int push_clear(PyObject* self) {
    assert_gil_held();
    Py_CLEAR(as_push(self)->collector);
    Py_CLEAR(as_push(self)->node);
    return 0;
}

void push_dealloc(PyObject* self) {
    assert_gil_held();
    // Untracked before the fields are cleared, so that a collection started by those releases
    // cannot traverse a half-destroyed object.
    PyObject_GC_UnTrack(self);
    push_clear(self);
    free_instance(self);
}

// Gives None, so "with collector.push_key(node) as x" binds None. When push_name fails, the with
// statement never calls __exit__.
PyObject* push_enter(PyObject* self, PyObject*) {
    assert_gil_held();
    if (push_name(as_push(self)->collector, as_push(self)->node) < 0) return nullptr;
    Py_RETURN_NONE;
}

// An exception of the body passes through and leaves the name in the trace.
PyObject* push_exit(PyObject* self, PyObject* args) {
    assert_gil_held();
    PyObject* error_type = Py_None;
    PyObject* error = Py_None;
    PyObject* traceback = Py_None;
    if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &error_type, &error, &traceback)) {
        return nullptr;
    }
    // Only the exception type is looked at; None means that the body ended normally. The False
    // returned below lets an exception go on.
    if (error_type == Py_None && pop_name(as_push(self)->collector) < 0) return nullptr;
    Py_RETURN_FALSE;
}

PyMethodDef push_methods[] = {
    {"__enter__", push_enter, METH_NOARGS, "Adds the key of the subscript's name to the trace."},
    {"__exit__", push_exit, METH_VARARGS,
     "Takes the key off the trace again, unless the body raised."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* push_key(PyObject* self, PyObject* node) {
    // PyObject_GC_New leaves the fields uninitialized, so both are filled before tracking starts;
    // from then on a collection may call push_traverse at any time.
    KeyPushObject* push = PyObject_GC_New(KeyPushObject, key_push_type);
    if (push == nullptr) return nullptr;
    push->collector = Py_NewRef(self);
    push->node = Py_NewRef(node);
    PyObject_GC_Track(push);
    return reinterpret_cast<PyObject*>(push);
}

// -1 with TypeError unless the comparison gave a bool; else whether it held.
int compared_true(PyObject* result) {
    // A null result is a comparison that raised; its error is already set and is passed on as -1.
    if (result == nullptr) return -1;
    if (!PyBool_Check(result)) {
        raise_expected_type("a path comparison", "a bool", result);
        return -1;
    }
    return result == Py_True;
}

// The body of visit_Subscript while the subscript's name is in the trace.
int collect_in_subscript(PyObject* self, PyObject* node) {
    PyObject* trace = collector_trace(self);  // Borrowed reference
    if (trace == nullptr) return -1;
    // The collector may get another trace while the Python code called below runs; this reference
    // keeps the one read here alive until the end.
    OwnedRef trace_held = OwnedRef::borrow(trace);
    OwnedRef index(PyObject_GetAttr(node, interned<"slice">().ptr()));
    if (!index) return -1;
    OwnedRef key(new_member_key(index.get()));
    if (!key) return -1;
    // For d["k"] the trace is d and the slice gives the key "k", so the candidate is d, "k".
    OwnedRef candidate(PyNumber_Add(trace, key.get()));
    if (!candidate) return -1;
    // An addition can return any object, so the type is checked before the sum is compared as a
    // path.
    if (!is_member_trace(candidate.get())) {
        raise_expected_type("a path", "a MemberTrace", candidate.get());
        return -1;
    }
    PyObject* member = collector_member(self);  // Borrowed reference
    if (member == nullptr) return -1;
    OwnedRef relative(PyObject_GetAttr(member, interned<"relative_trace">().ptr()));
    if (!relative) return -1;
    if (!is_member_trace(relative.get())) {
        raise_expected_type("a member's relative_trace", "a MemberTrace", relative.get());
        return -1;
    }
    OwnedRef same(PyObject_RichCompare(candidate.get(), relative.get(), Py_EQ));
    int found = compared_true(same.get());
    // On a match the subscript is recorded and its children are not walked. -1 is an error, and
    // only 0 goes on to the prefix test.
    if (found != 0) return found < 0 ? -1 : record_dependency(self, node);
    // Walked into only while the names entered so far lead towards the member.
    Py_ssize_t length = PyObject_Size(trace);
    if (length < 0) return -1;
    // With a member path of d, "k" and the trace d, the length is 1 and the prefix is d, so the
    // children are walked. With the trace x the comparison fails and the walk stops here.
    OwnedRef prefix(PySequence_GetSlice(relative.get(), 0, length));
    if (!prefix) return -1;
    OwnedRef leads(PyObject_RichCompare(trace, prefix.get(), Py_EQ));
    int towards = compared_true(leads.get());
    // Both outcomes are already valid results: 0 means done without walking further, -1 an error.
    if (towards <= 0) return towards;
    OwnedRef walked(walk_node_children(self, node));
    return walked ? 0 : -1;
}

// The body runs inside the receiver's push_key(node), looked up by name and entered as a `with`
// statement enters it.
PyObject* visit_subscript(PyObject* self, PyObject* node) {
    OwnedRef value(PyObject_GetAttr(node, interned<"value">().ptr()));
    if (!value) return nullptr;
    // A subscript of anything but a plain name, such as f()[0] or a.b["k"], ends the walk at this
    // node: None is returned and its children are not visited.
    if (!PyObject_TypeCheck(value.get(), ast_types().name)) Py_RETURN_NONE;
    return common::at_python_boundary([&] {
        py::object manager = py::handle(self).attr(interned<"push_key">())(py::handle(node));
        // A failure of the body has to leave it as a C++ exception, so that the manager's __exit__
        // sees an error and at_python_boundary can hand it back to the interpreter.
        common::with_context(manager, [&] { common::checked(collect_in_subscript(self, node)); });
        return py::none();
    });
}

// push_key has to stay in this table: visit_subscript finds it by attribute lookup, which also
// lets a subclass supply its own manager.
PyMethodDef collector_methods[] = {
    {"push_key", as_c_function(node_handler<push_key>), kFastCall,
     "push_key($self, /, node)\n--\n\nA context manager: while it is entered, the key of the "
     "subscript's name ends the trace."},
    {"visit_Subscript", as_c_function(node_handler<visit_subscript>), kFastCall,
     "Records the subscript when its name and key make the member's path."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Python code can neither instantiate nor subclass KeyPush, so instances come from push_key with
// both fields set.
PyTypeObject* create_key_push_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(push_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(push_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(push_clear)},
        {Py_tp_methods, push_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "tamberlox.fast.ast_tools.visitors.KeyPush",
        sizeof(KeyPushObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (type != nullptr) {
        // The module init drops the returned reference at once; this one keeps the class alive for
        // push_key.
        Py_XSETREF(key_push_type, reinterpret_cast<PyTypeObject*>(Py_NewRef(type)));
    }
    return type;
}

// The class can be made before KeyPush, but a walk that meets a subscript of a name needs
// create_key_push_type to have run.
PyTypeObject* create_subscript_dependency_collector_type(PyTypeObject* base_type) {
    return create_collector_type(
        base_type, CollectorLayout::kSubscript,
        "tamberlox.fast.ast_tools.visitors.SubscriptDependencyCollector",
        "SubscriptDependencyCollector(member)\n--\n\n"
        "Collects the subscripts name[key] whose name and key make the path of the member, a "
        "dictionary item.",
        collector_methods);
}

}  // namespace tamberlox::fast
