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
// normalize_member_key and ModuleDiff; needs the change records.
void bind_module_differ(py::module_& m);

// --- Syntax-tree indexes of the differ (module_diff_indexes.cpp) ---
// Enters, for every node under the block of `member` that the member or one of its descendants
// stands for, the innermost such member in `node_members`. A def stands for its parameters and
// decorators; its body belongs only to the members defined in it. One walk of the tree.
void index_members(py::handle member, py::dict& node_members);
// Enters every node below `root` in `node_parents` with its parent node.
void index_parents(py::handle root, py::dict& node_parents);
// Both indexes of the new tree in one walk; the same as index_members of the model followed by
// index_parents of its tree.
void index_tree(py::handle model, py::dict& node_members, py::dict& node_parents);

}  // namespace tamberlox::keldro::analysis::diff
