// Names the differ's files still call: member equality is `a == b`, asked by the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "keldro/analysis/plain_isinstance.hpp"

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// The nodes of a pair of members, as the caller read them.
struct KnownNodes {
    PyObject* self;
    PyObject* other;
};

// No answer: the caller compares with `a == b`.
inline std::optional<bool> stock_member_equality(py::handle, py::handle,
                                                 const KnownNodes* = nullptr) {
    return std::nullopt;
}

// isinstance(value, cls); `plain` turns false, as asking may run code.
inline bool is_instance_noting(py::handle value, py::handle cls, bool& plain) {
    plain = false;
    return is_instance(value, cls);
}

}  // namespace tamberlox::keldro::analysis::model
