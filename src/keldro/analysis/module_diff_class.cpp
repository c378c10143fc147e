// ModuleDiff: compares the model of the loaded version of a file with the model of its saved
// version and hands out the changes a reload applies, in the order it applies them.
#include "common/cached_import.hpp"
#include "common/gc_pause.hpp"
#include "common/pyclass.hpp"
#include "keldro/analysis/model_path_text.hpp"
#include "keldro/analysis/module_diff.hpp"
#include "keldro/analysis/module_diff_names.hpp"
#include "keldro/analysis/module_diff_records.hpp"
#include "keldro/analysis/module_model.hpp"
#include "keldro/analysis/native_dataclass_init.hpp"
#include "keldro/analysis/raw_methods.hpp"
#include "keldro/foundation/logs/logger_for.hpp"
#include "keldro/utils/module_frame_call.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

// list(self.changes.values()); a dictionary's own values() cannot be replaced.
py::list changes_list(py::handle self) {
    // Only an exact dict takes the direct call; a subclass may override values(), so it is asked
    // through the attribute. Either way the result is a new list, and later additions to `changes`
    // do not show in it.
    py::object changes = attribute(self, names().changes);
    if (PyDict_CheckExact(changes.ptr())) {
        return py::reinterpret_steal<py::list>(
            model::owned(PyDict_Values(changes.ptr())).release());
    }
    return py::list(changes.attr("values")());
}

// The order matters: collect works through the old and the new model, postprocess then works on
// the differ as a whole, and only after that is the list taken. The pause is declared before the
// run, so it is destroyed after it and covers the whole diff.
py::list collect_all(py::handle self) {
    common::GcPause pause;
    log_info(attribute(self, names().logger), names().collecting);
    DiffRun run(self);
    collect(run, attribute(self, names().old), attribute(self, names().new_));
    postprocess(self);
    return changes_list(self);
}

// One DiffRun serves all the nodes, and postprocess runs once after the loop, not once per node.
// With no nodes, postprocess still runs and whatever `changes` already holds is returned.
py::list changes_for_nodes(py::object self, py::object nodes) {
    common::GcPause pause;
    DiffRun run(self);
    for (py::handle node : nodes) change_for_node(run, node);
    postprocess(self);
    return changes_list(self);
}

// --- the running module frame ---

// Frames take no weak references, so the table is keyed by the code object that a module frame
// runs: the entry goes when that code does, and no frame is kept alive by it.
py::object frame_block(py::object self, py::handle frame) {
    // The table belongs to the class, so it outlives a single differ. The first diff that meets a
    // running code object records its old block, and later diffs get that same block back. For
    // example, a frame started from version A is recorded with A's block in the diff from A to B;
    // in the diff from B to C, `old` is B, but the frame still runs A's code and its line numbers
    // still refer to A.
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
    py::object logger = attribute(self, names().logger);
    log_at(names().debug, logger, names().finding_clip_line);
    py::object file = attribute(attribute(self, names().old), names().file);
    // `text` stays alive through the call below, which gets only a borrowed pointer to it, or null
    // where no text is kept.
    std::optional<py::str> text = model::kept_path_text(file);
    py::object frame = utils::call_module_frame(file, text ? text->ptr() : nullptr);
    // With no running module frame there is no line to map, and `clip_line` is left as it was.
    if (frame.is_none()) {
        log_at(names().debug, logger, names().clipping_not_needed);
        return;
    }
    py::object block = frame_block(self, frame);
    py::object line = frame.attr("f_lineno");
    logger.attr("info")(py::str("Clip line is {}").format(line));
    // The line is counted in the version the frame runs, which may be older than `old`, so it is
    // mapped from the frame's block to the new one and not from `old`.
    py::object corrected =
        common::cached_import<"tamberlox.fast.modules.source_processor", "correct_line">()(
            block, self.attr("new").attr("block"), line);
    self.attr("clip_line") = corrected;
    logger.attr("info")(py::str("Correcting clip line to {}").format(corrected));
}

void index_members_of(py::object self, py::object member) {
    // py::dict refers to the same object when the attribute is a dict, so the entries land in the
    // differ's own table. Any other mapping would be converted into a new dict, and the entries
    // would not reach the attribute.
    py::dict node_members = self.attr("node_members");
    index_members(member, node_members);
}

void index_parents_of(py::object self) {
    py::dict node_parents = self.attr("node_parents");
    index_parents(self.attr("new").attr("block").attr("node"), node_parents);
}

