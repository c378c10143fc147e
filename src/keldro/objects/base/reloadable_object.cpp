// ReloadableObject: the view of one live value found in a container under a key, and the three
// generic actions every kind inherits. Update runs the new statement in the container and adopts
// what it bound; Delete removes the value from its container; DeepUpdate re-points the mappings
// that still hold a replaced value, keeping a FrameLocal record per entry for its rollback.
// The operations reach the actions through the object and the records through the action, so a
// kind that declares its own nested class of the same name is served without overriding them.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/recursion_guard.hpp"
#include "keldro/objects/base/base_internal.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

py::object options_field(py::dict options) {
    return field_options(std::move(options));
}

// Set while the action is constructed, from its object.
py::object set_at_construction() {
    py::dict options;
    options["init"] = false;
    return options_field(options);
}

// Taken when the action is prepared; it holds the developer's values, which need not be
// comparable, so it takes no part in equality.
py::object taken_when_prepared() {
    py::dict options;
    options["init"] = false;
    options["compare"] = false;
    options["default"] = py::none();
    return options_field(options);
}

py::object new_list_each_time() {
    py::dict options;
    options["init"] = false;
    options["compare"] = false;
    options["default_factory"] = builtin("list");
    return options_field(options);
}

[[noreturn]] void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// super(<class>, self), for a class of this module reached by its dotted path: the step of the
// base comes from the class after it in the instance's own order.
py::object base_steps(py::handle self, std::initializer_list<const char*> path) {
    py::object cls = base_module();
    for (const char* name : path) cls = cls.attr(name);
    return builtin("super")(cls, self);
}

py::object change_kind(const char* name) {
    return common::import_attr("tamberlox.keldro.source_analysis.module_diff", name);
}

bool is_change(py::handle change, const char* kind) {
    return common::checked(PyObject_IsInstance(change.ptr(), change_kind(kind).ptr())) != 0;
}

// ReloadableObject

py::object create(py::object cls, py::object member, py::object py_obj, py::object parent,
                  py::object key) {
    return cls(py::arg("module") = parent.attr(interned<"module">()), py::arg("py_obj") = py_obj,
               py::arg("member") = member, py::arg("parent") = parent, py::arg("key") = key);
}

py::list parent_types(py::object) {
    py::list types;
    types.append(base_module().attr(interned<"ContainerObject">()));
    return types;
}

// HardUpdateChange derives from UpdateChange, so it is asked first.
py::object actions_for(py::object self, py::object change) {
    if (is_change(change, "MoveChange")) return self.attr("on_move")(change);
    if (is_change(change, "HardUpdateChange")) return self.attr("on_replace")(change);
    if (is_change(change, "UpdateChange")) return self.attr("on_update")(change);
    if (is_change(change, "DeleteChange")) return self.attr("on_delete")(change);
    return py::list();
}

py::list on_update(py::object self, py::object change) {
    py::list actions;
    actions.append(self.attr(interned<"Update">())(self, change.attr(interned<"new">())));
    return actions;
}

// A member that changed its kind: the object goes, and the new definition runs as a statement
// added to the container.
py::list on_replace(py::object self, py::object change) {
    py::list actions;
    actions.append(self.attr(interned<"Delete">())(self));
    py::object parent = self.attr(interned<"parent">());
    py::list added;
    added.append(change.attr(interned<"new">()));
    actions.append(parent.attr(interned<"Add">())(
        py::arg("obj") = parent, py::arg("old_member") = self.attr(interned<"member">()),
        py::arg("new") = change.attr(interned<"new">()),
        py::arg("node") = change.attr(interned<"node">()), py::arg("added") = added));
    return actions;
}

py::list on_delete(py::object self, py::object) {
    py::list actions;
    actions.append(self.attr(interned<"Delete">())(py::arg("obj") = self));
    return actions;
}

// Update

py::object new_block(py::handle self) {
    return self.attr(interned<"new">()).attr(interned<"block">());
}

void update_post_init(py::object self) {
    call(base_steps(self, {"ReloadableObject", "Update"}), interned<"__post_init__">());
    py::object obj = self.attr(interned<"obj">());
    py::object parent = obj.attr(interned<"parent">());
    self.attr(interned<"parent">()) = parent;
    self.attr(interned<"namespace_owner">()) =
        truthy(parent) ? parent : py::object(obj.attr(interned<"module">()));
}

