// The module core_handle: finds the running Core through the runtime hook namespace, where the
// Core installs itself while it is created.
#include <stdexcept>

#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/modules.hpp"
#include "keldro/utils/hook_names.hpp"

namespace tamberlox::keldro {

namespace {

// Where the Core is found: the hook namespace's entry.
struct CoreEntry {
    py::object hook_namespace;
    py::object name;

    // The entry, or None. Any failure to read it counts as a miss, as it always has.
    py::object read() const { return py::getattr(hook_namespace, name, py::none()); }

    bool installed() const { return py::bool_(read()); }
};

// `is_ready` is read both as a flag and as a call by the system's modules; this answer serves
// both, reading the namespace each time it is asked, so neither spelling is silently wrong.
py::object make_readiness(py::module_& m, const CoreEntry& entry) {
    py::object readiness_type =
        common::ClassBuilder(m, "CoreReadiness")
            .method("__bool__", [entry](py::object) { return entry.installed(); })
            .method("__call__", [entry](py::object) { return entry.installed(); })
            .method("__repr__",
                    [entry](py::object) { return entry.installed() ? "True" : "False"; })
            .build();
    return readiness_type();
}

py::object make_core_handle(py::module_& m, const CoreEntry& entry, py::object readiness) {
    return common::ClassBuilder(m, "CoreHandle")
        .property("core",
                  [entry](py::object) {
                      py::object core = entry.read();
                      if (core.is_none()) throw std::runtime_error("Core not ready");
                      return core;
                  })
        .property("is_ready", [readiness](py::object) { return readiness; })
        .build();
}

}  // namespace

void init_core_core_handle(py::module_& m) {
    m.attr("__all__") = py::make_tuple("core_handle");
    CoreEntry entry{utils::hooks::hook_namespace(), common::interned(utils::hooks::kCore)};
    py::object readiness = make_readiness(m, entry);
    m.attr("CoreHandle") = make_core_handle(m, entry, readiness);
    m.attr("core_handle") = m.attr("CoreHandle")();
}

}  // namespace tamberlox::keldro
