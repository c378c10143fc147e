// ModuleDiff: compares the model of the loaded version of a file with the model of its saved
// version and hands out the changes a reload applies, in the order it applies them.
#include "common/cached_import.hpp"
#include "common/gc_pause.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/source_analysis/module_diff/module_diff.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

using common::interned;

// Reads changes from the differ afresh rather than through a DiffRun, whose handle dates from the
// start of the pass, so the list follows whatever postprocess left on the object. The list is a
// copy in dictionary order.
py::list changes_list(py::handle self) {
    return py::list(self.attr(interned<"changes">()).attr("values")());
}

// Full comparison, from the two models downwards. Nothing here empties changes first, so a second
// call on the same differ adds to what the first one filed.
py::list collect_all(py::object self) {
    common::GcPause pause;
    self.attr(interned<"logger">()).attr(interned<"info">())("Collecting changes");
    DiffRun run(self);
    collect(run, run.old_model, run.new_model);
    // Has to come after collect and before the list is taken: collect files changes in the order
    // it meets them, and the order of application is set only here.
    postprocess(self);
    return changes_list(self);
}

// Starts from given uses instead of comparing containers. A node that no member covers gives no
// change, and one whose change is already filed ends there, so repeated nodes do no harm.
py::list changes_for_nodes(py::object self, py::object nodes) {
    common::GcPause pause;
    DiffRun run(self);
    for (py::handle node : nodes) change_for_node(run, node);
    postprocess(self);
    return changes_list(self);
}

// --- the running module frame ---

// Frames take no weak references, so the table is keyed by the code object that a module frame
// runs: the entry goes when that code does, and no frame is held alive by it.
py::object frame_block(py::object self, py::handle frame) {
    // The table is a class attribute, so all differs share it. A module frame still running after
    // several saves keeps the block stored when its code was first seen, and a later differ gets
    // that block rather than its own old one, because the frame's line numbers count in the
    // earlier text.
    py::object table = self.attr("frame_blocks");
    py::object code = frame.attr("f_code");
    py::object block = table.attr("get")(code);
    if (block.is_none()) {
        block = self.attr("old").attr("block");
        table[code] = block;
    }
    return block;
}

// Leaves clip_line as it was, None on a new differ, when no module frame is found for the old
// file.
void find_clip_line(py::object self) {
    py::object logger = self.attr(interned<"logger">());
    logger.attr(interned<"debug">())("Finding clip line");
    py::object module_frame =
        common::cached_import<"tamberlox.keldro.utils.frame_utils">().attr("module_frame");
    py::object frame = module_frame(self.attr("old").attr("file"));
    if (frame.is_none()) {
        logger.attr(interned<"debug">())("Clipping not needed");
        return;
    }
    py::object block = frame_block(self, frame);
    py::object line = frame.attr("f_lineno");
    logger.attr(interned<"info">())(py::str("Clip line is {}").format(line));
    // The line counts in the text the frame is running, so it is passed with that text's block,
    // and with the new block to which it has to be carried over.
    py::object corrected =
        common::cached_import<"tamberlox.fast.modules.source_processor", "correct_line">()(
            block, self.attr("new").attr("block"), line);
    self.attr("clip_line") = corrected;
    logger.attr(interned<"info">())(py::str("Correcting clip line to {}").format(corrected));
}

// Reading the attribute first builds any index still owed; the entries for this member then go
// into that same dictionary.
void index_members_of(py::object self, py::object member) {
    py::dict node_members = self.attr("node_members");
    index_members(member, node_members);
}

void index_parents_of(py::object self) {
    py::dict node_parents = self.attr("node_parents");
    index_parents(self.attr("new").attr("block").attr("node"), node_parents);
}

// The logger is set first because find_clip_line reads it from the object.
void post_init(py::object self) {
    py::object log_manager =
        common::cached_import<"tamberlox.keldro.foundation.logs", "log_manager">();
    py::object logger = log_manager.attr("get_logger")("CP");
    self.attr(interned<"logger">()) = logger;
    logger.attr(interned<"info">())("Creating");
    schedule_indexes(self, self.attr(interned<"new">()));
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
        .method(
            "change_for_node",
            [](py::object self, py::object node) {
                // Files into the differ's changes without postprocessing; a caller that needs them
                // clipped and sorted calls postprocess afterwards.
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
    // A dataclass takes a field's default from the class attribute of that name, so the properties
    // can go in only once the class is built.
    install_index_fields(differ);
    return differ;
}

}  // namespace

void bind_module_differ(py::module_& m) {
    m.def("normalize_member_key", &normalize_member_key, py::arg("key"));
    m.attr("ModuleDiff") = make_module_diff(m);
}

}  // namespace tamberlox::keldro::analysis::diff
