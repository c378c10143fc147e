// A member's dotted name as the differ's change descriptions read it, built from the members'
// own fields while their classes still answer `full_name` and `name` with module_model's
// properties.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// member.full_name: the same text, without the property calls where every attribute read on the
// way would reach a property that module_model made; through the attribute otherwise.
py::object member_full_name(py::handle member);

}  // namespace tamberlox::keldro::analysis::model
