#include "fast/ast_tools/node_dispatch.hpp"

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlox::fast {

using common::OwnedRef;

namespace {

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) Py_FatalError("tamberlox_fast_native: cannot create a method name");
    return name;
}

struct HandlerNameEntry {
    PyObject* class_name;    // the class's name object when built (identity marks a rename)
    PyObject* handler_name;  // interned
};

// Keyed by node class, holding a reference to each class so no address is ever reused. Only
// touched with the GIL held; leaked at exit with the other process-wide references.
std::unordered_map<PyTypeObject*, HandlerNameEntry>& handler_names() {
    static auto* names = new std::unordered_map<PyTypeObject*, HandlerNameEntry>();
    return *names;
}

// A direct-mapped front of the map, so the common case costs no hashing. Entries borrow the
// map's references and are rewritten whenever the map entry of their class changes.
struct RecentHandlerName {
    PyTypeObject* node_class = nullptr;
    PyObject* class_name = nullptr;
    PyObject* handler_name = nullptr;
};
constexpr std::size_t kRecentSlots = 256;
RecentHandlerName recent_names[kRecentSlots];

RecentHandlerName& recent_slot(PyTypeObject* node_class) {
    return recent_names[(reinterpret_cast<std::uintptr_t>(node_class) >> 4) % kRecentSlots];
}

// The class's __name__ as a new reference.
PyObject* class_name_of(PyTypeObject* node_class) {
    if (PyType_HasFeature(node_class, Py_TPFLAGS_HEAPTYPE)) {
        return Py_NewRef(reinterpret_cast<PyHeapTypeObject*>(node_class)->ht_name);
    }
    return PyUnicode_FromString(_PyType_Name(node_class));
}

// Borrowed reference: the name object that __name__ reads right now, for static classes null.
PyObject* current_name_object(PyTypeObject* node_class) {
    if (!PyType_HasFeature(node_class, Py_TPFLAGS_HEAPTYPE)) return nullptr;
    return reinterpret_cast<PyHeapTypeObject*>(node_class)->ht_name;
}

int bind_descriptor(descrgetfunc get, PyObject* descriptor, PyObject* self, FoundMethod& found) {
    PyObject* bound = get(descriptor, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
    if (bound == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    found = FoundMethod{OwnedRef(bound), false};
    return 1;
}

// Few entries (one per native handler of the library), so a scan beats hashing.
std::vector<std::pair<PyCFunction, NodeOperation>>& node_operations() {
    static auto* operations = new std::vector<std::pair<PyCFunction, NodeOperation>>();
    return *operations;
}

}  // namespace

const DispatchNames& dispatch_names() {
    static const DispatchNames names{interned("generic_visit"), interned("_fields")};
    return names;
}

OwnedRef handler_name(PyTypeObject* node_class) {
    PyObject* current = current_name_object(node_class);
    RecentHandlerName& recent = recent_slot(node_class);
    if (recent.node_class == node_class && recent.class_name == current) {
        return OwnedRef::borrow(recent.handler_name);
    }
    auto& names = handler_names();
    auto entry = names.find(node_class);
    if (entry != names.end() && entry->second.class_name == current) {
        recent = {node_class, current, entry->second.handler_name};
        return OwnedRef::borrow(entry->second.handler_name);
    }
    OwnedRef class_name(class_name_of(node_class));
    if (!class_name) return {};
    if (!PyUnicode_Check(class_name.get())) {
        PyErr_Format(PyExc_TypeError, "a node class's __name__ must be a str, not %.200s",
                     Py_TYPE(class_name.get())->tp_name);
        return {};
    }
    PyObject* built = PyUnicode_FromFormat("visit_%U", class_name.get());
    if (built == nullptr) return {};
    PyUnicode_InternInPlace(&built);
    OwnedRef name(built);
    if (entry == names.end()) {
        Py_INCREF(node_class);
        names.emplace(node_class, HandlerNameEntry{Py_XNewRef(current), Py_NewRef(built)});
    } else {
        Py_XSETREF(entry->second.class_name, Py_XNewRef(current));
        Py_XSETREF(entry->second.handler_name, Py_NewRef(built));
    }
    recent = {node_class, current, built};
    return name;
}

// Follows the interpreter's generic attribute lookup (data descriptors on the class, then the
// instance dict, then other class attributes), stopping short of binding plain methods.
int find_method(PyObject* self, PyObject* name, FoundMethod& found) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        PyObject* attribute = nullptr;
        int result = _PyObject_LookupAttr(self, name, &attribute);
        found = FoundMethod{OwnedRef(attribute), false};
        return result;
    }
    OwnedRef descriptor = OwnedRef::borrow(_PyType_Lookup(type, name));
    descrgetfunc get = nullptr;
    bool method = false;
    if (descriptor) {
        PyTypeObject* kind = Py_TYPE(descriptor.get());
        method = PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR);
        if (!method) {
            get = kind->tp_descr_get;
            if (get != nullptr && kind->tp_descr_set != nullptr) {
                return bind_descriptor(get, descriptor.get(), self, found);
            }
        }
    }
    PyObject** dict_slot = _PyObject_GetDictPtr(self);
    if (dict_slot != nullptr && *dict_slot != nullptr) {
        OwnedRef dict = OwnedRef::borrow(*dict_slot);
        PyObject* attribute = PyDict_GetItemWithError(dict.get(), name);  // Borrowed reference
        if (attribute != nullptr) {
            found = FoundMethod{OwnedRef::borrow(attribute), false};
            return 1;
        }
        if (PyErr_Occurred()) return -1;
    }
    if (method) {
        found = FoundMethod{std::move(descriptor), true};
        return 1;
    }
    if (get != nullptr) return bind_descriptor(get, descriptor.get(), self, found);
    if (descriptor) {
        found = FoundMethod{std::move(descriptor), false};
        return 1;
    }
    return 0;
}

