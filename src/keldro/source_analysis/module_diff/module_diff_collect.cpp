// Collecting changes: matches the children of the old and the new version of each container by
// key and files a change for every member that moved, changed kind, changed, appeared or went;
// a change to a member also calls for the uses of its name, found by climbing the new tree.
#include <utility>
#include <vector>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "keldro/source_analysis/module_diff/module_diff.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

using common::interned;

const py::object& container_member_class() {
    return common::cached_import<"tamberlox.keldro.source_analysis.module_model",
                                 "ContainerMember">();
}

const py::object& function_member_class() {
    return common::cached_import<"tamberlox.keldro.source_analysis.module_model",
                                 "FunctionMember">();
}

py::object block_node(py::handle member) {
    return member.attr(interned<"block">()).attr(interned<"node">());
}

bool is_no_reload(py::handle member) {
    return py::bool_(member.attr(interned<"is_no_reload">())());
}

// map.get(key) for the differ's own dictionaries.
py::object lookup(const py::dict& map, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(map.ptr(), key.ptr());  // Borrowed
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(found);
}

void file_change(DiffRun& run, py::handle node, py::handle change) {
    common::checked(PyDict_SetItem(run.changes.ptr(), node.ptr(), change.ptr()));
}

// A key for matching children only. A MemberKey compares and hashes by its name alone and has no
// place for a "stale" mark, so its normal form, a deep copy of it, matches exactly the keys that
// the key itself matches: it is taken as it is. The deep copy it spares, made for every member
// of both versions on every diff, would take most of the differ's time on a large file.
py::object matching_key(py::handle key) {
    const py::object& member_key =
        common::cached_import<"tamberlox.fast.modules.member_keys", "MemberKey">();
    py::object owned = py::reinterpret_borrow<py::object>(key);
    if (py::type::handle_of(key).is(member_key)) return owned;
    return normalize_member_key(std::move(owned));
}

// The children of a container by matching key, in the container's order; a later child under an
// equal key takes the earlier one's place, as in a dictionary.
py::dict normalized_members(py::handle container) {
    py::dict members = container.attr(interned<"members">());
    py::dict result;
    for (auto [key, member] : members) {
        py::object normal = matching_key(key);
        common::checked(PyDict_SetItem(result.ptr(), normal.ptr(), member.ptr()));
    }
    return result;
}

// Removes `key` from `map` and answers whether it was there, with its value.
bool take(py::dict& map, py::handle key, py::object& value) {
    PyObject* found = PyDict_GetItemWithError(map.ptr(), key.ptr());  // Borrowed
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    value = py::reinterpret_borrow<py::object>(found);
    common::checked(PyDict_DelItem(map.ptr(), key.ptr()));
    return true;
}

// --- sameness ---

// Functions compare by the text of their blocks, so comments and blank lines inside them count;
// anything else by member equality.
bool same_definition(py::handle old_member, py::handle new_member, py::handle old_block,
                     py::handle new_block) {
    const py::object& function = function_member_class();
    if (py::isinstance(old_member, function) && py::isinstance(new_member, function)) {
        py::object old_text = old_block.attr(interned<"text">());
        return old_text.equal(new_block.attr(interned<"text">()));
    }
    return old_member.equal(new_member);
}

bool same_definition(py::handle old_member, py::handle new_member) {
    return same_definition(old_member, new_member, old_member.attr(interned<"block">()),
                           new_member.attr(interned<"block">()));
}

// A later definition of the same name is what the live name holds, so an edit to it counts.
bool same_redefinitions(py::handle old_member, py::handle new_member) {
    py::list old_list = old_member.attr(interned<"redefinitions">());
    py::list new_list = new_member.attr(interned<"redefinitions">());
    if (old_list.size() != new_list.size()) return false;
    for (size_t i = 0; i < old_list.size(); ++i) {
        if (!same_definition(old_list[i], new_list[i])) return false;
    }
    return true;
}

// --- recording ---

// The change that a use at `node` calls for, and the node it is filed under; a member
// without an old counterpart (defined only in the new version) gives none: its addition
// covers it.
struct NodeChange {
    py::object change;
    py::object node;
};

bool is_direct_statement(py::handle member, py::handle parent, py::handle node) {
    return py::isinstance(member, container_member_class()) && block_node(member).is(parent) &&
           py::isinstance(node, common::cached_import<"ast", "stmt">());
}

void log_missing_counterpart(const DiffRun& run, py::handle member, py::handle node) {
    py::dict data;
    data["member"] =
        common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">().attr(
            "full_name")(member.attr(interned<"full_name">()));
    data["node"] = differ_module().attr("Change").attr("node_text")(node);
    run.self.attr(interned<"logger">())
        .attr("info")("Skipping change without old counterpart", py::arg("data") = data);
}

NodeChange climb(DiffRun& run, py::object node, py::handle member) {
    const py::dict& node_parents = run.node_parents();
    const py::dict& node_members = run.node_members();
    const py::object& old_model = run.old_model;
    for (;;) {
        py::object parent = lookup(node_parents, node);
        py::object parent_member = parent.is_none() ? py::none() : lookup(node_members, parent);
        bool exec = !parent.is_none() && is_direct_statement(member, parent, node);
        if (exec || parent_member.is_none() || parent_member.not_equal(member)) {
            py::object old_member =
                old_model.attr(interned<"find">())(member.attr(interned<"relative_trace">()));
            if (old_member.is_none()) {
                log_missing_counterpart(run, member, node);
                return {py::none(), node};
            }
            if (exec) return {call_by_name<"old", "node">(run.exec, old_member, node), node};
            return {call_by_name<"old", "new", "node">(run.update, old_member, member, node), node};
        }
        node = parent;
    }
}

