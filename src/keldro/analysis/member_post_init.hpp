// What every member runs once it is built: its traces, its original kind and its dependencies.
// A member of plain fields is read once from its instance dict and its stock dependency
// collection is handed those reads; any other member goes through the attribute protocol.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// The body of Member.collect_dependencies: the uses of the member's name in its parent's tree.
// member_post_init runs it with the fields already read where the member's class still has it.
void collect_dependencies(py::handle self);

// trace[first:], as the interpreter slices it.
py::object trace_from(py::handle trace, Py_ssize_t first);

}  // namespace tamberlox::keldro::analysis::model
