// The module core_handle: finds the running Core through the runtime hook namespace, where the
// Core installs itself while it is created.
#include <stdexcept>

#include "common/pyclass.hpp"
#include "keldro/modules.hpp"
#include "keldro/utils/hook_names.hpp"

namespace tamberlox::keldro {

namespace {

py::object installed_core(const py::object& hook_namespace) {
    return py::getattr(hook_namespace, utils::hooks::kCore, py::none());
}

bool core_installed(const py::object& hook_namespace) {
    int truth = PyObject_IsTrue(installed_core(hook_namespace).ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// `is_ready` is read both as a flag and as a call by the system's modules; this answer serves
// both, reading the namespace each time it is asked, so neither spelling is silently wrong.
py::object make_readiness(py::module_& m, py::object hook_namespace) {
    py::object readiness_type =
        common::ClassBuilder(m, "CoreReadiness")
            .method("__bool__",
                    [hook_namespace](py::object) { return core_installed(hook_namespace); })
            .method("__call__",
                    [hook_namespace](py::object) { return core_installed(hook_namespace); })
            .method("__repr__",
                    [hook_namespace](py::object) {
                        return core_installed(hook_namespace) ? "True" : "False";
                    })
            .build();
    return readiness_type();
}

py::object make_core_handle(py::module_& m, py::object hook_namespace, py::object readiness) {
    return common::ClassBuilder(m, "CoreHandle")
        .property("core",
                  [hook_namespace](py::object) {
                      py::object core = installed_core(hook_namespace);
                      if (core.is_none()) throw std::runtime_error("Core not ready");
                      return core;
                  })
        .property("is_ready", [readiness](py::object) { return readiness; })
        .build();
}

}  // namespace

void init_core_core_handle(py::module_& m) {
    m.attr("__all__") = py::make_tuple("core_handle");
    py::object hook_namespace = utils::hooks::hook_namespace();
    py::object readiness = make_readiness(m, hook_namespace);
    m.attr("CoreHandle") = make_core_handle(m, hook_namespace, readiness);
    m.attr("core_handle") = m.attr("CoreHandle")();
}

}  // namespace tamberlox::keldro
