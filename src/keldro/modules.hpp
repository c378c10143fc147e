// Init functions of the modules of tamberlox.keldro, one per module; module.cpp lists them in
// the module table. Each fills the namespace of its (already created) module object.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro {

namespace py = pybind11;

// A function's name is its module's dotted name after "tamberlox.keldro.", with dots turned into
// underscores and init_ in front: "core.file_watcher" gives init_core_file_watcher. The exception
// is this one, for "__version__". All share one signature so that the table can hold them as one
// pointer type. A declaration alone installs nothing; the module needs its row too.
void init_version(py::module_& m);
void init_environ(py::module_& m);
void init_config(py::module_& m);
void init_public(py::module_& m);

// The packages foundation and foundation.api have no function here, as their rows carry a null
// pointer.
void init_foundation_api_types(py::module_& m);
void init_foundation_api_platform(py::module_& m);
void init_foundation_dev_options(py::module_& m);
void init_foundation_constants(py::module_& m);
void init_foundation_logs(py::module_& m);
void init_foundation_errors(py::module_& m);

// Fills the package utils itself; the functions after it fill the modules inside it.
void init_utils(py::module_& m);
void init_utils_hook_names(py::module_& m);
void init_utils_frame_utils(py::module_& m);
void init_utils_common(py::module_& m);
void init_utils_ansi_color(py::module_& m);
void init_utils_thread_names(py::module_& m);
void init_utils_hashing(py::module_& m);
void init_utils_code_utils(py::module_& m);
void init_utils_traceback_utils(py::module_& m);
void init_utils_ast_utils(py::module_& m);
void init_utils_platform_info(py::module_& m);
void init_utils_debugger_state(py::module_& m);
void init_utils_line_range(py::module_& m);
void init_utils_trace_guard(py::module_& m);
void init_utils_profile_decorator(py::module_& m);
void init_utils_nesting_counter(py::module_& m);
void init_utils_file_cache(py::module_& m);
void init_utils_memento(py::module_& m);
void init_utils_ssl_context(py::module_& m);
void init_utils_code_registry(py::module_& m);

// Package and module share a name here: this one is for polling, the next for polling.polling.
void init_polling(py::module_& m);
void init_polling_polling(py::module_& m);

// Declaration order carries no meaning; the table lists directive_errors ahead of directives.
void init_source_analysis_directives(py::module_& m);
void init_source_analysis_directive_errors(py::module_& m);
void init_source_analysis_module_model(py::module_& m);
void init_source_analysis_module_diff(py::module_& m);

void init_objects(py::module_& m);
void init_objects_base(py::module_& m);
void init_objects_value_kinds(py::module_& m);
void init_objects_kind_registry(py::module_& m);
void init_objects_module_reload(py::module_& m);
void init_objects_module_object(py::module_& m);
void init_objects_class_kinds(py::module_& m);
void init_objects_dataclass_support(py::module_& m);

void init_core_core_handle(py::module_& m);
void init_core_runtime_flags(py::module_& m);
void init_core_launcher(py::module_& m);
void init_core_core(py::module_& m);
void init_core_file_watcher(py::module_& m);
void init_core_import_hooks(py::module_& m);
void init_core_reload_coordinator(py::module_& m);

// The module's name is also held in kIdeLinkModule, by which its code finds the loaded module
// again, so a renamed row needs the same change there.
void init_ide_ide_link(py::module_& m);

void init_telemetry_pseudonym_words(py::module_& m);
void init_telemetry_sanitizer(py::module_& m);
void init_telemetry_error_reporting(py::module_& m);
void init_telemetry_telemetry(py::module_& m);
void init_telemetry_state_file(py::module_& m);
// A package with a body of its own, nested in telemetry, which has none.
void init_telemetry_service_api(py::module_& m);
void init_telemetry_service_api_http(py::module_& m);
void init_telemetry_service_api_schema(py::module_& m);

void init_debugger_debugger_bridge(py::module_& m);

void init_integrations_integration_base(py::module_& m);
// Publishes CANDIDATES on the module before the registry class, whose instances read that
// attribute anew when they are constructed.
void init_integrations_integration_registry(py::module_& m);

void init_selftest_test_harness(py::module_& m);

// The body of the package tamberlox.keldro itself.
void init_package(py::module_& m);

}  // namespace tamberlox::keldro