// log_manager.get_logger("CP").
py::object differ_logger() {
    // Interned on the first call and kept for the life of the process; the logger itself is asked
    // for again on each call.
    static PyObject* const logger_name = model::interned_name("CP");
    return logs::get_logger_of(
        common::cached_import<"tamberlox.keldro.foundation.logs", "log_manager">(), logger_name);
}

// The logger has to be stored first, because find_clip_line reads it back from the differ.
void post_init(py::handle self) {
    py::object logger = differ_logger();
    model::set_attribute(self, names().logger.ptr(), logger);
    log_info(logger, names().creating);
    schedule_indexes(self, attribute(self, names().new_));
    find_clip_line(py::reinterpret_borrow<py::object>(self));
}

// collect_all as a raw method: the differ's entry point, called once per diff.
PyObject* collect_all_method(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) {
    PyObject* self = nullptr;
    if (!model::bind_arguments("collect_all", {nullptr}, args, nargsf, kwnames, &self)) {
        return nullptr;
    }
    // release() gives up the list's reference without dropping it, so the interpreter receives the
    // new reference it expects from a method.
    return model::guarded([&] { return collect_all(self).release().ptr(); });
}

py::object make_module_diff(py::module_& m) {
    py::object optional_int = model::typing_of("Optional", model::builtin("int"));
    py::object dict_factory = model::builtin("dict");
    // `frame_blocks` is set with attr and not declared as a field: a single WeakKeyDictionary is
    // made while the class is built, and all differs share it.
    common::ClassBuilder builder(m, "ModuleDiff");
    builder.field("old", py::str("ModuleModel"))
        .field("new", py::str("ModuleModel"))
        .field("changes", py::str("Dict[ast.AST, Change]"), model::fresh_field(dict_factory))
        .field("node_members", py::str("Dict[ast.AST, Member]"), model::fresh_field(dict_factory))
        .field("node_parents", py::str("Dict[ast.AST, ast.AST]"), model::fresh_field(dict_factory))
        .field("clip_line", optional_int, model::computed_field(py::none()))
        .field("logger", py::str("LoggerFacade"), model::unset_field())
        .attr("frame_blocks", common::import_attr("weakref", "WeakKeyDictionary")())
        .attr("__post_init__", model::raw_post_init<post_init>())
        .attr("collect_all", model::raw_method("collect_all", collect_all_method,
                                               "collect_all(arg0: object) -> list\n"))
        .method("changes_for_nodes", &changes_for_nodes, py::arg("nodes"))
        .method(
            "change_for_node",
            [](py::object self, py::object node) {
                // Unlike changes_for_nodes, this neither postprocesses nor returns the changes; a
                // caller that goes node by node calls postprocess itself and reads `changes`. The
                // run lasts for this one call.
                DiffRun run(self);
                change_for_node(run, node);
            },
            py::arg("node"))
        .method(
            "collect",
            [](py::object self, py::object old_container, py::object new_container) {
                DiffRun run(self);
                collect(run, old_container, new_container);
            },
            py::arg("old"), py::arg("new"))
        .method("postprocess", [](py::object self) { postprocess(self); })
        .method("find_clip_line", &find_clip_line)
        .method("index_members", &index_members_of, py::arg("member"))
        .method("index_parents", &index_parents_of)
        .method(
            "follow_dependencies",
            [](py::object self, py::object member) {
                DiffRun run(self);
                follow_dependencies(run, member);
            },
            py::arg("member"))
        .method(
            "describe_changes",
            [](py::object, py::object changes) { return describe_changes(changes); },
            py::arg("changes"))
        .method(
            "clip", [](py::object self, py::object clip_line) { clip(self, clip_line); },
            py::arg("clip_line"));
    py::object differ = builder.build_dataclass();
    // Both installs take the finished class, so they come after build_dataclass.
    install_index_fields(differ);
    // Made once per diff: its generated __init__ is run natively, without a Python frame.
    model::install_native_init(differ);
    return differ;
}

}  // namespace

// The change records must already be in `m`, so bind_change_kinds runs before this. They are
// remembered before the differ class is made.
void bind_module_differ(py::module_& m) {
    m.def("normalize_member_key", &normalize_member_key, py::arg("key"));
    remember_change_classes(m);
    m.attr("ModuleDiff") = make_module_diff(m);
}

}  // namespace tamberlox::keldro::analysis::diff
