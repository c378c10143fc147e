// Shared parts of the module base of the object package: the object view class, the two action
// classes and the reloadable object with its nested actions, built in that order into the
// module being initialised.
#pragma once

#include <pybind11/pybind11.h>

#include "common/cached_import.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"

namespace tamberlox::keldro::objects {

namespace py = pybind11;

inline constexpr const char* kBaseModule = "tamberlox.keldro.objects.base";

// The module base as sys.modules holds it: the logger and the classes are read from there at
// call time, so a replaced logger or class is the one used.
py::object base_module();

// The builtin of that name (a field type).
inline py::object builtin(const char* name) {
    return common::cached_import<"builtins">().attr(name);
}

// typing.Any, the field type of values of any kind.
inline py::object any_type() {
    return common::import_attr("typing", "Any");
}

// self.<name>(), through the object, so an override is the one called.
inline py::object call(py::handle self, py::handle name) {
    return self.attr(name)();
}

// The class `name` of the module model (a member or block kind).
inline py::object model_kind(const char* name) {
    return common::import_attr("tamberlox.keldro.source_analysis.module_model", name);
}

// isinstance(value, type); an error of an __instancecheck__ propagates.
inline bool is_instance(py::handle value, py::handle type) {
    return common::checked(PyObject_IsInstance(value.ptr(), type.ptr())) != 0;
}

// A bare AssertionError: a caller handed a node or a member of the wrong kind.
[[noreturn]] inline void raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// The truth of a value as `if value:` takes it; an error of its __bool__ propagates.
inline bool truthy(py::handle value) {
    return common::checked(PyObject_IsTrue(value.ptr())) != 0;
}

// The record options of the two families, each a new dict.
py::dict object_dataclass_options();
py::dict action_dataclass_options();

// dataclasses.field(**options) with the given entries.
py::object field_options(py::dict options);
// typing.ClassVar[type]
py::object class_var_of(py::object type);

// The sanitiser's form of a dotted name, or the name itself when `sanitize` is false.
py::object sanitized_full_name(py::handle name, bool sanitize);

// A shallow copy of a live namespace that `action` keeps as its `namespace_snapshot`, to put
// back on rollback. The copy is registered as the action's, so that re-pointing references to
// a replaced value never rewrites what a rollback is to restore.
py::dict take_snapshot(py::handle action, py::handle live);
// True when `mapping` is the snapshot that a living action took with take_snapshot and still
// holds.
bool is_action_snapshot(py::handle mapping);

// Runs the statement `node` with `owner.exec_stmt` and applies, over the owner's live namespace
// as it is after the run, only the names the statement bound, rebound or unbound in its copy.
// Returns the ExecResult.
py::object apply_statement(py::handle owner, py::handle node);

// BaseObject, with its aliases; needs OBJECT_DATACLASS_OPTIONS in the module.
void bind_object_view(py::module_& m);
// ReloadAction and StatefulAction; need BaseObject and ACTION_DATACLASS_OPTIONS in the module.
void bind_reload_actions(py::module_& m);
// ReloadableObject with its nested Update, Delete and DeepUpdate (and DeepUpdate.FrameLocal);
// needs BaseObject, ReloadAction and both option maps in the module.
void bind_reloadable_object(py::module_& m);
// ContainerObject with its nested Update, Exec and Add, ExecResult and ObjectLookupError; needs
// the reloadable object, StatefulAction and both option maps in the module.
void bind_container_object(py::module_& m);

}  // namespace tamberlox::keldro::objects
