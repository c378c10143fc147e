// ScopeTrackingVisitor: walks a module tree keeping the names of the enclosing module, classes
// and function, and replaces each comprehension by an eval of its text in the namespace that the
// frame runtime builds for that scope, so a restarted frame's comprehensions see its variables.
#include <array>
#include <string>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/handler_methods.hpp"
#include "fast/ast_tools/visitors/visitors.hpp"
#include "fast/frames/injector/injected_templates.hpp"
#include "fast/frames/injector/injector_internal.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast::frames {

using common::assert_gil_held;
using common::at_python_boundary;
using common::interned;
using common::OwnedRef;

namespace {

struct ScopeTrackingObject {
    PyObject_HEAD PyObject* scopes;  // a list of str, innermost last
    PyObject* in_function;           // Py_True or Py_False
};

PyTypeObject* scope_tracking_type = nullptr;  // strong references, for the life of the process
PyObject* pushed_scope_class = nullptr;
PyObject* function_scope_class = nullptr;

ScopeTrackingObject* as_tracker(PyObject* self) {
    return reinterpret_cast<ScopeTrackingObject*>(self);
}

int push(PyObject* self, PyObject* name) {
    return PyList_Append(as_tracker(self)->scopes, name);
}

int pop(PyObject* self) {
    PyObject* scopes = as_tracker(self)->scopes;
    Py_ssize_t size = PyList_GET_SIZE(scopes);
    return size > 0 ? PyList_SetSlice(scopes, size - 1, size, nullptr) : 0;
}

void set_in_function(PyObject* self, bool value) {
    Py_SETREF(as_tracker(self)->in_function, Py_NewRef(value ? Py_True : Py_False));
}

// The children of the node, walked with `name` pushed; the name is popped only when the walk
// ends normally.
PyObject* children_in_scope(PyObject* self, PyObject* node, PyObject* name) {
    if (push(self, name) < 0) return nullptr;
    OwnedRef result(transform_node_children(self, node));
    if (!result || pop(self) < 0) return nullptr;
    return result.release();
}

PyObject* node_name(PyObject* node) {
    return PyObject_GetAttr(node, interned<"name">().ptr());
}

PyObject* current_scope(PyObject* self) {
    PyObject* scopes = as_tracker(self)->scopes;
    Py_ssize_t size = PyList_GET_SIZE(scopes);
    if (size == 0) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    return Py_NewRef(PyList_GET_ITEM(scopes, size - 1));
}

PyObject* scope_eval(PyObject* node, PyObject* scope) {
    if (!PyUnicode_Check(scope)) return raise_expected_type("scope", "a str", scope);
    return at_python_boundary([&] {
        py::handle comprehension(node);
        py::object source = common::cached_import<"ast", "unparse">()(comprehension);
        std::string text =
            scope_expression(hook_references(), string_literal(source), string_literal(scope));
        py::object expression = parse_dedented_statements(text)[0].attr("value");
        return move_to_line(expression, comprehension.attr("lineno").cast<long>());
    });
}

// --- handlers -----------------------------------------------------------------------------

PyObject* visit_module(PyObject* self, PyObject* node) {
    return children_in_scope(self, node, interned<"<module>">().ptr());
}

PyObject* visit_class(PyObject* self, PyObject* node) {
    OwnedRef name(node_name(node));
    return name ? children_in_scope(self, node, name.get()) : nullptr;
}

int is_plain_function(PyObject* statement) {
    const py::object& function_def = common::cached_import<"ast", "FunctionDef">();
    return PyObject_IsInstance(statement, function_def.ptr());
}

// Only the body is walked, each statement's children with the function's name pushed; a `def`
// directly in the body, and any function met below while in_function holds, stays as it is.
PyObject* visit_function(PyObject* self, PyObject* node) {
    if (as_tracker(self)->in_function == Py_True) return Py_NewRef(node);
    OwnedRef name(node_name(node));
    OwnedRef body(name ? PyObject_GetAttr(node, interned<"body">().ptr()) : nullptr);
    if (!body) return nullptr;
    set_in_function(self, true);
    for (Py_ssize_t i = 0; i < PySequence_Size(body.get()); ++i) {
        OwnedRef statement(PySequence_GetItem(body.get(), i));
        if (!statement) return nullptr;
        int skipped = is_plain_function(statement.get());
        if (skipped < 0) return nullptr;
        if (skipped) continue;
        OwnedRef result(children_in_scope(self, statement.get(), name.get()));
        if (!result || PySequence_SetItem(body.get(), i, result.get()) < 0) return nullptr;
    }
    set_in_function(self, false);
    return Py_NewRef(node);
}

// A comprehension that awaits runs only inside its coroutine; eval would reject its text.
bool is_asynchronous(py::handle comprehension) {
    const py::object& comprehension_class = common::cached_import<"ast", "comprehension">();
    const py::object& await_class = common::cached_import<"ast", "Await">();
    for (py::handle node : common::cached_import<"ast", "walk">()(comprehension)) {
        if (py::isinstance(node, await_class)) return true;
        if (py::isinstance(node, comprehension_class) && py::bool_(node.attr("is_async")))
            return true;
    }
    return false;
}

PyObject* visit_comprehension(PyObject* self, PyObject* node) {
    int asynchronous = -1;
    try {
        asynchronous = is_asynchronous(node) ? 1 : 0;
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
    if (asynchronous) return Py_NewRef(node);
    OwnedRef scope(current_scope(self));
    return scope ? scope_eval(node, scope.get()) : nullptr;
}

// --- the two context managers -------------------------------------------------------------

PyObject* make_scope_eval_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    assert_gil_held();
    (void)self;
    static const char* keywords[] = {"node", "scope", nullptr};
    PyObject* node = nullptr;
    PyObject* scope = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:make_scope_eval",
                                     const_cast<char**>(keywords), &node, &scope)) {
        return nullptr;
    }
    return scope_eval(node, scope);
}

