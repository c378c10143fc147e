// ModuleDiff: compares the model of the loaded version of a file with the model of its saved
// version and hands out the changes a reload applies, in the order it applies them.
#include <algorithm>
#include <utility>
#include <vector>

#include "common/cached_import.hpp"
#include "common/pyclass.hpp"
#include "keldro/analysis/module_diff.hpp"
#include "keldro/analysis/module_model.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

bool is_instance(py::handle value, py::handle cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_container(py::handle member) {
    return is_instance(member,
                       common::cached_import<"tamberlox.keldro.source_analysis.module_model",
                                             "ContainerMember">());
}

bool is_function(py::handle member) {
    return is_instance(
        member,
        common::cached_import<"tamberlox.keldro.source_analysis.module_model", "FunctionMember">());
}

const py::object& ast_utils() {
    return common::cached_import<"tamberlox.keldro.utils.ast_utils">();
}

py::object diff_module() {
    return py::module_::import(kModuleDiffModule);
}

// The value of an attribute, none when the object has none (nodes without positions).
py::object attribute_or_none(py::handle object, const char* name) {
    PyObject* value = PyObject_GetAttrString(object.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(value);
}

py::object block_node(py::handle member) {
    return member.attr("block").attr("node");
}

py::dict changes_of(py::handle self) {
    return self.attr("changes");
}

// --- keys ---

py::object normalize_member_key(py::object key) {
    if (PyUnicode_CheckExact(key.ptr())) return key;
    py::object copy = common::cached_import<"copy", "deepcopy">()(key);
    if (py::hasattr(copy, "stale")) py::delattr(copy, "stale");
    return ast_utils().attr("ast_normal_form")(copy);
}

bool is_plain_member_key(py::handle key) {
    return Py_IS_TYPE(
        key.ptr(),
        reinterpret_cast<PyTypeObject*>(
            common::cached_import<"tamberlox.fast.modules.member_keys", "MemberKey">().ptr()));
}

// A key for matching children only. A plain MemberKey compares and hashes by its name alone
// and has no place for a "stale" attribute, so its normalised copy would match exactly the
// keys that the key itself matches: the deep copy is skipped for it.
py::object matching_key(py::object key) {
    if (PyUnicode_CheckExact(key.ptr()) || is_plain_member_key(key)) return key;
    return normalize_member_key(std::move(key));
}

// The children of a container by normalised key, in the container's order.
py::dict normalized_members(py::handle container) {
    py::dict result;
    py::dict members = container.attr("members");
    for (auto item : members) {
        result[matching_key(py::reinterpret_borrow<py::object>(item.first))] = item.second;
    }
    return result;
}

// --- sameness ---

bool same_text(py::handle old_member, py::handle new_member) {
    return old_member.attr("block").attr("text").equal(new_member.attr("block").attr("text"));
}

// Functions compare by their text, so comments and blank lines inside them count; anything
// else by member equality.
bool same_definition(py::handle old_member, py::handle new_member) {
    if (is_function(old_member) && is_function(new_member)) {
        return same_text(old_member, new_member);
    }
    return old_member.equal(new_member);
}

// A later definition of the same name is what the live name holds, so an edit to it counts.
bool same_redefinitions(py::handle old_member, py::handle new_member) {
    py::list old_list = old_member.attr("redefinitions");
    py::list new_list = new_member.attr("redefinitions");
    if (old_list.size() != new_list.size()) return false;
    for (size_t i = 0; i < old_list.size(); ++i) {
        if (!same_definition(old_list[i], new_list[i])) return false;
    }
    return true;
}

bool same_member(py::handle old_member, py::handle new_member) {
    return same_definition(old_member, new_member) && same_redefinitions(old_member, new_member);
}

// --- recording ---

void change_for_node(py::object self, py::object node);

void follow_dependencies(py::object self, py::object member) {
    // A snapshot: the set belongs to the model and must not change under the walk.
    py::list nodes(member.attr("dependencies"));
    for (py::handle node : nodes) change_for_node(self, py::reinterpret_borrow<py::object>(node));
}

py::object lookup(const py::dict& map, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(found);
}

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

void log_missing_counterpart(py::object self, py::handle member, py::handle node) {
    py::dict data;
    data["member"] =
        common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">().attr(
            "full_name")(member.attr("full_name"));
    data["node"] = diff_module().attr("Change").attr("node_text")(node);
    self.attr("logger").attr("info")("Skipping change without old counterpart",
                                     py::arg("data") = data);
}

NodeChange climb(py::object self, py::object node, py::object member) {
    py::dict node_parents = self.attr("node_parents");
    py::dict node_members = self.attr("node_members");
    py::object old_model = self.attr("old");
    for (;;) {
        py::object parent = lookup(node_parents, node);
        py::object parent_member = parent.is_none() ? py::none() : lookup(node_members, parent);
        bool exec = !parent.is_none() && is_direct_statement(member, parent, node);
        if (exec || parent_member.is_none() || parent_member.not_equal(member)) {
            py::object old_member = old_model.attr("find")(member.attr("relative_trace"));
            if (old_member.is_none()) {
                log_missing_counterpart(self, member, node);
                return {py::none(), node};
            }
            py::module_ module = diff_module();
            if (exec) {
                return {
                    module.attr("ExecChange")(py::arg("old") = old_member, py::arg("node") = node),
                    node};
            }
            return {module.attr("UpdateChange")(py::arg("old") = old_member,
                                                py::arg("new") = member, py::arg("node") = node),
                    node};
        }
        node = parent;
    }
}

void change_for_node(py::object self, py::object node) {
    if (py::bool_(self.attr("new").attr("is_no_reload_node")(node))) return;
    py::object member = lookup(self.attr("node_members"), node);
    if (member.is_none()) return;
    NodeChange found = climb(self, node, member);
    if (found.change.is_none()) return;
    py::dict changes = changes_of(self);
    if (changes.contains(found.node)) return;
    changes[found.node] = found.change;
    follow_dependencies(self, member);
}

// --- comparing containers ---

void collect(py::object self, py::object old_container, py::object new_container);

void compare_pair(py::object self, py::object old_member, py::object new_member) {
    if (py::bool_(new_member.attr("is_no_reload")())) return;
    py::dict changes = changes_of(self);
    py::module_ module = diff_module();
    py::object node = block_node(new_member);
    if (block_node(old_member).attr("lineno").not_equal(node.attr("lineno"))) {
        changes[node] =
            module.attr("MoveChange")(py::arg("old") = old_member, py::arg("new") = new_member);
    }
    if (!py::type::handle_of(old_member).is(py::type::handle_of(new_member))) {
        changes[node] = module.attr("HardUpdateChange")(
            py::arg("old") = old_member, py::arg("new") = new_member, py::arg("node") = node);
        return;
    }
    if (is_container(old_member) && is_container(new_member)) {
        collect(self, old_member, new_member);
    }
    if (same_member(old_member, new_member)) return;
    follow_dependencies(self, new_member);
    changes[node] = module.attr("UpdateChange")(
        py::arg("old") = old_member, py::arg("new") = new_member, py::arg("node") = node);
}

void record_addition(py::object self, py::object old_container, py::object new_container,
                     py::object member) {
    if (py::bool_(member.attr("is_no_reload")())) return;
    py::dict changes = changes_of(self);
    py::object node = block_node(member);
    py::object add_change = diff_module().attr("AddChange");
    py::object filed = lookup(changes, node);
    if (!filed.is_none() && is_instance(filed, add_change)) {
        filed.attr("added").attr("append")(member);
        return;
    }
    py::list added;
    added.append(member);
    changes[node] = add_change(py::arg("node") = node, py::arg("old") = old_container,
                               py::arg("new") = new_container, py::arg("added") = added);
}

void record_deletion(py::object self, py::object old_container, py::object member) {
    if (py::bool_(member.attr("is_no_reload")())) return;
    changes_of(self)[block_node(member)] = diff_module().attr("DeleteChange")(
        py::arg("old") = member, py::arg("parent") = old_container);
}

void collect(py::object self, py::object old_container, py::object new_container) {
    py::dict old_map = normalized_members(old_container);
    py::dict new_map = normalized_members(new_container);
    for (py::handle key : py::list(old_map)) {
        if (!new_map.contains(key)) continue;
        py::object new_member = new_map.attr("pop")(key);
        py::object old_member = old_map.attr("pop")(key);
        compare_pair(self, old_member, new_member);
    }
    for (py::handle key : py::list(new_map)) {
        record_addition(self, old_container, new_container, new_map.attr("pop")(key));
    }
    for (auto item : old_map) {
        record_deletion(self, old_container, py::reinterpret_borrow<py::object>(item.second));
    }
}

// --- post-processing ---

py::dict describe_changes(py::object changes) {
    py::dict record;
    py::object node_text = diff_module().attr("Change").attr("node_text");
    for (auto item : py::dict(changes)) {
        record[node_text(item.first)] = item.second.attr("describe")(py::arg("sanitize") = true);
    }
    return record;
}

// Keeps only what lies wholly above the running line: a change there cannot disturb it.
void clip(py::object self, py::object clip_line) {
    py::dict changes = changes_of(self);
    py::object covers = ast_utils().attr("node_contains_line");
    for (py::handle node : py::list(changes)) {
        py::object line = attribute_or_none(node, "lineno");
        if (line.is_none()) continue;
        if (py::bool_(covers(clip_line, node)) || line >= clip_line) {
            if (PyDict_DelItem(changes.ptr(), node.ptr()) != 0) throw py::error_already_set();
        }
    }
}

struct SortEntry {
    py::object key;
    py::object node;
    py::object change;
};

// By the record's (group, line): unpositioned nodes, then deletions, then the rest, each by
// line; stable, so ties keep the order in which their nodes were first recorded.
void sort_changes(py::dict& changes) {
    std::vector<SortEntry> entries;
    entries.reserve(changes.size());
    for (auto item : changes) {
        py::object node = py::reinterpret_borrow<py::object>(item.first);
        py::object change = py::reinterpret_borrow<py::object>(item.second);
        entries.push_back({change.attr("sort_key")(node), node, change});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
        int less = PyObject_RichCompareBool(a.key.ptr(), b.key.ptr(), Py_LT);
        if (less < 0) throw py::error_already_set();
        return less == 1;
    });
    changes.clear();
    for (const SortEntry& entry : entries) changes[entry.node] = entry.change;
}

