// `a == b` for two members, answered by member equality itself where the comparison would only
// reach the library's own __eq__ through the interpreter's rich comparison.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "keldro/analysis/plain_isinstance.hpp"

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// The answer of `a == b` where both are of one class whose __eq__ is the library's own and
// the interpreter would call it; nothing where the comparison could take another way (another
// class, an own or patched __eq__, the same object).
std::optional<bool> stock_member_equality(py::handle a, py::handle b);

// The nodes of a pair of members (borrowed), read by member_node with no code run since, so
// that a read now would find them again.
struct KnownNodes {
    PyObject* self;
    PyObject* other;
};
// The same answer, with the nodes of `a` and `b` known where `known` is given.
std::optional<bool> stock_member_equality(py::handle a, py::handle b, const KnownNodes* known);

// is_instance(value, cls); `plain` turns false where the answer was not read from the value's
// type alone, so that asking may have run code.
inline bool is_instance_noting(py::handle value, py::handle cls, bool& plain) {
    if (PyType_CheckExact(cls.ptr())) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (PyType_IsSubtype(Py_TYPE(value.ptr()), type)) return true;
        if (reports_own_class(value)) return false;
    }
    plain = false;
    return py::isinstance(value, cls);
}

}  // namespace tamberlox::keldro::analysis::model
