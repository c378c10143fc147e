// The construction step of the Core. It catches nothing: a failing step leaves the Core
// unregistered, and the error goes on to the caller (the launcher's critical error guard). Only a
// library without live frame reloading is let pass, as a run without it.
#include "keldro/core/core/core_construction.hpp"

#include <string>

#include "common/pyclass.hpp"
#include "keldro/core/core/core_internal.hpp"
#include "keldro/utils/hook_names.hpp"

namespace tamberlox::keldro::core {

namespace {

bool dev_option_is_false(const char* name) {
    py::object options =
        common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")();
    py::object value = py::getattr(options, name, py::none());
    return value.is(py::bool_(false));
}

bool dev_option_is_true(const char* name) {
    py::object options =
        common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")();
    return py::bool_(py::getattr(options, name, py::none()));
}

// The stand-ins of the product's own tests, which absorb every call. unittest is imported only
// then, so a normal run never loads it.
py::object absorbing_dummy() {
    return common::import_attr("unittest.mock", "MagicMock")();
}

py::object create_import_watcher(const py::object& core) {
    if (dev_option_is_false("import_watcher")) return absorbing_dummy();
    py::object watcher_class = py::module_::import(kCoreModule).attr("ImportWatcherThread");
    return watcher_class(core.attr("report_watched_files"));
}

void install_interrupt_handler(const py::object& core) {
    py::module_ common_utils = py::module_::import("tamberlox.keldro.utils.common");
    py::list interrupt;
    interrupt.append(common::import_attr("signal", "SIGINT"));
    py::object callback = common_utils.attr("SignalCallback")(
        py::arg("handler") = core.attr("hard_exit"), py::arg("signals") = interrupt,
        py::arg("priority") = 0);
    common_utils.attr("Signals").attr("register")(callback);
}

// The debugger of the product's own tests: a dummy that says it debugs, tracks no file and
// takes no breakpoint.
py::object mock_debugger() {
    py::object dummy = absorbing_dummy();
    dummy.attr("is_debugging") = true;
    dummy.attr("tracked_paths") = py::set();
    dummy.attr("add_breakpoint").attr("return_value") = false;
    return dummy;
}

void log_creation(const py::object& core) {
    py::object sanitizer = common::import_attr("tamberlox.keldro.telemetry.sanitizer", "sanitizer");
    py::dict data;
    data["root"] = sanitizer.attr("path")(core.attr("root"));
    data["target"] = core.attr("target").attr("log_data")();
    data["cwd"] = sanitizer.attr("path")(common::import_attr("os", "getcwd")());
    core_logger().attr("info")("Created Core", data);
}

constexpr const char* kFrameRuntime = "tamberlox.keldro.frames.frame_runtime";

// The module, or one of the packages it lies in, is not in the library.
bool is_missing_module(const py::error_already_set& error, const std::string& name) {
    if (!error.matches(PyExc_ModuleNotFoundError)) return false;
    py::object missing = error.value().attr("name");
    if (missing.is_none()) return false;
    std::string text = missing.cast<std::string>();
    return name == text || name.rfind(text + ".", 0) == 0;
}

// Live frame reloading comes in a module of its own; a library built without it runs the
// program under the debugger as without one (modules compiled as written, no frame restarts)
// instead of failing the start.
void create_frame_reloader(py::object& core, const py::object& debugger) {
    py::object reloader_class;
    try {
        reloader_class = common::import_attr(kFrameRuntime, "FrameReloader");
    } catch (py::error_already_set& error) {
        if (!is_missing_module(error, kFrameRuntime)) throw;
        core_logger().attr("warning")("No frame reloading in this build: frames are not restarted");
        return;
    }
    core.attr("frame_reloader") = reloader_class(core, py::arg("debugger") = debugger);
}

}  // namespace

void construct_core(py::object core) {
    py::object env = common::import_attr("tamberlox.keldro.environ", "env");

    common::import_attr("tamberlox.keldro.utils.debugger_state", "debugger_state_instance")
        .attr("capture")();
    common::import_attr("tamberlox.keldro.foundation.constants", "HOME_DIR")
        .attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    core.attr("debugger") =
        common::import_attr("tamberlox.keldro.debugger.debugger_bridge", "DebuggerBridge")();
    core.attr("init_user_id")();
    core.attr("module_info") =
        common::import_attr("tamberlox.fast.modules.source_processor", "ModuleInfo")(core);
    core.attr("module_registry") =
        common::import_attr("tamberlox.keldro.objects.module_object", "ModuleRegistry")(core);
    core.attr("code_registry") =
        common::import_attr("tamberlox.keldro.utils.code_registry", "CodeRegistry")();
    core.attr("create_file_watcher")();
    if (py::bool_(env.attr("print_logo"))) core.attr("print_logo")();

    core.attr("import_watcher") = create_import_watcher(core);
    core.attr("import_watcher").attr("start")();
    install_interrupt_handler(core);

    core.attr("integration_registry") = common::import_attr(
        "tamberlox.keldro.integrations.integration_registry", "IntegrationRegistry")(core);
    core.attr("kind_registry") =
        common::import_attr("tamberlox.keldro.objects.kind_registry", "KindRegistry")();
    core.attr("reload_coordinator") =
        common::import_attr("tamberlox.keldro.core.reload_coordinator", "ReloadCoordinator")(core);
    core.attr("ide_client") = common::import_attr("tamberlox.keldro.ide.ide_link",
                                                  "IdeClient")(env.attr("ide").attr("server_port"));
    core.attr("ide_client").attr("start")();

    if (dev_option_is_true("mock_debugger")) core.attr("debugger") = mock_debugger();
    py::object debugger = core.attr("debugger");
    if (py::bool_(debugger.attr("is_debugging"))) create_frame_reloader(core, debugger);

    utils::hooks::hook_namespace().attr("install")(utils::hooks::kCore, core);
    log_creation(core);
}

void add_core_construction(common::ClassBuilder& core_class) {
    core_class.method("__post_init__", &construct_core);
}

}  // namespace tamberlox::keldro::core
