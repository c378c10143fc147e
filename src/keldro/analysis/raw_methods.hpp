// Methods of the model's classes that the interpreter calls for every member (construction,
// hashing, equality, filing) as plain C functions, without pybind11's argument dispatch. They
// keep the face of the ClassBuilder methods they replace: a builtin bound through instancemethod,
// pybind11's docstring, "PyCapsule." in the qualified name.
#pragma once

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// A builtin of the definition, bound to the capsule as a pybind11 function is, with `module` as
// its `__module__` (none when null); the definition must outlive the process's use of it.
py::object raw_builtin(PyMethodDef* definition, PyObject* module = nullptr);
// A fast-call builtin taking the call's own arguments. The definition is kept for the process.
py::object raw_function(const char* name, _PyCFunctionFastWithKeywords function, const char* doc,
                        PyObject* module = nullptr);
// A method whose body receives the call's own arguments, `self` first. The definition is kept
// for the process.
py::object raw_method(const char* name, _PyCFunctionFastWithKeywords function, const char* doc);
// A read-only property whose getter is a one-argument C function.
py::object raw_property(const char* name, PyCFunction getter, const char* doc);

// Binds a fast call's arguments to `names`, positional ones first; a null name takes no keyword.
// False with TypeError set when they do not fit, or when `name` takes no such call.
bool bind_arguments_in_full(const char* function, std::initializer_list<const char*> names,
                            PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                            PyObject** bound);
inline bool bind_arguments(const char* function, std::initializer_list<const char*> names,
                           PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                           PyObject** bound) {
    // Nearly every call passes exactly its arguments by position.
    if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == static_cast<Py_ssize_t>(names.size())) {
        for (std::size_t i = 0; i < names.size(); ++i) bound[i] = args[i];
        return true;
    }
    return bind_arguments_in_full(function, names, args, nargsf, kwnames, bound);
}

// Runs `body`, turning a C++ exception into the pending Python error as pybind11 would.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// The raw form of a method of `self` alone that returns nothing: `Body(self)`.
template <const char* Name, void (*Body)(py::handle)>
PyObject* self_method(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* self = nullptr;
    if (!bind_arguments(Name, {nullptr}, args, nargsf, kwnames, &self)) return nullptr;
    return guarded([&] {
        Body(self);
        Py_RETURN_NONE;
    });
}

// The body a raw self method runs, keyed by the C function the method calls.
using SelfBody = void (*)(py::handle);
void remember_self_body(_PyCFunctionFastWithKeywords function, SelfBody body);

// raw_method for `self_method<Name, Body>`, remembered so that call_self_method can run the body
// without the call.
template <const char* Name, void (*Body)(py::handle)>
py::object raw_self_method(const char* doc) {
    remember_self_body(self_method<Name, Body>, Body);
    return raw_method(Name, self_method<Name, Body>, doc);
}

inline constexpr char kRawPostInitName[] = "__post_init__";

// A data class's __post_init__ as a raw self method, described as pybind11 would.
template <void (*Body)(py::handle)>
py::object raw_post_init() {
    return raw_self_method<kRawPostInitName, Body>("__post_init__(arg0: object) -> None\n");
}

// What self.name() would run, found as call_self_method finds it: the plain function the class
// holds for the name (none where the read may find anything else) and, where that is a raw self
// method, the body it runs.
struct SelfMethod {
    py::object function;
    SelfBody body = nullptr;
};
SelfMethod find_self_method(py::handle self, PyObject* name);
// Runs what find_self_method found for self.name() as call_self_method would run it.
void call_self_method(py::handle self, PyObject* name, const SelfMethod& found);

// self.name(), its result dropped. Where the read would find a raw self method on the class,
// its body runs directly; where it finds another instance method or a function, that is called
// with `self` without a bound method; anything else is read and called as usual.
void call_self_method(py::handle self, PyObject* name);

// An interned name made once, for attribute access on hot paths; kept for the process.
PyObject* interned_name(const char* text);

// A new reference taken over, or the pending error thrown when there is none.
inline py::object owned(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

inline py::object attribute(py::handle object, PyObject* name) {
    return owned(PyObject_GetAttr(object.ptr(), name));
}

inline void set_attribute(py::handle object, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(object.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

inline py::object call_method(py::handle object, PyObject* name) {
    return owned(PyObject_CallMethodNoArgs(object.ptr(), name));
}

}  // namespace tamberlox::keldro::analysis::model
