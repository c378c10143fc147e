// The module hook_names: the table of runtime hook names and the hook namespace, which enters
// the interpreter's builtins as __kv__ when this module is imported.
#include "keldro/utils/hook_names.hpp"

#include <string>

#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils::hooks {

namespace {

constexpr const char* kModuleName = "tamberlox.keldro.utils.hook_names";

struct TableEntry {
    const char* attribute;
    const char* hook_name;
};

// The attribute names differ from the hook names, so binding a hook on the namespace never
// shadows an entry of the table, and an unbound hook stays missing.
constexpr TableEntry kTable[] = {
    {"create_function_mementos", kCreateFunctionMementos},
    {"create_module_mementos", kCreateModuleMementos},
    {"get_frame_scope", kGetFrameScope},
    {"on_frame_start", kOnFrameStart},
    {"method_frame_reload_handler", kMethodFrameReloadHandler},
    {"method_frame_reload_handler_async", kMethodFrameReloadHandlerAsync},
    {"module_frame_reload_handler", kModuleFrameReloadHandler},
    {"register_closure", kRegisterClosure},
    {"on_exception", kOnException},
    {"return_from_module", kReturnFromModule},
    {"core", kCore},
    {"get_current_exception", kGetCurrentException},
    {"sleep", kSleep},
    {"sys", kSys},
};

py::object make_hook_names(py::module_& m) {
    common::ClassBuilder builder(m, "HookNames");
    for (const TableEntry& entry : kTable) builder.attr(entry.attribute, py::str(entry.hook_name));
    builder.method(
        "install",
        [](py::object self, py::str name, py::object value) { py::setattr(self, name, value); },
        py::arg("name"), py::arg("value"));
    builder.method(
        "qualified", [](py::object /*self*/, py::str name) { return py::str("__kv__.") + name; },
        py::arg("name"));
    return builder.build();
}

}  // namespace

py::object hook_namespace() {
    return py::module_::import(kModuleName).attr("hook_namespace");
}

void install(const char* name, py::handle value) {
    py::setattr(hook_namespace(), name, value);
}

}  // namespace utils::hooks

void init_utils_hook_names(py::module_& m) {
    m.attr("__all__") = py::make_tuple("HookNames", "hook_namespace");
    py::object hook_names = utils::hooks::make_hook_names(m);
    m.attr("HookNames") = hook_names;
    py::object hook_namespace = hook_names();
    m.attr("hook_namespace") = hook_namespace;
    py::module_::import("builtins").attr("__kv__") = hook_namespace;
}

}  // namespace tamberlox::keldro
