// Collecting changes: matches the children of the old and the new version of each container by
// key and files a change for every member that moved, changed kind, changed, appeared or went;
// a change to a member also calls for the uses of its name, found by climbing the new tree.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/module_entry.hpp"
#include "keldro/analysis/member_block_read.hpp"
#include "keldro/analysis/member_equality.hpp"
#include "keldro/analysis/model_stock.hpp"
#include "keldro/analysis/module_diff.hpp"
#include "keldro/analysis/module_diff_names.hpp"
#include "keldro/analysis/module_diff_records.hpp"
#include "keldro/analysis/plain_isinstance.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

// A miss answers without reading the member's __class__ where that read would find its type.
bool is_instance(py::handle value, py::handle cls) {
    return model::is_instance(value, cls);
}

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_container(py::handle member) {
    return is_instance(member,
                       common::cached_import<"tamberlox.keldro.source_analysis.module_model",
                                             "ContainerMember">());
}

py::handle function_member_class() {
    return common::cached_import<"tamberlox.keldro.source_analysis.module_model",
                                 "FunctionMember">();
}

bool is_function(py::handle member, bool& plain) {
    return model::is_instance_noting(member, function_member_class(), plain);
}

bool is_container(py::handle member, bool& plain) {
    return model::is_instance_noting(
        member,
        common::cached_import<"tamberlox.keldro.source_analysis.module_model", "ContainerMember">(),
        plain);
}

py::object block_node(py::handle member) {
    return model::member_node(member);
}

bool is_no_reload(py::handle member) {
    return model::member_is_no_reload(member);
}

py::object lookup(py::handle map, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(found);
}

void file_change(DiffRun& run, py::handle node, py::handle change) {
    if (PyDict_SetItem(run.changes.ptr(), node.ptr(), change.ptr()) != 0) {
        throw py::error_already_set();
    }
}

// --- keys ---

bool is_plain_member_key(py::handle key) {
    return Py_IS_TYPE(
        key.ptr(),
        reinterpret_cast<PyTypeObject*>(
            common::cached_import<"tamberlox.fast.modules.member_keys", "MemberKey">().ptr()));
}

// A key for matching children only. A plain MemberKey compares and hashes by its name alone
// and has no place for a "stale" attribute, so its normalised copy would match exactly the
// keys that the key itself matches: the deep copy is skipped for it.
py::object matching_key(py::handle key) {
    py::object owned = py::reinterpret_borrow<py::object>(key);
    if (PyUnicode_CheckExact(key.ptr()) || is_plain_member_key(key)) return owned;
    return normalize_member_key(std::move(owned));
}

bool is_plain_key(PyObject* key) {
    return PyUnicode_CheckExact(key) || is_plain_member_key(key);
}

// Whether every key of `members` is its own matching key.
bool has_plain_keys(PyObject* members) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;    // Borrowed reference
    PyObject* value = nullptr;  // Borrowed reference
    while (PyDict_Next(members, &position, &key, &value)) {
        if (!is_plain_key(key)) return false;
    }
    return true;
}

