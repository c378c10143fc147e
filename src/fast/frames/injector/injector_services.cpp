#include "fast/frames/injector/injector_internal.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "common/cached_import.hpp"

namespace tamberlox::fast::frames {

namespace {

constexpr const char* kFrameModule = "tamberlox.keldro.frames.frame";

std::string text_of(const py::handle& value) {
    return py::cast<std::string>(py::str(value));
}

bool frame_module_missing(const py::error_already_set& error) {
    if (!error.matches(PyExc_ModuleNotFoundError)) return false;
    // The module or one of its packages.
    py::object missing = error.value().attr("name");
    if (missing.is_none()) return false;
    std::string name = text_of(missing);
    std::string wanted = kFrameModule;
    return wanted == name || wanted.rfind(name + ".", 0) == 0;
}

std::string qualified(const py::object& hook_namespace, const py::object& table,
                      const char* attribute) {
    return text_of(hook_namespace.attr("qualified")(table.attr(attribute)));
}

}  // namespace

namespace {

FrameNames read_frame_names() {
    py::object frame;
    try {
        frame = py::module_::import(kFrameModule).attr("Frame");
    } catch (py::error_already_set& error) {
        if (!frame_module_missing(error)) throw;
        // The live frame reloading is not built into the core yet; these are the texts its
        // frame model holds.
        return {"__kv_mode__", "__mementos__", "Restart", "Drop"};
    }
    py::object mode = frame.attr("Mode");
    return {text_of(frame.attr("MODE_LOCAL")), text_of(frame.attr("MEMENTOS_LOCAL")),
            text_of(mode.attr("Restart").attr("value")), text_of(mode.attr("Drop").attr("value"))};
}

}  // namespace

// Read on first use, not at import, since the frame model imports the toolkit; the answer (the
// module's, or the texts its frame model holds) serves the rest of the process, whose module
// table is fixed.
const FrameNames& frame_names() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<FrameNames> storage;
    return storage.call_once_and_store_result(read_frame_names).get_stored();
}

namespace {

HookReferences read_hook_references() {
    py::module_ module = py::module_::import("tamberlox.keldro.utils.hook_names");
    py::object space = module.attr("hook_namespace");
    py::object table = module.attr("HookNames");
    return {
        qualified(space, table, "method_frame_reload_handler"),
        qualified(space, table, "method_frame_reload_handler_async"),
        qualified(space, table, "module_frame_reload_handler"),
        qualified(space, table, "return_from_module"),
        qualified(space, table, "on_frame_start"),
        qualified(space, table, "sys"),
        qualified(space, table, "on_exception"),
        qualified(space, table, "sleep"),
        qualified(space, table, "get_current_exception"),
        qualified(space, table, "get_frame_scope"),
    };
}

}  // namespace

// The hook names are fixed texts of the table: read once per process.
const HookReferences& hook_references() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<HookReferences> storage;
    return storage.call_once_and_store_result(read_hook_references).get_stored();
}

py::object parse_dedented_module(const std::string& text) {
    py::object dedented = common::cached_import<"textwrap", "dedent">()(text);
    return common::cached_import<"tamberlox.keldro.utils.ast_utils", "parse_source">()(dedented);
}

py::list parse_dedented_statements(const std::string& text) {
    py::object dedented = common::cached_import<"textwrap", "dedent">()(text);
    return common::cached_import<"tamberlox.keldro.utils.ast_utils", "parse_statements">()(
        dedented);
}

py::object move_to_line(py::handle tree, long line) {
    return common::cached_import<"tamberlox.fast.ast_tools.visitors", "move_to_line">()(tree, line);
}

bool has_end_lineno() {
    return common::cached_import<"tamberlox.keldro.utils.platform_info", "HAS_END_LINENO">()
        .cast<bool>();
}

std::string string_literal(py::handle text) {
    return text_of(py::repr(text));
}

}  // namespace tamberlox::fast::frames
