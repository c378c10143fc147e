// Raw methods for the model's hot paths; see raw_methods.hpp.
#include "keldro/analysis/raw_methods.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/class_method_call.hpp"
#include "common/kept_class_tag.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

// The builtin's `self`: pybind11 binds its functions to a capsule, which shows in their
// qualified names; the raw ones get one as well.
PyObject* capsule() {
    static int marker = 0;
    static PyObject* shared = PyCapsule_New(&marker, nullptr, nullptr);
    if (shared == nullptr) throw py::error_already_set();
    return shared;
}

// Filled while the model's classes are built, under the GIL; kept for the process.
std::vector<std::pair<PyCFunction, SelfBody>>& self_bodies() {
    static auto* bodies = new std::vector<std::pair<PyCFunction, SelfBody>>();
    return *bodies;
}

PyCFunction as_c_function(_PyCFunctionFastWithKeywords function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// The body of the raw self method that `function` is, or null. Only builtins bound to the raw
// methods' own capsule count, so a function of another library with a like address cannot.
SelfBody self_body_of(PyObject* function) {
    if (!PyCFunction_Check(function) || PyCFunction_GET_SELF(function) != capsule()) return nullptr;
    PyCFunction called = PyCFunction_GET_FUNCTION(function);
    for (const auto& [known, body] : self_bodies()) {
        if (known == called) return body;
    }
    return nullptr;
}

// What find_self_method found on a class for a name, kept while the class's version tag stands:
// no attribute of the class or its bases changes without the tag changing, so the class
// attribute, its function and the body it runs stay those found. Only the instance dict is
// read again on every call.
struct KeptLookup {
    common::KeptClassTag tag;
    PyObject* name = nullptr;
    py::object function;
    SelfBody body = nullptr;

    bool stands_for(PyTypeObject* of, PyObject* named) const {
        return name == named && tag.stands_for(of);
    }
};

constexpr std::size_t kKeptLookups = 64;

// A few classes and names are looked up over and over; one slot per pair, overwritten on clash.
std::array<KeptLookup, kKeptLookups>& kept_lookups() {
    static auto* kept = new std::array<KeptLookup, kKeptLookups>();
    return *kept;
}

// The slot for the pair, or null when the class's reads cannot be kept.
KeptLookup* kept_lookup_for(PyTypeObject* type, PyObject* name) {
    if (type->tp_getattro != PyObject_GenericGetAttr ||
        !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG))
        return nullptr;
    auto mixed = (reinterpret_cast<std::uintptr_t>(type) >> 4) ^
                 (reinterpret_cast<std::uintptr_t>(name) >> 4);
    return &kept_lookups()[mixed % kKeptLookups];
}

// Whether the instance dict has an entry of the name, which an attribute read would find first.
bool has_instance_entry(PyObject* self, PyObject* name) {
    PyObject** dict = _PyObject_GetDictPtr(self);
    if (dict == nullptr || *dict == nullptr) return false;
    if (PyDict_GetItemWithError(*dict, name) != nullptr) return true;
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
}

// The function the class attribute of the name runs, or null; a borrowed reference.
PyObject* class_function(PyTypeObject* type, PyObject* name) {
    PyObject* found = _PyType_Lookup(type, name);
    if (found == nullptr) return nullptr;
    if (PyInstanceMethod_Check(found)) return PyInstanceMethod_GET_FUNCTION(found);
    return PyFunction_Check(found) ? found : nullptr;
}

// Kept only where the class, looked up again now with no code run since, still gives that
// function, and its tag stands for the lookup.
void remember_lookup(KeptLookup& kept, PyTypeObject* type, PyObject* name,
                     const py::object& function, SelfBody body) {
    if (class_function(type, name) != function.ptr()) return;
    // Released after the slot is whole again: the release may run code that looks up.
    py::object replaced = std::move(kept.function);
    kept.tag.keep(type);
    kept.name = name;
    kept.function = function;
    kept.body = body;
}

}  // namespace

void remember_self_body(_PyCFunctionFastWithKeywords function, SelfBody body) {
    PyCFunction called = as_c_function(function);
    for (const auto& entry : self_bodies()) {
        if (entry.first == called) return;
    }
    self_bodies().emplace_back(called, body);
}

SelfMethod find_self_method(py::handle self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    KeptLookup* kept = kept_lookup_for(type, name);
    if (kept != nullptr && kept->stands_for(type, name)) {
        if (has_instance_entry(self.ptr(), name)) return {};
        return {py::reinterpret_borrow<py::object>(kept->function), kept->body};
    }
    py::object function = py::reinterpret_steal<py::object>(
        common::class_method_detail::plain_function(self.ptr(), name));
    if (!function) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return {};
    }
    SelfBody body = self_body_of(function.ptr());
    if (kept != nullptr) remember_lookup(*kept, type, name, function, body);
    return {std::move(function), body};
}

void call_self_method(py::handle self, PyObject* name, const SelfMethod& found) {
    if (found.body != nullptr) {
        found.body(self);
        return;
    }
    if (!found.function) {
        owned(common::call_class_method(self.ptr(), name));
        return;
    }
    PyObject* arguments[] = {self.ptr()};
    owned(PyObject_Vectorcall(found.function.ptr(), arguments, 1, nullptr));
}

void call_self_method(py::handle self, PyObject* name) {
    call_self_method(self, name, find_self_method(self, name));
}

PyObject* interned_name(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) Py_FatalError("tamberlox keldro: cannot create an attribute name");
    return name;
}

py::object raw_builtin(PyMethodDef* definition, PyObject* module) {
    PyObject* function = PyCFunction_NewEx(definition, capsule(), module);
    if (function == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(function);
}

py::object raw_function(const char* name, _PyCFunctionFastWithKeywords function, const char* doc,
                        PyObject* module) {
    // Leaked on purpose: the builtin refers to its definition for the interpreter's lifetime.
    return raw_builtin(
        new PyMethodDef{name, as_c_function(function), METH_FASTCALL | METH_KEYWORDS, doc}, module);
}

py::object raw_method(const char* name, _PyCFunctionFastWithKeywords function, const char* doc) {
    PyObject* method = PyInstanceMethod_New(raw_function(name, function, doc).ptr());
    if (method == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
}

py::object raw_property(const char* name, PyCFunction getter, const char* doc) {
    auto* definition = new PyMethodDef{name, getter, METH_O, doc};
    py::object function = raw_builtin(definition);
    PyObject* property = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type),
                                                      function.ptr(), Py_None, nullptr);
    if (property == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(property);
}

bool bind_arguments_in_full(const char* function, std::initializer_list<const char*> names,
                            PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                            PyObject** bound) {
    Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    auto count = static_cast<Py_ssize_t>(names.size());
    if (positional > count) {
        PyErr_Format(PyExc_TypeError, "%s(): takes %zd arguments but %zd were given", function,
                     count, positional);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) bound[i] = i < positional ? args[i] : nullptr;
    Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = -1;
        Py_ssize_t index = 0;
        for (const char* name : names) {
            if (name != nullptr && PyUnicode_CompareWithASCIIString(keyword, name) == 0) {
                slot = index;
                break;
            }
            ++index;
        }
        if (slot < 0 || bound[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s(): incompatible function arguments: keyword '%U'",
                         function, keyword);
            return false;
        }
        bound[slot] = args[positional + k];
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (bound[i] != nullptr) continue;
        PyErr_Format(PyExc_TypeError, "%s(): incompatible function arguments: %zd missing",
                     function, count - i);
        return false;
    }
    return true;
}

}  // namespace tamberlox::keldro::analysis::model