void postprocess(py::object self) {
    py::object logger = self.attr("logger");
    logger.attr("info")("Postprocessing changes",
                        py::arg("data") = describe_changes(self.attr("changes")));
    py::object clip_line = self.attr("clip_line");
    if (!clip_line.is_none() && py::bool_(clip_line)) clip(self, clip_line);
    py::dict changes = changes_of(self);
    sort_changes(changes);
    logger.attr("info")("Processed changes", py::arg("data") = describe_changes(changes));
}

py::list changes_list(py::object self) {
    return py::list(changes_of(self).attr("values")());
}

py::list collect_all(py::object self) {
    self.attr("logger").attr("info")("Collecting changes");
    collect(self, self.attr("old"), self.attr("new"));
    postprocess(self);
    return changes_list(self);
}

py::list changes_for_nodes(py::object self, py::object nodes) {
    for (py::handle node : nodes) change_for_node(self, py::reinterpret_borrow<py::object>(node));
    postprocess(self);
    return changes_list(self);
}

// --- the running module frame ---

// Frames take no weak references, so the table is keyed by the code object that a module frame
// runs: the entry goes when that code does, and no frame is kept alive by it.
py::object frame_block(py::object self, py::handle frame) {
    py::object table = self.attr("frame_blocks");
    py::object code = frame.attr("f_code");
    py::object block = table.attr("get")(code);
    if (block.is_none()) {
        block = self.attr("old").attr("block");
        table[code] = block;
    }
    return block;
}

