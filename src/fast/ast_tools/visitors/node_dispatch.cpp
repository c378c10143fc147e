#include "fast/ast_tools/visitors/visitors.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast {

namespace py = pybind11;
using common::interned;
using common::OwnedRef;

namespace {

// The handler names made so far, by the text of the class name they were made from: a dict of
// exact str to interned str. The name made from a text never changes, so it is made once per
// text and held for the process. Created with the first walker class, under the GIL.
PyObject* known_handler_names = nullptr;

// The same answers by the identity of the class-name object, which each class keeps: a visit
// finds the name of its node's class by one comparison. Each entry holds its class name, so
// no other object can take its address; the handler names are held by the dict.
struct RecentName {
    PyObject* class_name = nullptr;
    PyObject* handler_name = nullptr;  // borrowed from known_handler_names
};
std::array<RecentName, 256> recent_names;

RecentName& recent_slot(PyObject* class_name) {
    // Objects lie 16 bytes apart at least; the multiplication spreads nearby addresses over the
    // table.
    auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(class_name));
    return recent_names[((address >> 4) * 0x9E3779B97F4A7C15u) >> 56];
}

// What getattr(self, name) finds, looked up as the interpreter looks up a method it is about to
// call: a function or method descriptor of the visitor's class that its own dict does not
// shadow is left unbound, to be called with the visitor first.
struct VisitorMethod {
    OwnedRef callable;
    bool unbound = false;
};

// False with the error set when the lookup failed (AttributeError when the visitor has no such
// attribute).
bool find_method(PyObject* self, PyObject* name, VisitorMethod& found) {
    PyObject* method = nullptr;
    found.unbound = common::lookup_method(self, name, &method) == 1;
    found.callable = OwnedRef(method);
    return static_cast<bool>(found.callable);
}

PyObject* call_method(const VisitorMethod& method, PyObject* self, PyObject* node) {
    if (method.unbound) {
        PyObject* args[] = {self, node};
        return PyObject_Vectorcall(method.callable.get(), args, 2, nullptr);
    }
    // The slot before the argument may be used by the callee (a bound method puts the visitor
    // there), which spares it a copy of the arguments.
    PyObject* args[] = {nullptr, node};
    return PyObject_Vectorcall(method.callable.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               nullptr);
}

// The handler name made from a class name that is an exact str (borrowed), or null with an
// error set.
PyObject* known_handler_name(PyObject* class_name) {
    RecentName& recent = recent_slot(class_name);
    if (recent.class_name == class_name) return recent.handler_name;
    PyObject* known = PyDict_GetItemWithError(known_handler_names, class_name);
    if (known == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        OwnedRef made(common::at_python_boundary([class_name] {
            std::string text = py::cast<std::string>(py::handle(class_name));
            return interned(("visit_" + text).c_str());
        }));
        if (!made || PyDict_SetItem(known_handler_names, class_name, made.get()) < 0) {
            return nullptr;
        }
        known = made.get();
    }
    Py_XSETREF(recent.class_name, Py_NewRef(class_name));
    recent.handler_name = known;
    return known;
}

// "visit_" followed by the __name__ of the node's class, interned. New reference, or null with
// an error set.
PyObject* handler_name(PyObject* node) {
    PyObject* node_class = reinterpret_cast<PyObject*>(Py_TYPE(node));
    OwnedRef class_name(PyObject_GetAttr(node_class, interned<"__name__">().ptr()));
    if (!class_name) return nullptr;
    // Only an exact str is a key: its hash and equality run no code.
    if (PyUnicode_CheckExact(class_name.get())) {
        return Py_XNewRef(known_handler_name(class_name.get()));
    }
    if (!PyUnicode_Check(class_name.get())) {
        return raise_expected_type("a node class's __name__", "a str", class_name.get());
    }
    // Made each time from a name of a class derived from str.
    return common::at_python_boundary([&] {
        std::string text = py::cast<std::string>(py::handle(class_name.get()));
        return interned(("visit_" + text).c_str());
    });
}

}  // namespace

PyObject* dispatch_to_handler(PyObject* self, PyObject* node) {
    OwnedRef name(handler_name(node));
    if (!name) return nullptr;
    // The fallback is looked up first, on every visit, whether or not a handler is found.
    VisitorMethod generic;
    if (!find_method(self, interned<"generic_visit">().ptr(), generic)) return nullptr;
    VisitorMethod handler;
    if (find_method(self, name.get(), handler)) return call_method(handler, self, node);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    return call_method(generic, self, node);
}

PyObject* call_generic_visit(PyObject* self, PyObject* node) {
    return PyObject_CallMethodOneArg(self, interned<"generic_visit">().ptr(), node);
}

PyTypeObject* create_walker_type(const char* name, const char* doc, PyMethodDef* methods) {
    if (known_handler_names == nullptr) {
        known_handler_names = PyDict_New();
        if (known_handler_names == nullptr) return nullptr;
    }
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_new, reinterpret_cast<void*>(new_compiled_without_arguments)},
        {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    PyType_Spec spec = {name, sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (type == nullptr) return nullptr;
    register_compiled_type(type);
    return type;
}

}  // namespace tamberlox::fast