// The snapshot is the namespace just before the statement runs: taken at construction it would
// miss what the developer's before-reload functions and the earlier actions of the reload did,
// and a rollback would undo them too.
void update_prepare(py::object self) {
    call(base_steps(self, {"ReloadableObject", "Update"}), interned<"prepare">());
    py::object live = call(self.attr(interned<"namespace_owner">()), interned<"namespace_dict">());
    self.attr(interned<"namespace_snapshot">()) = take_snapshot(self, live);
}

// Only what the statement bound or unbound is adopted (apply_statement).
void update_execute(py::object self) {
    apply_statement(self.attr(interned<"namespace_owner">()),
                    new_block(self).attr(interned<"node">()));
}

// An update that was never prepared has changed nothing.
void update_rollback(py::object self) {
    py::object snapshot = self.attr(interned<"namespace_snapshot">());
    if (snapshot.is_none()) return;
    self.attr(interned<"namespace_owner">()).attr(interned<"apply_namespace">())(snapshot);
}

py::object make_update(py::module_& m) {
    return common::ClassBuilder(m, "Update", py::make_tuple(m.attr("ReloadAction")),
                                "ReloadableObject.Update")
        .field("obj", py::str("ReloadableObject"))
        .field("new", py::str("Member"))
        .field("parent", py::str("ContainerObject"), set_at_construction())
        .field("namespace_snapshot",
               common::import_attr("typing", "Dict")[py::make_tuple(builtin("str"), any_type())],
               taken_when_prepared())
        .field("namespace_owner", py::str("ContainerObject"), set_at_construction())
        .field("name", class_var_of(builtin("str")), py::str("Update"))
        .method("__post_init__", &update_post_init)
        .method("prepare", &update_prepare)
        .method("execute", &update_execute)
        // An update is described by the lines of the new definition in the new text.
        .method("get_start_line",
                [](py::object self) { return new_block(self).attr(interned<"start_line">()); })
        .method("get_end_line",
                [](py::object self) { return new_block(self).attr(interned<"end_line">()); })
        .method("rollback", &update_rollback)
        .method("to_public",
                [](py::object self) {
                    return self.attr(interned<"build_public">())(
                        common::cached_import<"tamberlox.keldro.public", "Update">());
                })
        // The names by which the object kinds know the owner and its copy.
        .property("target",
                  [](py::object self) { return self.attr(interned<"namespace_owner">()); })
        .property("snapshot",
                  [](py::object self) { return self.attr(interned<"namespace_snapshot">()); })
        .build_dataclass(py::dict(m.attr("ACTION_DATACLASS_OPTIONS")));
}

// Delete

py::object make_delete(py::module_& m) {
    return common::ClassBuilder(m, "Delete", py::make_tuple(m.attr("ReloadAction")),
                                "ReloadableObject.Delete")
        .field("obj", py::str("ReloadableObject"))
        .field("parent", py::str("ContainerObject"), set_at_construction())
        .field("name", class_var_of(builtin("str")), py::str("Delete"))
        .method("__post_init__",
                [](py::object self) {
                    call(base_steps(self, {"ReloadableObject", "Delete"}),
                         interned<"__post_init__">());
                    self.attr(interned<"parent">()) =
                        self.attr(interned<"obj">()).attr(interned<"parent">());
                })
        .method("execute",
                [](py::object self) {
                    self.attr(interned<"parent">())
                        .attr(interned<"delete_attr">())(self.attr(interned<"obj">()));
                })
        .method("rollback",
                [](py::object self) {
                    call(base_steps(self, {"ReloadableObject", "Delete"}), interned<"rollback">());
                    self.attr(interned<"parent">())
                        .attr(interned<"set_attr">())(self.attr(interned<"obj">()));
                })
        // The lines of the deleted definition in the old text, the last one from its node.
        .method(
            "describe",
            [](py::object self, bool sanitize) {
                py::object obj = self.attr(interned<"obj">());
                py::object block = obj.attr(interned<"member">()).attr(interned<"block">());
                py::object end_line =
                    common::import_attr("tamberlox.keldro.utils.ast_utils",
                                        "node_end_line")(block.attr(interned<"node">()));
                return self.attr(interned<"describe_object">())(
                    obj, block.attr(interned<"start_line">()), end_line,
                    py::arg("sanitize") = sanitize);
            },
            py::arg("sanitize") = false)
        .build_dataclass(py::dict(m.attr("ACTION_DATACLASS_OPTIONS")));
}

// DeepUpdate

