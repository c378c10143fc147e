// Entry point of the core engine: the module table of tamberlox.keldro and the package body.
#include "common/module_table.hpp"
#include "common/native_dataclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

using common::ModuleEntry;

// Each row gives a module's dotted name, the function that fills it and a flag. The flag is true
// on exactly the rows whose name is the prefix of others, so it marks packages;
// "tamberlox.keldro.core" has it, "tamberlox.keldro.core.launcher" does not. A null function
// stands only on such package rows and means that the package has no body of its own. Every
// package row comes before the rows beneath it; keep that when adding one. The root package has no
// row, since its body is handed over separately. A built-in integration needs a row here besides
// its entry in the registry's CANDIDATES, where a module that cannot be found is passed over
// silently.
constexpr ModuleEntry kModules[] = {
    {"tamberlox.keldro.__version__", init_version, false},
    {"tamberlox.keldro.environ", init_environ, false},
    {"tamberlox.keldro.config", init_config, false},
    {"tamberlox.keldro.public", init_public, false},

    {"tamberlox.keldro.foundation", nullptr, true},
    {"tamberlox.keldro.foundation.api", nullptr, true},
    {"tamberlox.keldro.foundation.api.types", init_foundation_api_types, false},
    {"tamberlox.keldro.foundation.api.platform", init_foundation_api_platform, false},
    {"tamberlox.keldro.foundation.dev_options", init_foundation_dev_options, false},
    {"tamberlox.keldro.foundation.constants", init_foundation_constants, false},
    {"tamberlox.keldro.foundation.logs", init_foundation_logs, false},
    {"tamberlox.keldro.foundation.errors", init_foundation_errors, false},

    {"tamberlox.keldro.utils", init_utils, true},
    {"tamberlox.keldro.utils.hook_names", init_utils_hook_names, false},
    {"tamberlox.keldro.utils.frame_utils", init_utils_frame_utils, false},
    {"tamberlox.keldro.utils.common", init_utils_common, false},
    {"tamberlox.keldro.utils.ansi_color", init_utils_ansi_color, false},
    {"tamberlox.keldro.utils.thread_names", init_utils_thread_names, false},
    {"tamberlox.keldro.utils.hashing", init_utils_hashing, false},
    {"tamberlox.keldro.utils.code_utils", init_utils_code_utils, false},
    {"tamberlox.keldro.utils.traceback_utils", init_utils_traceback_utils, false},
    {"tamberlox.keldro.utils.ast_utils", init_utils_ast_utils, false},
    {"tamberlox.keldro.utils.platform_info", init_utils_platform_info, false},
    {"tamberlox.keldro.utils.debugger_state", init_utils_debugger_state, false},
    {"tamberlox.keldro.utils.line_range", init_utils_line_range, false},
    {"tamberlox.keldro.utils.trace_guard", init_utils_trace_guard, false},
    {"tamberlox.keldro.utils.profile_decorator", init_utils_profile_decorator, false},
    {"tamberlox.keldro.utils.nesting_counter", init_utils_nesting_counter, false},
    {"tamberlox.keldro.utils.file_cache", init_utils_file_cache, false},
    {"tamberlox.keldro.utils.memento", init_utils_memento, false},
    {"tamberlox.keldro.utils.ssl_context", init_utils_ssl_context, false},
    {"tamberlox.keldro.utils.code_registry", init_utils_code_registry, false},

    {"tamberlox.keldro.polling", init_polling, true},
    {"tamberlox.keldro.polling.polling", init_polling_polling, false},

    {"tamberlox.keldro.source_analysis", nullptr, true},
    {"tamberlox.keldro.source_analysis.directive_errors", init_source_analysis_directive_errors,
     false},
    {"tamberlox.keldro.source_analysis.directives", init_source_analysis_directives, false},
    {"tamberlox.keldro.source_analysis.module_model", init_source_analysis_module_model, false},
    {"tamberlox.keldro.source_analysis.module_diff", init_source_analysis_module_diff, false},

    {"tamberlox.keldro.objects", init_objects, true},
    {"tamberlox.keldro.objects.base", init_objects_base, false},
    {"tamberlox.keldro.objects.value_kinds", init_objects_value_kinds, false},
    {"tamberlox.keldro.objects.kind_registry", init_objects_kind_registry, false},
    {"tamberlox.keldro.objects.module_reload", init_objects_module_reload, false},
    {"tamberlox.keldro.objects.module_object", init_objects_module_object, false},
    {"tamberlox.keldro.objects.class_kinds", init_objects_class_kinds, false},
    {"tamberlox.keldro.objects.dataclass_support", init_objects_dataclass_support, false},

    {"tamberlox.keldro.core", nullptr, true},
    {"tamberlox.keldro.core.core_handle", init_core_core_handle, false},
    {"tamberlox.keldro.core.runtime_flags", init_core_runtime_flags, false},
    {"tamberlox.keldro.core.launcher", init_core_launcher, false},
    {"tamberlox.keldro.core.core", init_core_core, false},
    {"tamberlox.keldro.core.file_watcher", init_core_file_watcher, false},
    {"tamberlox.keldro.core.import_hooks", init_core_import_hooks, false},
    {"tamberlox.keldro.core.reload_coordinator", init_core_reload_coordinator, false},

    {"tamberlox.keldro.ide", nullptr, true},
    {"tamberlox.keldro.ide.ide_link", init_ide_ide_link, false},

    {"tamberlox.keldro.telemetry", nullptr, true},
    {"tamberlox.keldro.telemetry.pseudonym_words", init_telemetry_pseudonym_words, false},
    {"tamberlox.keldro.telemetry.sanitizer", init_telemetry_sanitizer, false},
    {"tamberlox.keldro.telemetry.error_reporting", init_telemetry_error_reporting, false},
    {"tamberlox.keldro.telemetry.telemetry", init_telemetry_telemetry, false},
    {"tamberlox.keldro.telemetry.state_file", init_telemetry_state_file, false},
    {"tamberlox.keldro.telemetry.service_api", init_telemetry_service_api, true},
    {"tamberlox.keldro.telemetry.service_api.http", init_telemetry_service_api_http, false},
    {"tamberlox.keldro.telemetry.service_api.schema", init_telemetry_service_api_schema, false},

    {"tamberlox.keldro.debugger", nullptr, true},
    {"tamberlox.keldro.debugger.debugger_bridge", init_debugger_debugger_bridge, false},

    {"tamberlox.keldro.integrations", nullptr, true},
    {"tamberlox.keldro.integrations.integration_base", init_integrations_integration_base, false},
    {"tamberlox.keldro.integrations.integration_registry", init_integrations_integration_registry,
     false},

    {"tamberlox.keldro.selftest", nullptr, true},
    {"tamberlox.keldro.selftest.test_harness", init_selftest_test_harness, false},
};

}  // namespace

}  // namespace tamberlox::keldro

