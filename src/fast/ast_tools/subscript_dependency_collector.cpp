// SubscriptDependencyCollector: the uses of a dictionary item, each subscript `name[key]` whose
// name and key make the item's path. While the walk is inside subscripts of plain names, the
// collector's trace holds those names, outermost first.
#include "common/pyref.hpp"
#include "fast/ast_tools/dependency_collectors.hpp"
#include "fast/ast_tools/fast_node_visitor.hpp"
#include "fast/ast_tools/handler_methods.hpp"
#include "fast/ast_tools/node_dispatch.hpp"
#include "fast/modules/member_keys.hpp"
#include "fast/native/ast_types.hpp"
#include "fast/native/call_args.hpp"
#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast {

using common::OwnedRef;

namespace {

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) Py_FatalError("tamberlox_fast_native: cannot create a method name");
    return name;
}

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
    static PyObject* value_name = interned("value");
    static PyObject* id_name = interned("id");
    OwnedRef value(PyObject_GetAttr(node, value_name));
    if (!value) return -1;
    if (!PyObject_TypeCheck(value.get(), ast_types().name)) {
        PyErr_SetNone(PyExc_AssertionError);
        return -1;
    }
    OwnedRef identifier(PyObject_GetAttr(value.get(), id_name));
    if (!identifier) return -1;
    OwnedRef key(new_member_key(identifier.get()));
    if (!key) return -1;
    PyObject* trace = collector_trace(collector);  // Borrowed reference
    if (trace == nullptr) return -1;
    OwnedRef longer(PyNumber_Add(trace, key.get()));
    return longer ? set_collector_trace(collector, longer.get()) : -1;
}

// Leaving normally: a new trace of every key but the last.
int pop_name(PyObject* collector) {
    PyObject* trace = collector_trace(collector);  // Borrowed reference
    if (trace == nullptr) return -1;
    PyObject* path = reinterpret_cast<MemberTraceObject*>(trace)->path;  // Borrowed reference
    if (path == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "'MemberTrace' object has no attribute 'path'");
        return -1;
    }
    Py_ssize_t kept = PyTuple_GET_SIZE(path) > 0 ? PyTuple_GET_SIZE(path) - 1 : 0;
    OwnedRef keys(PyTuple_GetSlice(path, 0, kept));
    if (!keys) return -1;
    OwnedRef shorter(new_member_trace(member_trace_type(), keys.get()));
    return shorter ? set_collector_trace(collector, shorter.get()) : -1;
}

int push_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_push(self)->collector);
    Py_VISIT(as_push(self)->node);
    return 0;
}

int push_clear(PyObject* self) {
    Py_CLEAR(as_push(self)->collector);
    Py_CLEAR(as_push(self)->node);
    return 0;
}

void push_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    push_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* push_enter(PyObject* self, PyObject*) {
    if (push_name(as_push(self)->collector, as_push(self)->node) < 0) return nullptr;
    Py_RETURN_NONE;
}

// An exception of the body passes through and leaves the name in the trace.
PyObject* push_exit(PyObject* self, PyObject* args) {
    PyObject* error_type = Py_None;
    PyObject* error = Py_None;
    PyObject* traceback = Py_None;
    if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &error_type, &error, &traceback)) {
        return nullptr;
    }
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
    KeyPushObject* push = PyObject_GC_New(KeyPushObject, key_push_type);
    if (push == nullptr) return nullptr;
    push->collector = Py_NewRef(self);
    push->node = Py_NewRef(node);
    PyObject_GC_Track(push);
    return reinterpret_cast<PyObject*>(push);
}

PyObject* push_key_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
    PyObject* node = single_argument("push_key", "node", args, nargsf, kwnames);
    return node != nullptr ? push_key(self, node) : nullptr;
}

// -1 with TypeError unless the comparison gave a bool; else whether it held.
int compared_true(PyObject* result) {
    if (result == nullptr) return -1;
    if (!PyBool_Check(result)) {
        raise_expected_type("a path comparison", "a bool", result);
        return -1;
    }
    return result == Py_True;
}

