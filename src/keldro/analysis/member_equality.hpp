// `a == b` for two members, answered by member equality itself where the comparison would only
// reach the library's own __eq__ through the interpreter's rich comparison.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// The answer of `a == b` where both are of one class whose __eq__ is the library's own and
// the interpreter would call it; nothing where the comparison could take another way (another
// class, an own or patched __eq__, the same object).
std::optional<bool> stock_member_equality(py::handle a, py::handle b);

}  // namespace tamberlox::keldro::analysis::model
