// Methods of Python-shaped classes as raw METH_FASTCALL functions, for the few methods that the
// system calls on every record or change, where a pybind11 call costs more than the work.
//
// A raw method keeps the pybind11 function it stands in for as its `__self__` and hands it
// every call whose arguments its quick reader does not take, so an odd call still meets the
// pybind11 checks and raises the errors it always raised. Its `__doc__` is the pybind11 one.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <utility>

namespace tamberlox::common {

namespace py = pybind11;

// The calling convention of a raw method: `fallback` is the pybind11 function, `args[0]` the
// object the method is bound to.
using RawMethodBody = PyObject* (*)(PyObject* fallback, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);

// The class attribute for `body`: it binds `self` like a def. `def` must live as long as the
// process (a static); its name and doc are filled here from `fallback`.
inline py::object raw_method(PyMethodDef& def, const char* name, RawMethodBody body,
                             const py::object& fallback, const py::handle& module_name) {
    // The doc text must outlive the function, which lives as long as its class.
    auto* doc = new std::string(py::str(py::getattr(fallback, "__doc__", py::str(""))));
    def.ml_name = name;
    def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(body));
    def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    def.ml_doc = doc->c_str();
    PyObject* function = PyCFunction_NewEx(&def, fallback.ptr(), module_name.ptr());
    if (function == nullptr) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(function);
    PyObject* method = PyInstanceMethod_New(owned.ptr());
    if (method == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(method);
}

// Runs the body of a raw method: a C++ exception becomes the Python error that pybind11 would
// have raised for it.
template <typename Body>
PyObject* raw_result(Body&& body) {
    try {
        return std::forward<Body>(body)().release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// Reads the arguments after `self` of a method whose parameters are `names`, each positional or
// keyword, the first `required` without default. `values` holds the defaults and receives the
// arguments (borrowed). False when the call has any other shape: the caller then hands it on.
inline bool read_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           PyObject* const* names, std::size_t count, std::size_t required,
                           PyObject** values) {
    if (nargs < 1 || static_cast<std::size_t>(nargs - 1) > count) return false;
    std::size_t positional = static_cast<std::size_t>(nargs - 1);
    for (std::size_t i = 0; i < positional; ++i) values[i] = args[i + 1];
    unsigned given = (1u << positional) - 1;
    Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        std::size_t slot = count;
        for (std::size_t j = 0; j < count && slot == count; ++j) {
            // Keywords and names are both text, so the comparison cannot fail.
            if (keyword == names[j] || PyUnicode_Compare(keyword, names[j]) == 0) slot = j;
        }
        if (slot == count || (given & (1u << slot)) != 0) return false;
        given |= 1u << slot;
        values[slot] = args[nargs + k];
    }
    unsigned needed = (1u << required) - 1;
    return (given & needed) == needed;
}

}  // namespace tamberlox::common