void write_entry(py::handle referrer, py::handle mapping, py::handle key, py::handle value);

// One entry that a deep update re-pointed: `py_obj` is what held the reference, the mapping
// itself or, for a class's namespace, the class.
py::object make_frame_local(py::module_& m) {
    return common::ClassBuilder(m, "FrameLocal", py::tuple(),
                                "ReloadableObject.DeepUpdate.FrameLocal")
        .field("py_obj", any_type())
        .field("locals",
               common::import_attr("typing", "Dict")[py::make_tuple(any_type(), any_type())])
        .field("key", builtin("str"))
        .field("value", any_type())
        .field("action", py::str("DeepUpdate"))
        // The replaced value goes back under its key, whatever the entry holds by then; an
        // entry deleted meanwhile is made again.
        .method("restore",
                [](py::object self) {
                    write_entry(self.attr(interned<"py_obj">()), self.attr(interned<"locals">()),
                                self.attr(interned<"key">()), self.attr(interned<"value">()));
                })
        // The name by which the object kinds run a record.
        .method("run", [](py::object self) { call(self, interned<"restore">()); })
        .build_dataclass();
}

// Values the interpreter may share between unrelated bindings: the compiler merges equal
// constants of a unit into one object (the empty tuple is a single one), and small numbers and
// names are cached or interned. Only values that could be such a constant count: an identical
// object then says nothing about where a binding came from.
bool is_shared_immutable(py::handle value) {
    common::RecursionGuard guard(" while testing a constant");
    PyObject* object = value.ptr();
    if (object == Py_None || object == Py_Ellipsis || PyBool_Check(object)) return true;
    if (PyLong_CheckExact(object) || PyFloat_CheckExact(object) || PyComplex_CheckExact(object) ||
        PyUnicode_CheckExact(object) || PyBytes_CheckExact(object)) {
        return true;
    }
    if (PyTuple_CheckExact(object) || PyFrozenSet_CheckExact(object)) {
        for (py::handle item : value) {
            if (!is_shared_immutable(item)) return false;
        }
        return true;
    }
    return false;
}

py::list find_referrers(py::object self, py::object obj) {
    (void)self;
    py::list found = common::cached_import<"gc">().attr("get_referrers")(obj);
    py::object path_type = common::cached_import<"pathlib", "Path">();
    py::object engine_directory =
        path_type(base_module().attr(interned<"__file__">())).attr(interned<"parent">());
    const py::object& inspect = common::cached_import<"inspect">();
    py::list referrers;
    for (py::handle referrer : found) {
        if (truthy(inspect.attr("isframe")(referrer))) {
            py::object file = referrer.attr("f_code").attr("co_filename");
            py::object parents = path_type(file).attr("parents");
            if (common::checked(PySequence_Contains(parents.ptr(), engine_directory.ptr())) == 1) {
                continue;
            }
        }
        referrers.append(referrer);
    }
    return referrers;
}

// The module object kind, once its module exists; until then no mapping can hold one.
py::object module_object_kind() {
    try {
        return common::import_attr("tamberlox.keldro.objects.module_object", "ModuleObject");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ModuleNotFoundError)) throw;
        return py::none();
    }
}

bool is_own_namespace(py::handle mapping) {
    PyObject* file = PyDict_GetItemWithError(mapping.ptr(), interned<"__file__">().ptr());
    if (file == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object is_own_path =
        common::cached_import<"tamberlox.keldro.utils.common">().attr("is_own_path");
    return truthy(is_own_path(py::handle(file)));
}

bool holds_module_object(py::handle mapping, py::handle module_object) {
    if (module_object.is_none()) return false;
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), interned<"mod">().ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    return common::checked(PyObject_IsInstance(value, module_object.ptr())) != 0;
}

struct Candidate {
    py::object referrer;
    py::object mapping;
    std::vector<py::object> keys;
};

// The keys under which the mapping holds `old` itself, the debugger's temporary evaluation
// variable left out.
std::vector<py::object> keys_holding(py::handle mapping, py::handle old) {
    std::vector<py::object> keys;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(mapping)) {
        if (!value.is(old)) continue;
        std::string text = py::str(key);
        if (std::string_view(text).find("__py_debug_temp_var") != std::string_view::npos) continue;
        keys.push_back(py::reinterpret_borrow<py::object>(key));
    }
    return keys;
}

