#include "fast/modules/member_equality.hpp"

#include <unordered_map>

#include "common/pyref.hpp"
#include "fast/modules/collector_support.hpp"
#include "fast/modules/member_keys.hpp"

namespace tamberlox::fast::source_processor::collectors {

using common::OwnedRef;

namespace {

constexpr const char* kModuleModelModule = "tamberlox.keldro.source_analysis.module_model";

// Each member class of the module model with the __eq__ it had when the model loaded (strong
// references, kept for the process).
using EqualityByClass = std::unordered_map<PyTypeObject*, PyObject*>;

EqualityByClass gathered_member_classes() {
    static PyObject* eq_name = interned("__eq__");
    EqualityByClass classes;
    OwnedRef module(PyImport_ImportModule(kModuleModelModule));
    OwnedRef member(module ? PyObject_GetAttrString(module.get(), "Member") : nullptr);
    if (!member || !PyType_Check(member.get())) {
        PyErr_Clear();  // then every pair is compared by its __eq__
        return classes;
    }
    PyObject* names = PyModule_GetDict(module.get());  // Borrowed reference
    Py_ssize_t position = 0;
    PyObject* name = nullptr;   // Borrowed reference
    PyObject* value = nullptr;  // Borrowed reference
    while (PyDict_Next(names, &position, &name, &value)) {
        if (!PyType_Check(value)) continue;
        auto* cls = reinterpret_cast<PyTypeObject*>(value);
        if (!PyType_IsSubtype(cls, reinterpret_cast<PyTypeObject*>(member.get()))) continue;
        PyObject* eq = _PyType_Lookup(cls, eq_name);  // Borrowed reference
        if (eq == nullptr) continue;
        Py_INCREF(cls);
        classes.emplace(cls, Py_NewRef(eq));
    }
    return classes;
}

const EqualityByClass& member_classes() {
    static const EqualityByClass classes = gathered_member_classes();
    return classes;
}

bool compares_as_built(PyObject* object) {
    static PyObject* eq_name = interned("__eq__");
    PyTypeObject* cls = Py_TYPE(object);
    const EqualityByClass& classes = member_classes();
    auto found = classes.find(cls);
    return found != classes.end() && _PyType_Lookup(cls, eq_name) == found->second;
}

// The length of the member's trace; -1 when it has none to tell by (no error left set).
Py_ssize_t trace_length_of(PyObject* member) {
    static PyObject* trace_name = interned("trace");
    OwnedRef trace(PyObject_GetAttr(member, trace_name));
    if (!trace) {
        PyErr_Clear();  // the comparison itself raises what it raises
        return -1;
    }
    if (!Py_IS_TYPE(trace.get(), member_trace_type())) return -1;
    PyObject* path = reinterpret_cast<MemberTraceObject*>(trace.get())->path;
    return path != nullptr ? PyTuple_GET_SIZE(path) : -1;
}

}  // namespace

int surely_unequal_members(PyObject* a, PyObject* b) {
    if (!compares_as_built(a) || !compares_as_built(b)) return 0;
    Py_ssize_t length_a = trace_length_of(a);
    Py_ssize_t length_b = trace_length_of(b);
    return length_a >= 0 && length_b >= 0 && length_a != length_b;
}

}  // namespace tamberlox::fast::source_processor::collectors