PyObject* push_scope_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    assert_gil_held();
    static const char* keywords[] = {"name", nullptr};
    PyObject* name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:push_scope", const_cast<char**>(keywords),
                                     &name)) {
        return nullptr;
    }
    return PyObject_CallFunctionObjArgs(pushed_scope_class, self, name, nullptr);
}

PyObject* function_scope_method(PyObject* self, PyObject*) {
    assert_gil_held();
    return PyObject_CallOneArg(function_scope_class, self);
}

py::object make_pushed_scope_class(py::handle module) {
    return common::ClassBuilder(module, "_PushedScope")
        .method("__init__",
                [](py::object self, py::object visitor, py::object name) {
                    self.attr("visitor") = visitor;
                    self.attr("name") = name;
                })
        .method("__enter__",
                [](py::object self) {
                    if (push(self.attr("visitor").ptr(), self.attr("name").ptr()) < 0)
                        throw py::error_already_set();
                })
        .method("__exit__",
                [](py::object self, py::object type, py::object, py::object) {
                    if (type.is_none() && pop(self.attr("visitor").ptr()) < 0)
                        throw py::error_already_set();
                    return false;
                })
        .build();
}

py::object make_function_scope_class(py::handle module) {
    return common::ClassBuilder(module, "_FunctionScope")
        .method("__init__",
                [](py::object self, py::object visitor) { self.attr("visitor") = visitor; })
        .method("__enter__",
                [](py::object self) { set_in_function(self.attr("visitor").ptr(), true); })
        .method("__exit__",
                [](py::object self, py::object type, py::object, py::object) {
                    if (type.is_none()) set_in_function(self.attr("visitor").ptr(), false);
                    return false;
                })
        .build();
}

// --- fields -------------------------------------------------------------------------------

PyObject* get_scopes(PyObject* self, void*) {
    assert_gil_held();
    return Py_NewRef(as_tracker(self)->scopes);
}

int set_scopes(PyObject* self, PyObject* value, void*) {
    assert_gil_held();
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "scopes cannot be deleted");
        return -1;
    }
    if (!PyList_Check(value)) {
        raise_expected_type("scopes", "a list", value);
        return -1;
    }
    Py_SETREF(as_tracker(self)->scopes, Py_NewRef(value));
    return 0;
}

PyObject* get_in_function(PyObject* self, void*) {
    assert_gil_held();
    return Py_NewRef(as_tracker(self)->in_function);
}

int set_in_function_field(PyObject* self, PyObject* value, void*) {
    assert_gil_held();
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "in_function cannot be deleted");
        return -1;
    }
    if (!PyBool_Check(value)) {
        raise_expected_type("in_function", "a bool", value);
        return -1;
    }
    set_in_function(self, value == Py_True);
    return 0;
}