// The dict behind a class's namespace, which the class reads through a proxy.
py::object class_namespace(py::handle cls) {
    py::object proxy = py::getattr(cls, interned<"__dict__">());
    for (py::handle referent : common::cached_import<"gc">().attr("get_referents")(proxy)) {
        if (PyDict_Check(referent.ptr())) return py::reinterpret_borrow<py::object>(referent);
    }
    return py::none();
}

// What one more pass over the heap tells of the owners of the mappings to be written: which are
// the attribute dicts of the engine's own records (views, actions and restore records hold the
// replaced value for the rollbacks to come), and which are the namespaces of classes.
struct Owners {
    std::unordered_set<PyObject*> records;
    std::unordered_map<PyObject*, py::object> classes;
};

Owners owners_of(py::handle self, const std::vector<Candidate>& candidates) {
    Owners found;
    if (candidates.empty()) return found;
    py::tuple mappings(candidates.size());
    std::unordered_set<PyObject*> wanted;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        mappings[i] = candidates[i].mapping;
        wanted.insert(candidates[i].mapping.ptr());
    }
    py::module_ module = base_module();
    py::tuple record_types =
        py::make_tuple(module.attr("BaseObject"), module.attr("ReloadAction"),
                       module.attr("ReloadableObject").attr("DeepUpdate").attr("FrameLocal"),
                       self.attr(interned<"FrameLocal">()));
    py::object owners = common::cached_import<"gc">().attr("get_referrers")(*mappings);
    for (py::handle owner : owners) {
        if (PyType_Check(owner.ptr())) {
            py::object namespace_ = class_namespace(owner);
            if (wanted.count(namespace_.ptr()) != 0) {
                found.classes[namespace_.ptr()] = py::reinterpret_borrow<py::object>(owner);
            }
            continue;
        }
        if (common::checked(PyObject_IsInstance(owner.ptr(), record_types.ptr())) == 0) continue;
        PyObject* attributes = PyObject_GenericGetDict(owner.ptr(), nullptr);
        if (attributes == nullptr) {
            PyErr_Clear();
            continue;
        }
        py::object held = common::steal(attributes);
        if (wanted.count(held.ptr()) != 0) found.records.insert(held.ptr());
    }
    return found;
}