// The children of a container by normalised key, in the container's order; a later child
// under an equal key takes the earlier one's place, as in a dictionary. Where every key is its
// own matching key, that is a copy of the container's dict: the copy takes the keys, hashes and
// order as they stand, with no key hashed or compared again.
py::dict normalized_members(py::handle container) {
    py::dict members = attribute(container, names().members);
    if (PyDict_CheckExact(members.ptr()) && has_plain_keys(members.ptr())) {
        PyObject* copy = PyDict_Copy(members.ptr());
        if (copy == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::dict>(copy);
    }
    py::dict result;
    for (auto item : members) {
        py::object key = matching_key(item.first);
        if (PyDict_SetItem(result.ptr(), key.ptr(), item.second.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return result;
}

// Removes `key` from `map` and answers whether it was there, with its value.
bool take(py::dict& map, py::handle key, py::object& value) {
    PyObject* found = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    value = py::reinterpret_borrow<py::object>(found);
    if (PyDict_DelItem(map.ptr(), key.ptr()) != 0) throw py::error_already_set();
    return true;
}

// --- sameness ---

// Texts of the blocks' own kind are compared line by line first: equal lines join to equal
// texts, and only functions whose lines differ have their texts built. The reads keep the order
// of reading the old text, then the new one. A block is taken from its field while `block` is
// still the members' own property.
bool same_text(py::handle old_member, py::handle new_member) {
    py::object old_block = model::member_block_read(old_member);
    std::optional<model::TextSpan> old_span = model::stock_text_span(old_block);
    py::object old_text;
    if (!old_span) old_text = attribute(old_block, names().text);
    py::object new_block = model::member_block_read(new_member);
    std::optional<model::TextSpan> new_span = model::stock_text_span(new_block);
    if (old_span && new_span && model::same_span_lines(*old_span, *new_span)) return true;
    if (old_span) old_text = model::span_text(*old_span);
    py::object new_text =
        new_span ? model::span_text(*new_span) : attribute(new_block, names().text);
    return old_text.equal(new_text);
}

// Functions compare by their text, so comments and blank lines inside them count; anything
// else by member equality.
// `known`, where given, holds the nodes of both members as read with no code run since.
bool same_definition(py::handle old_member, py::handle new_member,
                     const model::KnownNodes* known = nullptr) {
    bool plain = true;
    if (is_function(old_member, plain) && is_function(new_member, plain)) {
        return same_text(old_member, new_member);
    }
    if (!plain) known = nullptr;  // the checks may have run code, after which a read may differ
    if (std::optional<bool> equal = model::stock_member_equality(old_member, new_member, known)) {
        return *equal;
    }
    return old_member.equal(new_member);
}

// A later definition of the same name is what the live name holds, so an edit to it counts.
bool same_redefinitions(py::handle old_member, py::handle new_member) {
    py::list old_list = attribute(old_member, names().redefinitions);
    py::list new_list = attribute(new_member, names().redefinitions);
    if (old_list.size() != new_list.size()) return false;
    for (size_t i = 0; i < old_list.size(); ++i) {
        if (!same_definition(old_list[i], new_list[i])) return false;
    }
    return true;
}

bool same_member(py::handle old_member, py::handle new_member, const model::KnownNodes* known) {
    return same_definition(old_member, new_member, known) &&
           same_redefinitions(old_member, new_member);
}

// --- recording ---

// The change that a use at `node` calls for, and the node it is filed under; a member
// without an old counterpart (defined only in the new version) gives none: its addition
// stands for it.
struct NodeChange {
    py::object change;
    py::object node;
};

bool is_direct_statement(py::handle member, py::handle parent, py::handle node) {
    return is_container(member) && block_node(member).is(parent) &&
           is_instance(node, common::cached_import<"ast", "stmt">());
}

void log_missing_counterpart(const DiffRun& run, py::handle member, py::handle node) {
    py::dict data;
    data["member"] =
        common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">().attr(
            "full_name")(attribute(member, names().full_name));
    data["node"] = differ_module().attr("Change").attr("node_text")(node);
    attribute(run.self, names().logger)
        .attr("info")("Skipping change without old counterpart", py::arg("data") = data);
}

NodeChange climb(const DiffRun& run, py::object node, py::handle member) {
    py::dict node_parents = attribute(run.self, names().node_parents);
    py::dict node_members = attribute(run.self, names().node_members);
    py::object old_model = attribute(run.self, names().old);
    for (;;) {
        py::object parent = lookup(node_parents, node);
        py::object parent_member = parent.is_none() ? py::none() : lookup(node_members, parent);
        bool exec = !parent.is_none() && is_direct_statement(member, parent, node);
        if (exec || parent_member.is_none() || parent_member.not_equal(member)) {
            py::object old_member =
                attribute(old_model, names().find)(attribute(member, names().relative_trace));
            if (old_member.is_none()) {
                log_missing_counterpart(run, member, node);
                return {py::none(), node};
            }
            if (exec) {
                return {make_change(ChangeKind::kExec, run.exec, {old_member.ptr(), node.ptr()}),
                        node};
            }
            return {make_change(ChangeKind::kUpdate, run.update,
                                {old_member.ptr(), member.ptr(), node.ptr()}),
                    node};
        }
        node = parent;
    }
}

// --- comparing containers ---

// node.lineno; `plain` turns false unless the read found a stored int, which the read ran no
// code to find and which compares without running any.
py::object line_of(py::handle node, bool& plain) {
    if (PyObject* line = model::stored_field(node, names().lineno.ptr())) {
        plain = plain && PyLong_CheckExact(line);
        return py::reinterpret_borrow<py::object>(line);
    }
    plain = false;
    return attribute(node, names().lineno);
}

// The nodes are read once for the pair: the member comparison takes them as read while no code
// has run since (`plain`), and reads them again otherwise.
void compare_pair(DiffRun& run, py::handle old_member, py::handle new_member) {
    if (is_no_reload(new_member)) return;
    PyThreadState* thread = PyThreadState_Get();
    bool plain = true;
    py::object node = model::member_node(new_member, thread, plain);
    py::object old_node = model::member_node(old_member, thread, plain);
    py::object old_line = line_of(old_node, plain);
    if (old_line.not_equal(line_of(node, plain))) {
        plain = false;  // filing the change hashes the node and builds the change
        file_change(run, node,
                    make_change(ChangeKind::kMove, run.move, {old_member.ptr(), new_member.ptr()}));
    }
    if (!Py_IS_TYPE(old_member.ptr(), Py_TYPE(new_member.ptr()))) {
        file_change(run, node,
                    make_change(ChangeKind::kHardUpdate, run.hard_update,
                                {old_member.ptr(), new_member.ptr(), node.ptr()}));
        return;
    }
    if (is_container(old_member, plain) && is_container(new_member, plain)) {
        plain = false;
        collect(run, old_member, new_member);
    }
    model::KnownNodes known{old_node.ptr(), node.ptr()};
    if (same_member(old_member, new_member, plain ? &known : nullptr)) return;
    follow_dependencies(run, new_member);
    file_change(run, node,
                make_change(ChangeKind::kUpdate, run.update,
                            {old_member.ptr(), new_member.ptr(), node.ptr()}));
}

// filed.added.append(member); a list's own append cannot be replaced.
void append_added(py::handle filed, py::handle member) {
    py::object added = attribute(filed, names().added);
    if (PyList_CheckExact(added.ptr())) {
        if (PyList_Append(added.ptr(), member.ptr()) != 0) throw py::error_already_set();
        return;
    }
    added.attr("append")(member);
}

void record_addition(DiffRun& run, py::handle old_container, py::handle new_container,
                     py::handle member) {
    if (is_no_reload(member)) return;
    py::object node = block_node(member);
    py::object filed = lookup(run.changes, node);
    if (!filed.is_none() && is_instance(filed, run.add)) {
        append_added(filed, member);
        return;
    }
    py::list added;
    added.append(member);
    file_change(run, node,
                make_change(ChangeKind::kAdd, run.add,
                            {node.ptr(), old_container.ptr(), new_container.ptr(), added.ptr()}));
}

void record_deletion(DiffRun& run, py::handle old_container, py::handle member) {
    if (is_no_reload(member)) return;
    file_change(run, block_node(member),
                make_change(ChangeKind::kDelete, run.remove, {member.ptr(), old_container.ptr()}));
}

// --- the change classes of a pass ---

struct ChangeClasses {
    py::object update, hard_update, exec, add, move, remove;
};

// The classes as the module held them when last read, all found as entries of its dict, kept
// while the dict's version tag stands: an unchanged tag means each entry is the same object.
struct KeptChangeClasses {
    py::object module;
    PyObject* dict = nullptr;
    std::uint64_t version = 0;
    ChangeClasses classes;
};

KeptChangeClasses& kept_change_classes() {
    static auto* kept = new KeptChangeClasses();  // never freed: it may outlive the interpreter
    return *kept;
}

// module.<name> as module_attribute reads it; `from_entries` turns false where the dict alone
// did not answer.
py::object change_class(py::handle module, const py::object& name, bool& from_entries) {
    if (PyObject* found = common::plain_module_entry(module.ptr(), name.ptr())) {
        return py::reinterpret_borrow<py::object>(found);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    from_entries = false;
    return attribute(module, name);
}

ChangeClasses read_change_classes(py::handle module, bool& from_entries) {
    const DiffNames& n = names();
    ChangeClasses classes;
    classes.update = change_class(module, n.update_change, from_entries);
    classes.hard_update = change_class(module, n.hard_update_change, from_entries);
    classes.exec = change_class(module, n.exec_change, from_entries);
    classes.add = change_class(module, n.add_change, from_entries);
    classes.move = change_class(module, n.move_change, from_entries);
    classes.remove = change_class(module, n.delete_change, from_entries);
    return classes;
}

void take_classes(DiffRun& run, const ChangeClasses& classes) {
    run.update = classes.update;
    run.hard_update = classes.hard_update;
    run.exec = classes.exec;
    run.add = classes.add;
    run.move = classes.move;
    run.remove = classes.remove;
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
      changes(attribute(differ, names().changes)) {
    py::object module = differ_module();
    KeptChangeClasses& kept = kept_change_classes();
    PyObject* dict = PyModule_CheckExact(module.ptr()) ? PyModule_GetDict(module.ptr()) : nullptr;
    if (dict != nullptr && kept.module.is(module) && kept.dict == dict &&
        common::dict_version(dict) == kept.version) {
        take_classes(*this, kept.classes);
        return;
    }
    bool from_entries = true;
    ChangeClasses classes = read_change_classes(module, from_entries);
    take_classes(*this, classes);
    if (!from_entries || dict == nullptr) return;
    kept.module = module;
    kept.dict = dict;
    kept.version = common::dict_version(dict);
    kept.classes = std::move(classes);
}

// The two maps are this pass's own: no code that the comparisons run can reach them, so they are
// walked as they stand, without a copy of their entries.
void collect(DiffRun& run, py::handle old_container, py::handle new_container) {
    py::dict old_map = normalized_members(old_container);
    py::dict new_map = normalized_members(new_container);
    std::vector<py::object> deleted;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;     // Borrowed reference
    PyObject* member = nullptr;  // Borrowed reference
    while (PyDict_Next(old_map.ptr(), &position, &key, &member)) {
        py::object new_member;
        if (!take(new_map, key, new_member)) {
            deleted.push_back(py::reinterpret_borrow<py::object>(member));
            continue;
        }
        compare_pair(run, member, new_member);
    }
    position = 0;
    while (PyDict_Next(new_map.ptr(), &position, &key, &member)) {
        record_addition(run, old_container, new_container, member);
    }
    for (const py::object& gone : deleted) record_deletion(run, old_container, gone);
}

void follow_dependencies(DiffRun& run, py::handle member) {
    // A snapshot: the set belongs to the model and must not change under the walk.
    py::list nodes(attribute(member, names().dependencies));
    for (py::handle node : nodes) change_for_node(run, node);
}

void change_for_node(DiffRun& run, py::handle node) {
    py::object new_model = attribute(run.self, names().new_);
    if (truth(attribute(new_model, names().is_no_reload_node)(node))) return;
    py::dict node_members = attribute(run.self, names().node_members);
    py::object member = lookup(node_members, node);
    if (member.is_none()) return;
    NodeChange found = climb(run, py::reinterpret_borrow<py::object>(node), member);
    if (found.change.is_none()) return;
    int filed = PyDict_Contains(run.changes.ptr(), found.node.ptr());
    if (filed < 0) throw py::error_already_set();
    if (filed == 1) return;
    file_change(run, found.node, found.change);
    follow_dependencies(run, member);
}

}  // namespace tamberlox::keldro::analysis::diff
