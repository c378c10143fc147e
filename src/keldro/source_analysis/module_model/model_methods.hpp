// The methods and properties of the blocks and members that a build or a diff calls once per
// block, member or member pair, bound as raw METH_FASTCALL functions: a pybind11 call of one of
// them cost several times the work it does (the figures are in the commits that bound them).
// Each is bound once, in place of a pybind11 binding; its body is the same C++ function.
//
// A class built with model_dataclass holds each such method as its own method descriptor, as a
// method of a type written in C is held: the interpreter calls it without making a bound method
// first. A class built elsewhere holds the same function as an instance method.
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

namespace tamberlox::common {
class ClassBuilder;
}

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

// Reads the parameters after `self`, each given by position or by name, into `values` (from
// values[1]); false with a TypeError set when the call does not fit the signature.
template <common::Literal Name, common::Literal... Parameters>
bool read_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values) {
    constexpr std::size_t count = sizeof...(Parameters);
    const std::array<PyObject*, count + 1> names = {common::interned<Parameters>().ptr()...,
                                                    nullptr};
    Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    bool fits = nargs >= 0 && static_cast<std::size_t>(nargs) <= count;
    for (std::size_t i = 0; fits && i < count; ++i)
        values[i + 1] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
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
    for (std::size_t i = 1; fits && i <= count; ++i) fits = values[i] != nullptr;
    if (!fits) {
        PyErr_Format(PyExc_TypeError,
                     "%s takes %zd argument(s) after self, each by position or by name; the "
                     "call gave %zd by position and %zd by name",
                     signature<Name, Parameters...>().c_str(), static_cast<Py_ssize_t>(count),
                     nargs, keywords);
    }
    return fits;
}

// A method descriptor's call: `self`, then the arguments.
template <common::Literal Name, auto Body, common::Literal... Parameters>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    common::assert_gil_held();
    std::array<PyObject*, sizeof...(Parameters) + 1> values{self};
    if (!read_call<Name, Parameters...>(args, PyVectorcall_NARGS(nargsf), kwnames, values.data()))
        return nullptr;
    return common::at_python_boundary([&] {
        return call_body<Body>(values.data(),
                               std::make_index_sequence<sizeof...(Parameters) + 1>());
    });
}

// An instance method's call: the function gets `self` as its first argument.
template <common::Literal Name, auto Body, common::Literal... Parameters>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    common::assert_gil_held();
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s needs the object it is called on",
                     signature<Name, Parameters...>().c_str());
        return nullptr;
    }
    return method_entry<Name, Body, Parameters...>(args[0], args + 1, nargs - 1, kwnames);
}

template <common::Literal Name, auto Body>
PyObject* getter_entry(PyObject*, PyObject* self) {
    common::assert_gil_held();
    return common::at_python_boundary([self] {
        PyObject* values[] = {self};
        return call_body<Body>(values, std::make_index_sequence<1>());
    });
}

template <typename Entry>
PyCFunction as_c_function(Entry entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// The two forms of one method, for the life of the process.
template <common::Literal Name, auto Body, common::Literal... Parameters>
struct MethodDefs {
    static inline PyMethodDef function = {Name.value,
                                          as_c_function(&function_entry<Name, Body, Parameters...>),
                                          METH_FASTCALL | METH_KEYWORDS, nullptr};
    static inline PyMethodDef method = {Name.value,
                                        as_c_function(&method_entry<Name, Body, Parameters...>),
                                        METH_FASTCALL | METH_KEYWORDS, nullptr};
};

// Notes that the instance-method form `function` has the method form `method`.
void note_forms(PyMethodDef& function, PyMethodDef& method);

}  // namespace raw_binding

// The class attribute of a method `Name(self, Parameters...)` whose body is `Body(self, ...)`:
// it binds `self` like a def. Every parameter is required and may be given by position or name.
template <common::Literal Name, auto Body, common::Literal... Parameters>
py::object raw_method(py::handle module_name) {
    using Defs = raw_binding::MethodDefs<Name, Body, Parameters...>;
    raw_binding::note_forms(Defs::function, Defs::method);
    py::object function =
        common::steal(PyCFunction_NewEx(&Defs::function, nullptr, module_name.ptr()));
    return common::steal(PyInstanceMethod_New(function.ptr()));
}

// A read-only property `Name` whose getter is `Body(self)`.
template <common::Literal Name, auto Body>
py::object raw_property(py::handle module_name) {
    static PyMethodDef def = {Name.value, &raw_binding::getter_entry<Name, Body>, METH_O, nullptr};
    py::object getter = common::steal(PyCFunction_NewEx(&def, nullptr, module_name.ptr()));
    return common::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.ptr()));
}

// The data class of the builder, built with the model classes' options, its raw methods held as
// its own method descriptors.
py::object model_dataclass(common::ClassBuilder& builder, bool with_repr = false);

}  // namespace tamberlox::keldro::analysis::model