void find_clip_line(py::object self) {
    py::object logger = self.attr("logger");
    logger.attr("debug")("Finding clip line");
    py::object frame =
        common::cached_import<"tamberlox.keldro.utils.frame_utils", "module_frame">()(
            self.attr("old").attr("file"));
    if (frame.is_none()) {
        logger.attr("debug")("Clipping not needed");
        return;
    }
    py::object block = frame_block(self, frame);
    py::object line = frame.attr("f_lineno");
    logger.attr("info")(py::str("Clip line is {}").format(line));
    py::object corrected =
        common::cached_import<"tamberlox.fast.modules.source_processor", "correct_line">()(
            block, self.attr("new").attr("block"), line);
    self.attr("clip_line") = corrected;
    logger.attr("info")(py::str("Correcting clip line to {}").format(corrected));
}

void index_members_of(py::object self, py::object member) {
    py::dict node_members = self.attr("node_members");
    index_members(member, node_members);
}

void index_parents_of(py::object self) {
    py::dict node_parents = self.attr("node_parents");
    index_parents(block_node(self.attr("new")), node_parents);
}

void post_init(py::object self) {
    py::object logger =
        common::cached_import<"tamberlox.keldro.foundation.logs", "log_manager">().attr(
            "get_logger")("CP");
    self.attr("logger") = logger;
    logger.attr("info")("Creating");
    py::dict node_members = self.attr("node_members");
    py::dict node_parents = self.attr("node_parents");
    index_tree(self.attr("new"), node_members, node_parents);
    find_clip_line(self);
}

