// The session: the short step between the command line and the engine. It readies the process
// for the program (signals, argument vector, self-test hooks), creates the one Core of the
// process for the runner and starts it. It catches nothing: the executor's guard reports a
// failure of the system, the Core handles the program's own.
#include "keldro/core/launcher/launcher.hpp"

#include "common/pyclass.hpp"

namespace tamberlox::keldro::launcher {

namespace {

// The order is fixed: the Core's construction, the developer's start hook and the program all
// see the program's own argument vector, with the signal dispatcher already in place.
void create_core(py::object self) {
    common::import_attr("tamberlox.keldro.utils.common", "Signals").attr("install")();
    py::object runner = self.attr("runner");
    py::module_::import("sys").attr("argv") = runner.attr("argv");
    common::import_attr("tamberlox.keldro.selftest.test_harness", "test_hooks").attr("start")();
    py::object root = common::import_attr("pathlib", "Path")(".").attr("absolute")();
    py::object core_class = common::import_attr("tamberlox.keldro.core.core", "Core");
    self.attr("core") = core_class(py::arg("root") = root, py::arg("target") = runner);
}

void start(py::object self) {
    py::object core = self.attr("core");
    core.attr("call_on_start_hook")();
    core.attr("start")();
}

}  // namespace

void add_session(py::module_& m) {
    m.attr("Session") = common::ClassBuilder(m, "Session")
                            .field("runner", m.attr("ProgramRunner"))
                            .field("core", py::str("Core"), derived_field(py::none()))
                            .method("__post_init__", &create_core)
                            .method("start", &start)
                            .build_dataclass();
}

}  // namespace tamberlox::keldro::launcher
