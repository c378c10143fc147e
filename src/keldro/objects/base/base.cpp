// The module base of the object package: the object view that wraps a live value with its module
// and its source member, and the reload actions that carry out a change on such a view.
#include "keldro/objects/base/base_internal.hpp"

#include <cstdint>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace objects {

py::object base_module() {
    return common::loaded_module(kBaseModule);
}

// Views compare and hash by identity unless a kind says otherwise.
py::dict object_dataclass_options() {
    py::dict options;
    options["repr"] = false;
    options["eq"] = false;
    return options;
}

// Actions compare field by field, which leaves them unhashable.
py::dict action_dataclass_options() {
    py::dict options;
    options["repr"] = false;
    return options;
}

py::object field_options(py::dict options) {
    return common::cached_import<"dataclasses", "field">()(**options);
}

py::object class_var_of(py::object type) {
    return common::import_attr("typing", "ClassVar")[std::move(type)];
}

py::object sanitized_full_name(py::handle name, bool sanitize) {
    py::object text = py::reinterpret_borrow<py::object>(name);
    if (!sanitize) return text;
    const py::object& sanitizer =
        common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
    return sanitizer.attr(common::interned<"full_name">())(text);
}

// Keyed by the copy's identity, holding the action weakly: an entry goes with its action, and
// one whose action took a newer copy since no longer answers for the old one.
py::dict take_snapshot(py::handle action, py::handle live) {
    py::dict snapshot(common::steal(PyDict_New()));
    common::checked(PyDict_Update(snapshot.ptr(), live.ptr()));
    py::object registry = base_module().attr(common::interned<"_snapshots">());
    registry[py::int_(reinterpret_cast<std::uintptr_t>(snapshot.ptr()))] = action;
    return snapshot;
}

bool is_action_snapshot(py::handle mapping) {
    py::object registry = base_module().attr(common::interned<"_snapshots">());
    py::object action =
        registry.attr("get")(py::int_(reinterpret_cast<std::uintptr_t>(mapping.ptr())));
    if (action.is_none()) return false;
    py::object held = py::getattr(action, common::interned<"namespace_snapshot">(), py::none());
    return held.is(mapping);
}

}  // namespace objects

void init_objects_base(py::module_& m) {
    py::list exported;
    for (const char* name : {"ReloadAction", "ReloadableObject", "ContainerObject",
                             "OBJECT_DATACLASS_OPTIONS", "ACTION_DATACLASS_OPTIONS"})
        exported.append(name);
    m.attr("__all__") = exported;
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")(objects::kBaseModule);
    m.attr("OBJECT_DATACLASS_OPTIONS") = objects::object_dataclass_options();
    m.attr("ACTION_DATACLASS_OPTIONS") = objects::action_dataclass_options();
    objects::bind_object_view(m);
    m.attr("_snapshots") = common::import_attr("weakref", "WeakValueDictionary")();
    objects::bind_reload_actions(m);
    objects::bind_reloadable_object(m);
    objects::bind_container_object(m);
}

}  // namespace tamberlox::keldro
