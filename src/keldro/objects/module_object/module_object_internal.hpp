// Shared parts of the module module_object of the object package: the module object built by
// the init, and the module registry with its record, bound into the same module.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::objects {

namespace py = pybind11;

inline constexpr const char* kModuleObjectModule = "tamberlox.keldro.objects.module_object";

// LoadedModuleInfo, the path map of the registry and ModuleRegistry.
void bind_module_registry(py::module_& m);

}  // namespace tamberlox::keldro::objects