// The body of visit_Subscript while the subscript's name is in the trace.
int collect_in_subscript(PyObject* self, PyObject* node) {
    static PyObject* slice_name = interned("slice");
    static PyObject* relative_name = interned("relative_trace");
    PyObject* trace = collector_trace(self);  // Borrowed reference
    if (trace == nullptr) return -1;
    OwnedRef trace_held = OwnedRef::borrow(trace);
    OwnedRef index(PyObject_GetAttr(node, slice_name));
    if (!index) return -1;
    OwnedRef key(new_member_key(index.get()));
    if (!key) return -1;
    OwnedRef candidate(PyNumber_Add(trace, key.get()));
    if (!candidate) return -1;
    if (!is_member_trace(candidate.get())) {
        raise_expected_type("a path", "a MemberTrace", candidate.get());
        return -1;
    }
    PyObject* member = collector_member(self);  // Borrowed reference
    if (member == nullptr) return -1;
    OwnedRef relative(PyObject_GetAttr(member, relative_name));
    if (!relative) return -1;
    if (!is_member_trace(relative.get())) {
        raise_expected_type("a member's relative_trace", "a MemberTrace", relative.get());
        return -1;
    }
    OwnedRef same(PyObject_RichCompare(candidate.get(), relative.get(), Py_EQ));
    int found = compared_true(same.get());
    if (found != 0) return found < 0 ? -1 : record_dependency(self, node);
    // Walked into only while the names entered so far lead towards the member.
    Py_ssize_t length = PyObject_Size(trace);
    if (length < 0) return -1;
    OwnedRef prefix(PySequence_GetSlice(relative.get(), 0, length));
    if (!prefix) return -1;
    OwnedRef leads(PyObject_RichCompare(trace, prefix.get(), Py_EQ));
    int towards = compared_true(leads.get());
    if (towards <= 0) return towards;
    OwnedRef walked(walk_node_children(self, node));
    return walked ? 0 : -1;
}

// A push_key of the receiver's own class: its result is used as any context manager would be.
int collect_with_manager(PyObject* self, PyObject* node, const FoundMethod& push) {
    static PyObject* enter_name = interned("__enter__");
    static PyObject* exit_name = interned("__exit__");
    OwnedRef manager(call_found(push, self, node));
    if (!manager) return -1;
    PyObject* manager_class = reinterpret_cast<PyObject*>(Py_TYPE(manager.get()));
    OwnedRef enter(PyObject_GetAttr(manager_class, enter_name));
    if (!enter) return -1;
    OwnedRef leave(PyObject_GetAttr(manager_class, exit_name));
    if (!leave) return -1;
    OwnedRef entered(PyObject_CallOneArg(enter.get(), manager.get()));
    if (!entered) return -1;
    if (collect_in_subscript(self, node) == 0) {
        OwnedRef done(PyObject_CallFunctionObjArgs(leave.get(), manager.get(), Py_None, Py_None,
                                                   Py_None, nullptr));
        return done ? 0 : -1;
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    OwnedRef suppressed(PyObject_CallFunctionObjArgs(leave.get(), manager.get(), type, value,
                                                     traceback != nullptr ? traceback : Py_None,
                                                     nullptr));
    int suppress = suppressed ? PyObject_IsTrue(suppressed.get()) : -1;
    if (suppress == 0) {
        PyErr_Restore(type, value, traceback);
        return -1;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return suppress > 0 ? 0 : -1;
}

PyObject* visit_subscript(PyObject* self, PyObject* node) {
    static PyObject* value_name = interned("value");
    static PyObject* push_name_text = interned("push_key");
    OwnedRef value(PyObject_GetAttr(node, value_name));
    if (!value) return nullptr;
    if (!PyObject_TypeCheck(value.get(), ast_types().name)) Py_RETURN_NONE;
    FoundMethod push;
    int present = find_method(self, push_name_text, push);
    if (present <= 0) {
        if (present == 0) {
            PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'push_key'",
                         _PyType_Name(Py_TYPE(self)));
        }
        return nullptr;
    }
    int done = 0;
    if (is_native_method(push, self, push_key_method)) {
        // The class's own push_key, entered and left without making its manager.
        if (push_name(self, node) < 0) return nullptr;
        done = collect_in_subscript(self, node);
        if (done == 0) done = pop_name(self);
    } else {
        done = collect_with_manager(self, node, push);
    }
    if (done < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* visit_subscript_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames) {
    PyObject* node = single_argument("visit_Subscript", "node", args, nargsf, kwnames);
    return node != nullptr ? visit_subscript(self, node) : nullptr;
}

PyMethodDef collector_methods[] = {
    {"push_key", as_c_function(push_key_method), kFastCall,
     "push_key($self, /, node)\n--\n\nA context manager: while it is entered, the key of the "
     "subscript's name ends the trace."},
    {"visit_Subscript", as_c_function(visit_subscript_method), kFastCall,
     "Records the subscript when its name and key make the member's path."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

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
        Py_INCREF(type);
        Py_XSETREF(key_push_type, type);
    }
    return type;
}

PyTypeObject* create_subscript_dependency_collector_type(PyTypeObject* base_type) {
    PyTypeObject* type = create_collector_type(
        base_type, CollectorLayout::kSubscript,
        "tamberlox.fast.ast_tools.visitors.SubscriptDependencyCollector",
        "SubscriptDependencyCollector(member)\n--\n\n"
        "Collects the subscripts name[key] whose name and key make the path of the member, a "
        "dictionary item.",
        collector_methods);
    if (type == nullptr) return nullptr;
    register_node_operation(visit_subscript_method, visit_subscript);
    return type;
}

}  // namespace tamberlox::fast