PyObject* get_current_scope(PyObject* self, void*) {
    assert_gil_held();
    return current_scope(self);
}

PyGetSetDef tracker_getset[] = {
    {"scopes", get_scopes, set_scopes, "Names of the enclosing scopes, innermost last.", nullptr},
    {"in_function", get_in_function, set_in_function_field,
     "True while the body of the outermost function is walked.", nullptr},
    {"current_scope", get_current_scope, nullptr, "The innermost scope name.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kHandlerDoc = "Rewrites the node; returns what takes its place.";

PyMethodDef tracker_methods[] = {
    {"push_scope",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(push_scope_method)),
     METH_VARARGS | METH_KEYWORDS,
     "push_scope($self, /, name)\n--\n\nA context manager: the name is the innermost scope "
     "inside the block."},
    {"function_scope", function_scope_method, METH_NOARGS,
     "function_scope($self, /)\n--\n\nA context manager: in_function holds inside the block."},
    {"make_scope_eval",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(make_scope_eval_method)),
     METH_VARARGS | METH_KEYWORDS,
     "make_scope_eval($self, /, node, scope)\n--\n\nThe eval expression that replaces the "
     "comprehension in the named scope."},
    {"visit_Module", as_c_function(node_handler<visit_module>), kFastCall, kHandlerDoc},
    {"visit_ClassDef", as_c_function(node_handler<visit_class>), kFastCall, kHandlerDoc},
    {"visit_FunctionDef", as_c_function(node_handler<visit_function>), kFastCall, kHandlerDoc},
    {"visit_AsyncFunctionDef", as_c_function(node_handler<visit_function>), kFastCall, kHandlerDoc},
    {"visit_ListComp", as_c_function(node_handler<visit_comprehension>), kFastCall, kHandlerDoc},
    {"visit_SetComp", as_c_function(node_handler<visit_comprehension>), kFastCall, kHandlerDoc},
    {"visit_DictComp", as_c_function(node_handler<visit_comprehension>), kFastCall, kHandlerDoc},
    {"visit_GeneratorExp", as_c_function(node_handler<visit_comprehension>), kFastCall,
     kHandlerDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* tracker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    assert_gil_held();
    static const char* keywords[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":ScopeTrackingVisitor",
                                     const_cast<char**>(keywords))) {
        return nullptr;
    }
    OwnedRef self(allocate_compiled(type));
    if (!self) return nullptr;
    as_tracker(self.get())->scopes = PyList_New(0);
    as_tracker(self.get())->in_function = Py_NewRef(Py_False);
    if (as_tracker(self.get())->scopes == nullptr) return nullptr;
    return self.release();
}

void tracker_dealloc(PyObject* self) {
    assert_gil_held();
    Py_CLEAR(as_tracker(self)->scopes);
    Py_CLEAR(as_tracker(self)->in_function);
    free_instance(self);
}

}  // namespace

py::object create_scope_tracking_type(py::handle transformer, py::handle module) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("ScopeTrackingVisitor()\n--\n\n"
                                      "Replaces each comprehension by an eval of its text in "
                                      "the namespace of its enclosing scope.")},
        {Py_tp_new, reinterpret_cast<void*>(tracker_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(tracker_dealloc)},
        {Py_tp_methods, tracker_methods},
        {Py_tp_getset, tracker_getset},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "tamberlox.fast.frames.injector.ScopeTrackingVisitor",
        sizeof(ScopeTrackingObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        slots,
    };
    py::tuple bases = py::make_tuple(transformer);
    py::object cls = common::steal(PyType_FromSpecWithBases(&spec, bases.ptr()));
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    register_compiled_type(type);
    Py_XSETREF(scope_tracking_type, reinterpret_cast<PyTypeObject*>(cls.inc_ref().ptr()));
    Py_XSETREF(pushed_scope_class, make_pushed_scope_class(module).release().ptr());
    Py_XSETREF(function_scope_class, make_function_scope_class(module).release().ptr());
    return cls;
}

py::object run_scope_tracking(py::handle tree) {
    py::handle visitor_class(reinterpret_cast<PyObject*>(scope_tracking_type));
    return visitor_class().attr("visit")(tree);
}

}  // namespace tamberlox::fast::frames
