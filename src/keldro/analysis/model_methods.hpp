// The methods and properties of the blocks and members that a build or a diff calls once per
// block, member or member pair, bound as raw METH_FASTCALL functions: a pybind11 call of one of
// them cost several times the work it does (the figures are in the commit that bound them).
// Each is bound once, here, in place of a pybind11 binding; its body is the same C++ function.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "common/interned.hpp"
#include "common/pyref.hpp"

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

namespace raw_binding {

// A result as the interpreter receives it: None for a body that gives nothing.
template <typename Result>
py::object as_result(Result&& result) {
    using Plain = std::decay_t<Result>;
    if constexpr (std::is_same_v<Plain, bool>) {
        return py::bool_(result);
    } else if constexpr (std::is_same_v<Plain, Py_ssize_t>) {
        return common::steal(PyLong_FromSsize_t(result));
    } else {
        return py::object(std::forward<Result>(result));
    }
}

template <auto Body, std::size_t... I>
py::object call_body(PyObject* const* values, std::index_sequence<I...>) {
    using Result = decltype(Body(py::handle(values[I])...));
    if constexpr (std::is_void_v<Result>) {
        Body(py::handle(values[I])...);
        return py::none();
    } else {
        return as_result(Body(py::handle(values[I])...));
    }
}

// "name(self, a, b)", for the message of a call that does not fit.
template <common::Literal Name, common::Literal... Parameters>
std::string signature() {
    std::string text = std::string(Name.value) + "(self";
    ((text += std::string(", ") + Parameters.value), ...);
    return text + ")";
}

// Reads `self` and the parameters, each given by position or by name, into `values`; false with
// a TypeError set when the call does not fit the signature.
template <common::Literal Name, common::Literal... Parameters>
bool read_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values) {
    constexpr std::size_t count = sizeof...(Parameters);
    const std::array<PyObject*, count + 1> names = {common::interned<Parameters>().ptr()...,
                                                    nullptr};
    Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    bool fits = nargs >= 1 && static_cast<std::size_t>(nargs) <= count + 1;
    for (Py_ssize_t i = 0; fits && i < nargs; ++i) values[i] = args[i];
    for (std::size_t i = static_cast<std::size_t>(nargs); fits && i <= count; ++i)
        values[i] = nullptr;
    for (Py_ssize_t k = 0; fits && k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        std::size_t slot = count;
        for (std::size_t j = 0; j < count && slot == count; ++j) {
            // Both are texts: the comparison cannot fail.
            if (keyword == names[j] || PyUnicode_Compare(keyword, names[j]) == 0) slot = j;
        }
        fits = slot < count && values[slot + 1] == nullptr;
        if (fits) values[slot + 1] = args[nargs + k];
    }
    for (std::size_t i = 0; fits && i <= count; ++i) fits = values[i] != nullptr;
    if (!fits) {
        PyErr_Format(PyExc_TypeError,
                     "%s takes %zd argument(s) after self, each by position or "
                     "by name; the call gave %zd by position and %zd by name",
                     signature<Name, Parameters...>().c_str(), static_cast<Py_ssize_t>(count),
                     nargs - (nargs > 0 ? 1 : 0), keywords);
    }
    return fits;
}

template <common::Literal Name, auto Body, common::Literal... Parameters>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    common::assert_gil_held();
    std::array<PyObject*, sizeof...(Parameters) + 1> values{};
    if (!read_call<Name, Parameters...>(args, PyVectorcall_NARGS(nargsf), kwnames, values.data()))
        return nullptr;
    return common::at_python_boundary([&] {
        return call_body<Body>(values.data(),
                               std::make_index_sequence<sizeof...(Parameters) + 1>());
    });
}

template <common::Literal Name, auto Body>
PyObject* getter_entry(PyObject*, PyObject* self) {
    common::assert_gil_held();
    return common::at_python_boundary([self] {
        PyObject* values[] = {self};
        return call_body<Body>(values, std::make_index_sequence<1>());
    });
}

inline py::object function_for(PyMethodDef& def, py::handle module_name) {
    return common::steal(PyCFunction_NewEx(&def, nullptr, module_name.ptr()));
}

}  // namespace raw_binding

// The class attribute of a method `Name(self, Parameters...)` whose body is `Body(self, ...)`:
// it binds `self` like a def. Every parameter is required and may be given by position or name.
template <common::Literal Name, auto Body, common::Literal... Parameters>
py::object raw_method(py::handle module_name) {
    static PyMethodDef def = {Name.value,
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                  &raw_binding::entry<Name, Body, Parameters...>)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr};
    py::object function = raw_binding::function_for(def, module_name);
    return common::steal(PyInstanceMethod_New(function.ptr()));
}

// A read-only property `Name` whose getter is `Body(self)`.
template <common::Literal Name, auto Body>
py::object raw_property(py::handle module_name) {
    static PyMethodDef def = {Name.value, &raw_binding::getter_entry<Name, Body>, METH_O, nullptr};
    py::object getter = raw_binding::function_for(def, module_name);
    return common::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.ptr()));
}

}  // namespace tamberlox::keldro::analysis::model
