#include "fast/ast_tools/node_dispatch.hpp"

#include <utility>

#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast {

using common::interned;
using common::OwnedRef;

namespace {

// The handler names made so far, by the text of the class name they were made from: a dict of
// exact str to interned str. The name made from a text never changes, so it is made once per
// text and kept for the process. Created with the first walker class, under the GIL.
PyObject* known_handler_names = nullptr;

// What getattr(self, name) finds, looked up as the interpreter looks up a method it is about to
// call: a function or method descriptor that the visitor's class holds, and its own dict does
// not shadow, is left unbound and called with the visitor first, which spares a bound method
// per lookup; anything else is what getattr gives.
struct VisitorMethod {
    OwnedRef callable;
    bool unbound = false;
};

// 1 found, 0 missing (an AttributeError, cleared unless the method is `required`), -1 with an
// error set.
int find_method(PyObject* self, PyObject* name, VisitorMethod& found, bool required) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        // Held: a lookup in the instance dict may run code that changes the class.
        OwnedRef descriptor = OwnedRef::borrow(common::find_in_mro(type, name));
        if (descriptor &&
            PyType_HasFeature(Py_TYPE(descriptor.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            PyObject** dict_slot = common::instance_dict_slot(self);
            OwnedRef dict = OwnedRef::borrow(dict_slot != nullptr ? *dict_slot : nullptr);
            PyObject* own = dict ? PyDict_GetItemWithError(dict.get(), name) : nullptr;
            if (own != nullptr) {
                found.callable = OwnedRef::borrow(own);
                return 1;
            }
            if (PyErr_Occurred()) return -1;
            found.callable = std::move(descriptor);
            found.unbound = true;
            return 1;
        }
    }
    if (required) {
        found.callable = OwnedRef(PyObject_GetAttr(self, name));
        return found.callable ? 1 : -1;
    }
    PyObject* attribute = nullptr;
    int present = common::lookup_attribute(self, name, &attribute);
    found.callable = OwnedRef(attribute);
    return present;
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

}  // namespace

PyObject* handler_name(PyObject* node) {
    PyObject* node_class = reinterpret_cast<PyObject*>(Py_TYPE(node));
    OwnedRef class_name(PyObject_GetAttr(node_class, interned<"__name__">().ptr()));
    if (!class_name) return nullptr;
    if (!PyUnicode_Check(class_name.get())) {
        return raise_expected_type("a node class's __name__", "a str", class_name.get());
    }
    // Only an exact str is a key: its hash and equality run no code.
    const bool kept = PyUnicode_CheckExact(class_name.get());
    if (kept) {
        PyObject* known = PyDict_GetItemWithError(known_handler_names, class_name.get());
        if (known != nullptr) return Py_NewRef(known);
        if (PyErr_Occurred()) return nullptr;
    }
    PyObject* made = PyUnicode_FromFormat("visit_%U", class_name.get());
    if (made == nullptr) return nullptr;
    PyUnicode_InternInPlace(&made);
    OwnedRef name(made);
    if (kept && PyDict_SetItem(known_handler_names, class_name.get(), made) < 0) return nullptr;
    return name.release();
}

PyObject* dispatch_to_handler(PyObject* self, PyObject* node) {
    OwnedRef name(handler_name(node));
    if (!name) return nullptr;
    // The fallback is looked up first, on every visit, whether or not a handler is found.
    VisitorMethod generic;
    if (find_method(self, interned<"generic_visit">().ptr(), generic, true) < 0) return nullptr;
    VisitorMethod handler;
    int present = find_method(self, name.get(), handler, false);
    if (present < 0) return nullptr;
    return call_method(present > 0 ? handler : generic, self, node);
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
