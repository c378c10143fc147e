// Internals of the module module_diff shared by its files: the change records and, beside them,
// the differ that produces them.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "common/tree_headroom.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace py = pybind11;

inline constexpr const char* kModuleDiffModule = "tamberlox.keldro.source_analysis.module_diff";

// The module's logger, then the seven change records: Change, UpdateChange, HardUpdateChange,
// ExecChange, AddChange, MoveChange, DeleteChange.
void bind_change_kinds(py::module_& m);
// normalize_member_key and ModuleDiff; needs the change records.
void bind_module_differ(py::module_& m);

// The module module_diff as sys.modules holds it, imported where it is not there: the differ
// takes the change classes from there, so a class replaced in the module is the one it files.
py::object differ_module();

// The value of an attribute, none when the object has none (nodes without positions).
py::object attribute_or_none(py::handle object, py::handle name);

// The tuple of the interned names `Names`, made once per process and never given back, like the
// names it holds: the keyword names of a vector call.
template <common::Literal... Names>
PyObject* keyword_names() {
    static PyObject* const names = [] {
        return common::steal(PyTuple_Pack(sizeof...(Names), common::interned<Names>().ptr()...))
            .release()
            .ptr();
    }();
    return names;
}

// callable(<Names[i]>=values[i], ...): the change records are made with every field by name.
template <common::Literal... Names, typename... Values>
py::object call_by_name(py::handle callable, const Values&... values) {
    static_assert(sizeof...(Names) == sizeof...(Values));
    std::array<PyObject*, sizeof...(Values)> args{py::handle(values).ptr()...};
    return common::steal(
        PyObject_Vectorcall(callable.ptr(), args.data(), 0, keyword_names<Names...>()));
}

// callable(arguments...)
template <typename... Values>
py::object call_with(py::handle callable, const Values&... values) {
    std::array<PyObject*, sizeof...(Values)> args{py::handle(values).ptr()...};
    return common::steal(PyObject_Vectorcall(callable.ptr(), args.data(), args.size(), nullptr));
}

// self.<name>(arguments...), called through the object.
template <typename... Values>
py::object call_method(py::handle self, py::handle name, const Values&... values) {
    std::array<PyObject*, sizeof...(Values) + 1> args{self.ptr(), py::handle(values).ptr()...};
    return common::steal(PyObject_VectorcallMethod(name.ptr(), args.data(), args.size(), nullptr));
}

// --- Collecting changes (module_diff_collect.cpp) ---
// A text key as it is; any other the normal form of a copy without its "stale" mark.
py::object normalize_member_key(py::object key);

// One pass of the differ: the differ, its changes, and the change classes as the module holds
// them when the pass starts, looked up once rather than per change.
struct DiffRun {
    explicit DiffRun(py::handle differ);
    py::object self;
    py::dict changes;
    py::object old_model, new_model;
    // Comparing, indexing and describing nodes walk both trees as deep as they go.
    common::TreeHeadroom old_headroom, new_headroom;
    py::object update, hard_update, exec, add, move, remove;

    // The differ's two indexes, read when the pass first climbs the tree: reading them builds
    // them, which most passes never need.
    const py::dict& node_members();
    const py::dict& node_parents();

  private:
    py::dict node_members_, node_parents_;
    bool indexes_read_ = false;
    void read_indexes();
};
// The changes between two matched containers, their children's first.
void collect(DiffRun& run, py::handle old_container, py::handle new_container);
// The change that the use at `node` calls for, and those of its dependencies in turn.
void change_for_node(DiffRun& run, py::handle node);
void follow_dependencies(DiffRun& run, py::handle member);

// --- Post-processing (module_diff_postprocess.cpp) ---
// Logs, clips at the running line, sorts into the order of application, logs again.
void postprocess(py::handle self);
void clip(py::handle self, py::handle clip_line);
py::dict describe_changes(py::handle changes);

// --- Syntax-tree indexes of the differ (module_diff_indexes.cpp) ---
// Enters, for every node under the block of `member` that the member or one of its descendants
// covers, the innermost such member in `node_members`. A def covers its parameters and
// decorators; its body belongs only to the members defined in it. One walk of the tree.
void index_members(py::handle member, py::dict& node_members);
// Enters every node below `root` in `node_parents` with its parent node.
void index_parents(py::handle root, py::dict& node_parents);
// Both indexes of the new tree in one walk; the same as index_members of the model followed by
// index_parents of its tree.
void index_tree(py::handle model, py::dict& node_members, py::dict& node_parents);

// --- Indexes built on first read (module_diff_index_fields.cpp) ---
// Makes the two index fields of ModuleDiff properties over the instance dictionary: the first
// read, write or deletion of either builds both from the model that schedule_indexes recorded.
void install_index_fields(py::handle differ_class);
// Records that the indexes of `model`'s tree are owed; a model without a block is indexed at
// once, which fails as the eager walk always has.
void schedule_indexes(py::handle self, py::handle model);

}  // namespace tamberlox::keldro::analysis::diff
