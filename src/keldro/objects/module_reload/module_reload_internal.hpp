// Shared parts of the module reload: the transaction base, then its two kinds, built in that
// order into the module being initialised.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::objects::reload {

namespace py = pybind11;

inline constexpr const char* kReloadModule = "tamberlox.keldro.objects.module_reload";

// The module as sys.modules holds it: its logger and classes are read from there at call time.
py::object reload_module();

// The generated constructor of `cls` made to take `old=` as another name for `member=`.
void accept_old_keyword(py::object cls);

// ModuleReloadTransaction; needs the module's logger.
void bind_transaction(py::module_& m);
// ModuleUpdate and RelatedModuleUpdate; need ModuleReloadTransaction in the module.
void bind_module_updates(py::module_& m);

}  // namespace tamberlox::keldro::objects::reload
