#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_package(py::module_& m) {
    // The self-test hooks come before anything else of the system, so a test can fail or
    // observe the package import itself.
    py::module_ harness = py::module_::import("tamberlox.keldro.selftest.test_harness");
    harness.attr("test_hooks").attr("on_package_import")();
    m.doc() = "Tamberlox core engine";
}

}  // namespace tamberlox::keldro