py::object make_module_diff(py::module_& m) {
    py::object optional_int = model::typing_of("Optional", model::builtin("int"));
    py::object dict_factory = model::builtin("dict");
    common::ClassBuilder builder(m, "ModuleDiff");
    builder.field("old", py::str("ModuleModel"))
        .field("new", py::str("ModuleModel"))
        .field("changes", py::str("Dict[ast.AST, Change]"), model::fresh_field(dict_factory))
        .field("node_members", py::str("Dict[ast.AST, Member]"), model::fresh_field(dict_factory))
        .field("node_parents", py::str("Dict[ast.AST, ast.AST]"), model::fresh_field(dict_factory))
        .field("clip_line", optional_int, model::computed_field(py::none()))
        .field("logger", py::str("LoggerFacade"), model::unset_field())
        .attr("frame_blocks", common::import_attr("weakref", "WeakKeyDictionary")())
        .method("__post_init__", &post_init)
        .method("collect_all", &collect_all)
        .method("changes_for_nodes", &changes_for_nodes, py::arg("nodes"))
        .method("change_for_node", &change_for_node, py::arg("node"))
        .method("collect", &collect, py::arg("old"), py::arg("new"))
        .method("postprocess", &postprocess)
        .method("find_clip_line", &find_clip_line)
        .method("index_members", &index_members_of, py::arg("member"))
        .method("index_parents", &index_parents_of)
        .method("follow_dependencies", &follow_dependencies, py::arg("member"))
        .method(
            "describe_changes",
            [](py::object, py::object changes) { return describe_changes(changes); },
            py::arg("changes"))
        .method("clip", &clip, py::arg("clip_line"));
    return builder.build_dataclass();
}

}  // namespace

void bind_module_differ(py::module_& m) {
    m.def("normalize_member_key", &normalize_member_key, py::arg("key"));
    m.attr("ModuleDiff") = make_module_diff(m);
}

}  // namespace tamberlox::keldro::analysis::diff