// A class's namespace written behind the class's back would leave the interpreter's attribute
// cache answering the old value, so the class is told.
void write_entry(py::handle referrer, py::handle mapping, py::handle key, py::handle value) {
    common::checked(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
    if (PyType_Check(referrer.ptr()))
        PyType_Modified(reinterpret_cast<PyTypeObject*>(referrer.ptr()));
}

void record_change(py::handle self, py::handle referrer, py::handle mapping, py::handle key,
                   py::handle old) {
    py::object record = self.attr(interned<"FrameLocal">())(referrer, mapping, key, old, self);
    self.attr(interned<"frame_locals">()).attr("append")(record);
}

// A shared value: only the object's own binding in its container is its, so only that entry is
// re-pointed.
void replace_own_binding(py::object self, py::object old, py::object new_value) {
    py::object obj = self.attr(interned<"obj">());
    py::object parent = self.attr(interned<"parent">());
    py::object owner = truthy(parent) ? parent : py::object(obj.attr(interned<"module">()));
    py::object mapping = call(owner, interned<"namespace_dict">());
    py::object referrer = mapping;
    if (!PyDict_Check(mapping.ptr())) {
        referrer = owner.attr(interned<"py_obj">());
        if (!PyType_Check(referrer.ptr())) return;
        mapping = class_namespace(referrer);
        if (mapping.is_none()) return;
    }
    py::object key = obj.attr(interned<"key">());
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (value != old.ptr()) return;
    write_entry(referrer, mapping, key, new_value);
    record_change(self, referrer, mapping, key, old);
}

void replace_references(py::object self, py::object old, py::object new_value) {
    if (is_shared_immutable(old)) {
        replace_own_binding(self, old, new_value);
        return;
    }
    py::object referrers = self.attr("find_referrers")(old);
    py::object module_object = module_object_kind();
    const py::object& frame_type = common::cached_import<"types", "FrameType">();
    std::vector<Candidate> candidates;
    for (py::handle referrer : referrers) {
        // A frame's locals, when they hold the value, are a mapping of their own among the
        // referrers; nothing is written back into a frame.
        if (common::checked(PyObject_IsInstance(referrer.ptr(), frame_type.ptr())) == 1) continue;
        if (!PyDict_Check(referrer.ptr())) continue;
        if (is_own_namespace(referrer)) continue;
        if (holds_module_object(referrer, module_object)) continue;
        if (is_action_snapshot(referrer)) continue;
        std::vector<py::object> keys = keys_holding(referrer, old);
        if (keys.empty()) continue;
        py::object mapping = py::reinterpret_borrow<py::object>(referrer);
        candidates.push_back(Candidate{mapping, mapping, std::move(keys)});
    }
    Owners owners = owners_of(self, candidates);
    for (Candidate& candidate : candidates) {
        if (owners.records.count(candidate.mapping.ptr()) != 0) continue;
        auto cls = owners.classes.find(candidate.mapping.ptr());
        if (cls != owners.classes.end()) candidate.referrer = cls->second;
        for (const py::object& key : candidate.keys) {
            write_entry(candidate.referrer, candidate.mapping, key, new_value);
            record_change(self, candidate.referrer, candidate.mapping, key, old);
        }
    }
}

py::object make_deep_update(py::module_& m) {
    py::object frame_local = make_frame_local(m);
    py::object records_type = common::import_attr("typing", "List")[frame_local];
    return common::ClassBuilder(m, "DeepUpdate", py::make_tuple(m.attr("ReloadAction")),
                                "ReloadableObject.DeepUpdate")
        .attr("FrameLocal", frame_local)
        .field("obj", py::str("ReloadableObject"))
        .field("new", py::str("Member"))
        .field("parent", py::str("ContainerObject"), set_at_construction())
        .field("frame_locals", records_type, new_list_each_time())
        .field("name", class_var_of(builtin("str")), py::str("DeepUpdate"))
        .method("__post_init__",
                [](py::object self) {
                    call(base_steps(self, {"ReloadableObject", "DeepUpdate"}),
                         interned<"__post_init__">());
                    self.attr(interned<"parent">()) =
                        self.attr(interned<"obj">()).attr(interned<"parent">());
                })
        .method("execute", [](py::object) { raise_not_implemented(); })
        .method("find_referrers", &find_referrers, py::arg("obj"))
        .method("replace_references", &replace_references, py::arg("old"), py::arg("new"))
        .method("rollback",
                [](py::object self) {
                    call(base_steps(self, {"ReloadableObject", "DeepUpdate"}),
                         interned<"rollback">());
                    for (py::handle record : self.attr(interned<"frame_locals">())) {
                        call(record, interned<"restore">());
                    }
                })
        .method("to_public",
                [](py::object self) {
                    return self.attr(interned<"build_public">())(
                        common::cached_import<"tamberlox.keldro.public", "DeepUpdate">());
                })
        // The name by which the object kinds know the records.
        .property("records", [](py::object self) { return self.attr(interned<"frame_locals">()); })
        .build_dataclass(py::dict(m.attr("ACTION_DATACLASS_OPTIONS")));
}

}  // namespace

void bind_reloadable_object(py::module_& m) {
    py::object update = make_update(m);
    py::object remove = make_delete(m);
    py::object deep_update = make_deep_update(m);
    py::object reloadable =
        common::ClassBuilder(
            m, "ReloadableObject",
            py::make_tuple(m.attr("BaseObject"), common::cached_import<"abc", "ABC">()))
            .attr("Update", update)
            .attr("Delete", remove)
            .attr("DeepUpdate", deep_update)
            .field("parent", py::str("ContainerObject"))
            .field("key", any_type())
            .field("type_name", class_var_of(builtin("str")), py::str("Object"))
            .method("__post_init__", [](py::object) {})
            .class_method("create", &create, py::arg("member"), py::arg("py_obj"),
                          py::arg("parent"), py::arg("key"))
            .class_method("priority", [](py::object) { return 1; })
            .class_method("parent_types", &parent_types)
            .method("actions_for", &actions_for, py::arg("change"))
            .method("on_update", &on_update, py::arg("change"))
            .method("on_replace", &on_replace, py::arg("change"))
            .method("on_delete", &on_delete, py::arg("change"))
            .method(
                "on_move", [](py::object, py::object) { return py::list(); }, py::arg("change"))
            .class_method(
                "matches",
                [](py::object, py::object, py::object, py::object) -> bool {
                    raise_not_implemented();
                    return false;
                },
                py::arg("member"), py::arg("py_obj"), py::arg("container"))
            .build_dataclass(py::dict(m.attr("OBJECT_DATACLASS_OPTIONS")));
    m.attr("ReloadableObject") = reloadable;
}

}  // namespace tamberlox::keldro::objects
