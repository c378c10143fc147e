// Internals of the module module_diff shared by its files: the change records and, beside them,
// the differ that produces them.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::analysis::diff {

namespace py = pybind11;

inline constexpr const char* kModuleDiffModule = "tamberlox.keldro.source_analysis.module_diff";

// The module's logger, then the seven change records: Change, UpdateChange, HardUpdateChange,
// ExecChange, AddChange, MoveChange, DeleteChange.
void bind_change_kinds(py::module_& m);

}  // namespace tamberlox::keldro::analysis::diff
