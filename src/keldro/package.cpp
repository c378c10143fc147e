#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_package(py::module_& m) {
    // The self-test hooks come before anything else of the system, so a test can fail or
    // observe the package import itself.
    py::object test_hooks =
        py::module_::import("tamberlox.keldro.selftest.test_harness").attr("test_hooks");
    m.attr("test_hooks") = test_hooks;
    test_hooks.attr("on_package_import")();
    m.doc() = "Tamberlox core engine";
    // The launcher's names are the package's own, in the launcher's order. The Core's module is
    // not loaded here: the session loads it when it creates the Core.
    py::module_ launcher = py::module_::import("tamberlox.keldro.core.launcher");
    for (py::handle name : launcher.attr("__all__")) {
        m.attr(name) = launcher.attr(name);
    }
}

}  // namespace tamberlox::keldro