// The macro defines the C entry point PyInit_keldro, which the import system looks up by the last
// part of the dotted name, so the first argument has to stay equal to the extension file's base
// name. An exception that leaves this body does not cross into the interpreter: pybind11 turns it
// into a failed import. The body stands outside the project's namespaces, where the alias py is
// not visible, hence the names written in full.
PYBIND11_MODULE(keldro, m) {
    // The table sits in an unnamed namespace, yet its qualified name resolves here because this is
    // the same translation unit. It has static storage, so its address stays valid after this
    // function returns. The last argument is the body of tamberlox.keldro itself, the one package
    // without a row. This call comes first: if it throws, the helper below is not added and the
    // import fails as a whole. Code run during this call cannot count on finding _native_dataclass
    // in the module yet.
    tamberlox::common::install_module_table(m, tamberlox::keldro::kModules,
                                            tamberlox::keldro::init_package);
    // For the tests, which hold classes of every shape decorated this way against the same
    // classes decorated by dataclasses.dataclass.
    m.def("_native_dataclass", [](pybind11::object cls, pybind11::kwargs options) {
        // Both parameters are the lambda's own handles, so moving them passes the references on
        // without another count up and down. Keywords arrive gathered in one dict: a call with a
        // class and eq=False gives options holding {"eq": False}, and a call with the class alone
        // gives an empty dict, not a null one. The class has to be passed by position, because the
        // binding gives that parameter no name.
        return tamberlox::common::native_dataclass(std::move(cls), std::move(options));
    });
}