// --- comparing containers ---

// Each member's block is read once for the pair.
void compare_pair(DiffRun& run, py::handle old_member, py::handle new_member) {
    if (is_no_reload(new_member)) return;
    py::object new_block = new_member.attr(interned<"block">());
    py::object old_block = old_member.attr(interned<"block">());
    py::object node = new_block.attr(interned<"node">());
    py::object old_line = old_block.attr(interned<"node">()).attr(interned<"lineno">());
    if (old_line.not_equal(node.attr(interned<"lineno">()))) {
        file_change(run, node, call_by_name<"old", "new">(run.move, old_member, new_member));
    }
    if (!py::type::handle_of(old_member).is(py::type::handle_of(new_member))) {
        file_change(
            run, node,
            call_by_name<"old", "new", "node">(run.hard_update, old_member, new_member, node));
        return;
    }
    const py::object& container = container_member_class();
    if (py::isinstance(old_member, container) && py::isinstance(new_member, container)) {
        collect(run, old_member, new_member);
    }
    if (same_definition(old_member, new_member, old_block, new_block) &&
        same_redefinitions(old_member, new_member)) {
        return;
    }
    follow_dependencies(run, new_member);
    file_change(run, node,
                call_by_name<"old", "new", "node">(run.update, old_member, new_member, node));
}

void record_addition(DiffRun& run, py::handle old_container, py::handle new_container,
                     py::handle member) {
    if (is_no_reload(member)) return;
    py::object node = block_node(member);
    py::object filed = lookup(run.changes, node);
    if (!filed.is_none() && py::isinstance(filed, run.add)) {
        filed.attr(interned<"added">()).attr("append")(member);
        return;
    }
    py::list added;
    added.append(member);
    file_change(run, node,
                call_by_name<"node", "old", "new", "added">(run.add, node, old_container,
                                                            new_container, added));
}

// The syntax tree of a model; none for one without a block.
py::object model_tree(py::handle model) {
    py::object block = py::getattr(model, interned<"block">(), py::none());
    if (block.is_none()) return py::none();
    return block.attr(interned<"node">());
}

void record_deletion(DiffRun& run, py::handle old_container, py::handle member) {
    if (is_no_reload(member)) return;
    file_change(run, block_node(member),
                call_by_name<"old", "parent">(run.remove, member, old_container));
}

}  // namespace

py::object normalize_member_key(py::object key) {
    if (PyUnicode_CheckExact(key.ptr())) return key;
    py::object copy = common::cached_import<"copy", "deepcopy">()(key);
    if (py::hasattr(copy, "stale")) py::delattr(copy, "stale");
    return common::cached_import<"tamberlox.keldro.utils.ast_utils">().attr("ast_normal_form")(
        copy);
}

DiffRun::DiffRun(py::handle differ)
    : self(py::reinterpret_borrow<py::object>(differ)),
      changes(differ.attr(interned<"changes">())),
      old_model(differ.attr(interned<"old">())),
      new_model(differ.attr(interned<"new">())),
      old_headroom(model_tree(old_model)),
      // A related module's pass compares its model with itself: one tree to measure.
      new_headroom(new_model.is(old_model) ? py::object(py::none()) : model_tree(new_model)) {
    py::object module = differ_module();
    update = module.attr(interned<"UpdateChange">());
    hard_update = module.attr(interned<"HardUpdateChange">());
    exec = module.attr(interned<"ExecChange">());
    add = module.attr(interned<"AddChange">());
    move = module.attr(interned<"MoveChange">());
    remove = module.attr(interned<"DeleteChange">());
}

// The two maps are this pass's own: no code that the comparisons run can reach them, so they are
// walked as they stand, without a copy of their entries.
void collect(DiffRun& run, py::handle old_container, py::handle new_container) {
    py::dict old_map = normalized_members(old_container);
    py::dict new_map = normalized_members(new_container);
    std::vector<py::object> deleted;
    for (auto [key, member] : old_map) {
        py::object new_member;
        if (!take(new_map, key, new_member)) {
            deleted.push_back(py::reinterpret_borrow<py::object>(member));
            continue;
        }
        compare_pair(run, member, new_member);
    }
    for (auto [key, member] : new_map) record_addition(run, old_container, new_container, member);
    for (const py::object& gone : deleted) record_deletion(run, old_container, gone);
}

void follow_dependencies(DiffRun& run, py::handle member) {
    // A snapshot: the set belongs to the model and must not change under the walk.
    py::list nodes(member.attr(interned<"dependencies">()));
    for (py::handle node : nodes) change_for_node(run, node);
}

void DiffRun::read_indexes() {
    if (indexes_read_) return;
    node_members_ = self.attr(interned<"node_members">());
    node_parents_ = self.attr(interned<"node_parents">());
    indexes_read_ = true;
}

const py::dict& DiffRun::node_members() {
    read_indexes();
    return node_members_;
}

const py::dict& DiffRun::node_parents() {
    read_indexes();
    return node_parents_;
}

void change_for_node(DiffRun& run, py::handle node) {
    py::object no_reload = call_method(run.new_model, interned<"is_no_reload_node">(), node);
    if (common::checked(PyObject_IsTrue(no_reload.ptr())) == 1) return;
    py::object member = lookup(run.node_members(), node);
    if (member.is_none()) return;
    NodeChange found = climb(run, py::reinterpret_borrow<py::object>(node), member);
    if (found.change.is_none()) return;
    if (run.changes.contains(found.node)) return;
    file_change(run, found.node, found.change);
    follow_dependencies(run, member);
}

}  // namespace tamberlox::keldro::analysis::diff
