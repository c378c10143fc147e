// The pruned descent; see pruned_descent.hpp.
#include "fast/ast_tools/pruned_descent.hpp"

#include <array>
#include <utility>
#include <vector>

#include "common/kept_class_tag.hpp"
#include "common/pyref.hpp"

namespace tamberlox::fast {

namespace {

using MethodEntries = std::vector<std::pair<PyObject*, PyObject*>>;  // borrowed name, value

struct PrunedVisitor {
    PyTypeObject* type = nullptr;
    PassedOver passed_over = nullptr;
    MethodEntries methods;  // as registered, with references held on the values
    common::KeptClassTag checked;
};

// The collectors register one each: a few entries, searched in order.
constexpr std::size_t kMostVisitors = 4;

// Leaked on purpose: they hold Python objects, never released after finalisation.
std::array<PrunedVisitor, kMostVisitors>& registered() {
    static auto* visitors = new std::array<PrunedVisitor, kMostVisitors>();
    return *visitors;
}

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) Py_FatalError("tamberlox_fast_native: cannot create a method name");
    return name;
}

// "visit", "visit_" and a class name, or "generic_visit"; any key that is no str counts too, so
// that adding one is seen as a change.
bool is_visit_name(PyObject* key) {
    static PyObject* const prefix = interned("visit");
    if (!PyUnicode_Check(key)) return true;
    return PyUnicode_Tailmatch(key, prefix, 0, PY_SSIZE_T_MAX, -1) == 1 ||
           PyUnicode_CompareWithASCIIString(key, "generic_visit") == 0;
}

// Keeps the class's tag, which a lookup first gives the class where it can have one.
void keep_tag(common::KeptClassTag& tag, PyTypeObject* type) {
    static PyObject* const generic_visit = interned("generic_visit");
    _PyType_Lookup(type, generic_visit);
    tag.keep(type);
}

// The visit methods of the class and of its bases, in the order of the method resolution.
MethodEntries visit_methods(PyTypeObject* type) {
    MethodEntries found;
    PyObject* order = type->tp_mro;
    if (order == nullptr) return found;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(order); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(order, i));
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(base->tp_dict, &position, &key, &value)) {
            if (is_visit_name(key)) found.emplace_back(key, value);
        }
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return found;
}

bool same_methods(const MethodEntries& now, const MethodEntries& built) {
    if (now.size() != built.size()) return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i].first != built[i].first && PyUnicode_Compare(now[i].first, built[i].first)) {
            PyErr_Clear();
            return false;
        }
        if (now[i].second != built[i].second) return false;
    }
    return true;
}

}  // namespace

void register_pruned_visitor(PyTypeObject* type, PassedOver passed_over) {
    if (type->tp_dictoffset != 0) return;
    for (PrunedVisitor& visitor : registered()) {
        if (visitor.type != nullptr) continue;
        visitor.type = type;
        visitor.passed_over = passed_over;
        visitor.methods = visit_methods(type);
        for (auto& [name, value] : visitor.methods) {
            Py_INCREF(name);
            Py_INCREF(value);
        }
        keep_tag(visitor.checked, type);
        return;
    }
}

PassedOver pruned_descent(PyObject* visitor) {
    PyTypeObject* type = Py_TYPE(visitor);
    for (PrunedVisitor& known : registered()) {
        if (known.type != type) continue;
        if (known.checked.stands_for(type)) return known.passed_over;
        if (!same_methods(visit_methods(type), known.methods)) return nullptr;
        keep_tag(known.checked, type);
        return known.passed_over;
    }
    return nullptr;
}

}  // namespace tamberlox::fast