PyObject* call_found(const FoundMethod& found, PyObject* self, PyObject* node) {
    if (found.unbound) {
        PyObject* args[] = {self, node};
        return PyObject_Vectorcall(found.callable.get(), args, 2, nullptr);
    }
    // The slot before the argument may be borrowed by the callee (a bound method puts self
    // there), which saves it a copy of the arguments.
    PyObject* args[] = {nullptr, node};
    return PyObject_Vectorcall(found.callable.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               nullptr);
}

int find_generic_visit(PyObject* self, FoundMethod& generic) {
    int found = find_method(self, dispatch_names().generic_visit, generic);
    if (found == 0) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'generic_visit'",
                     _PyType_Name(Py_TYPE(self)));
    }
    return found > 0 ? 0 : -1;
}

int find_operations(PyObject* self, PyObject* node, FoundMethod& generic, FoundMethod& handler) {
    OwnedRef name = handler_name(Py_TYPE(node));
    if (!name) return -1;
    // The fallback is looked up first and on every call, as the walk's contract says.
    if (find_generic_visit(self, generic) < 0) return -1;
    return find_method(self, name.get(), handler) < 0 ? -1 : 0;
}

PyCFunction native_method_of(const FoundMethod& found, PyObject* self) {
    PyObject* callable = found.callable.get();
    if (!found.unbound || !Py_IS_TYPE(callable, &PyMethodDescr_Type)) return nullptr;
    auto* descriptor = reinterpret_cast<PyMethodDescrObject*>(callable);
    // A descriptor copied onto a class outside its own tree: the call would refuse the receiver,
    // and the work must never see an object of another layout.
    if (!PyObject_TypeCheck(self, descriptor->d_common.d_type)) return nullptr;
    return descriptor->d_method->ml_meth;
}

void register_node_operation(_PyCFunctionFastWithKeywords method, NodeOperation operation) {
    PyCFunction function = as_c_function(method);
    for (auto& [known, registered] : node_operations()) {
        // A module imported again after a failed import declares its operations again.
        if (known == function) {
            registered = operation;
            return;
        }
    }
    node_operations().emplace_back(function, operation);
}

NodeOperation node_operation_of(const FoundMethod& found, PyObject* self) {
    PyCFunction method = native_method_of(found, self);
    if (method == nullptr) return nullptr;
    for (const auto& [known, operation] : node_operations()) {
        if (known == method) return operation;
    }
    return nullptr;
}

PyObject* run_found(const FoundMethod& found, PyObject* self, PyObject* node) {
    if (NodeOperation operation = node_operation_of(found, self)) return operation(self, node);
    return call_found(found, self, node);
}

}  // namespace tamberlox::fast
