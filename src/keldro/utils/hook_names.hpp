// Names of the runtime hooks that instrumented code reaches through the builtins name __kv__,
// and the namespace object that holds them.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::utils::hooks {

namespace py = pybind11;

inline constexpr const char* kCreateFunctionMementos = "__create_function_mementos__";
inline constexpr const char* kCreateModuleMementos = "__create_module_mementos__";
inline constexpr const char* kGetFrameScope = "__get_frame_scope__";
inline constexpr const char* kOnFrameStart = "__on_frame_start__";
inline constexpr const char* kMethodFrameReloadHandler = "__method_frame_reload_handler__";
inline constexpr const char* kMethodFrameReloadHandlerAsync =
    "__method_frame_reload_handler_async__";
inline constexpr const char* kModuleFrameReloadHandler = "__module_frame_reload_handler__";
inline constexpr const char* kRegisterClosure = "__register_closure__";
inline constexpr const char* kOnException = "__kv_on_exception__";
inline constexpr const char* kReturnFromModule = "__return_from_module__";
inline constexpr const char* kCore = "__kv_core__";
inline constexpr const char* kGetCurrentException = "__kv__get_current_exception__";
inline constexpr const char* kSleep = "__kv_sleep__";
inline constexpr const char* kSys = "__kv_sys__";

// The one hook namespace (imports tamberlox.keldro.utils.hook_names on first use).
py::object hook_namespace();

// Binds `value` under the hook name `name` on the namespace.
void install(const char* name, py::handle value);

}  // namespace tamberlox::keldro::utils::hooks
