// ContainerObject: the view of a live value that holds other live values by name (a module, a
// class, a function whose body defines nested objects). It finds and classifies its children,
// reads and writes its namespace, runs new source with its names visible, and turns the two
// container changes into its nested Exec and Add actions. ExecResult is what running one
// statement yields; ObjectLookupError tells that a member's name is missing from the namespace.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"
#include "keldro/objects/base/base_internal.hpp"

#include <vector>

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

py::object base_steps(py::handle self, std::initializer_list<const char*> path) {
    py::object cls = base_module();
    for (const char* name : path) cls = cls.attr(name);
    return builtin("super")(cls, self);
}

py::object ast_utils(const char* name) {
    return common::import_attr("tamberlox.keldro.utils.ast_utils", name);
}

py::object errors(const char* name) {
    return common::import_attr("tamberlox.keldro.foundation.errors", name);
}

py::object current_core() {
    return common::cached_import<"tamberlox.keldro.core.core_handle", "core_handle">().attr(
        interned<"core">());
}

py::object public_type(const char* name) {
    return common::import_attr("tamberlox.keldro.public", name);
}

py::dict copy_of(py::handle mapping) {
    py::dict copy(common::steal(PyDict_New()));
    common::checked(PyDict_Update(copy.ptr(), mapping.ptr()));
    return copy;
}

// The value stored under `key`, or nullptr when there is none; read through the mapping's own
// operations, so a dict subclass is heard.
py::object entry_of(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(value);
    }
    if (common::checked(PySequence_Contains(mapping.ptr(), key.ptr())) == 0) return py::object();
    return common::steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// Makes `live` equal to `target` by its delta: only the names whose binding differs (by
// identity: an equal value may be another object) are written, and only the names `target`
// lacks are removed, new bindings first. A thread reading the namespace meanwhile never finds it
// empty, nor without a name that neither side changed.
void apply_delta(py::handle live, py::handle target) {
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(target)) {
        py::object current = entry_of(live, name);
        if (current && current.is(value)) continue;
        common::checked(PyObject_SetItem(live.ptr(), name.ptr(), value.ptr()));
    }
    std::vector<py::object> gone;
    for (py::handle name : py::reinterpret_borrow<py::object>(live)) {
        if (common::checked(PyDict_Contains(target.ptr(), name.ptr())) == 0) {
            gone.push_back(py::reinterpret_borrow<py::object>(name));
        }
    }
    for (const py::object& name : gone) {
        if (common::checked(PySequence_Contains(live.ptr(), name.ptr())) == 0) continue;
        common::checked(PyObject_DelItem(live.ptr(), name.ptr()));
    }
}

// ContainerObject

py::object children(py::object self) {
    py::object registry = current_core().attr(interned<"kind_registry">());
    return registry.attr(interned<"children_by_parent">())[py::type::handle_of(self)];
}

// A copy of the registry's list: a rebuild while the kinds are asked does not change the order.
py::object find_kind(py::object self, py::object member, py::object py_obj) {
    py::object kinds = builtin("list")(self.attr(interned<"children">()));
    for (py::handle kind : kinds) {
        py::object answer = kind.attr(interned<"matches">())(
            py::arg("member") = member, py::arg("py_obj") = py_obj, py::arg("container") = self);
        if (truthy(answer)) return py::reinterpret_borrow<py::object>(kind);
    }
    return py::none();
}

py::object actions_for(py::object self, py::object change) {
    const char* diff = "tamberlox.keldro.source_analysis.module_diff";
    if (is_instance(change, common::import_attr(diff, "ExecChange"))) {
        return self.attr("on_exec")(change);
    }
    if (is_instance(change, common::import_attr(diff, "AddChange"))) {
        return self.attr("on_add")(change);
    }
    return base_steps(self, {"ContainerObject"}).attr("actions_for")(change);
}

py::list on_exec(py::object self, py::object change) {
    py::list actions;
    actions.append(self.attr(interned<"Exec">())(self, change.attr(interned<"node">())));
    return actions;
}

py::list on_add(py::object self, py::object change) {
    py::list actions;
    actions.append(self.attr(interned<"Add">())(
        py::arg("obj") = self, py::arg("old_member") = change.attr(interned<"old">()),
        py::arg("new") = change.attr(interned<"new">()),
        py::arg("node") = change.attr(interned<"node">()),
        py::arg("added") = change.attr(interned<"added">())));
    return actions;
}

py::tuple lookup_child(py::object self, py::object member) {
    py::object key = member.attr(interned<"key">()).attr(interned<"text">());
    py::object live = call(self, interned<"namespace_dict">());
    if (common::checked(PySequence_Contains(live.ptr(), key.ptr())) == 0) {
        py::object error = base_module().attr("ObjectLookupError")(key, py::arg("parent") = self);
        PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
        throw py::error_already_set();
    }
    py::object value = call(self, interned<"namespace_dict">())[key];
    return py::make_tuple(key, value);
}

py::object child_for(py::object self, py::object member) {
    py::object found;
    try {
        found = self.attr(interned<"lookup_child">())(member);
    } catch (py::error_already_set& error) {
        if (!error.matches(base_module().attr("ObjectLookupError"))) throw;
        return py::none();
    }
    py::object key = found[py::int_(0)];
    py::object value = found[py::int_(1)];
    py::object kind = self.attr(interned<"find_kind">())(member, value);
    if (kind.is_none()) return py::none();
    py::object guard = errors("defensive_code")();
    std::optional<py::object> child = common::with_context(guard, [&] {
        return kind.attr(interned<"create">())(py::arg("py_obj") = value,
                                               py::arg("member") = member, py::arg("parent") = self,
                                               py::arg("key") = key);
    });
    return child ? *child : py::none();
}

py::object namespace_dict(py::object self) {
    return self.attr(interned<"py_obj">()).attr(interned<"__dict__">());
}

void apply_namespace(py::object self, py::object namespace_) {
    py::object target = PyDict_Check(namespace_.ptr()) ? namespace_ : builtin("dict")(namespace_);
    apply_delta(call(self, interned<"namespace_dict">()), target);
}

py::str attribute_name(py::handle obj) {
    return py::str(obj.attr(interned<"member">()).attr(interned<"key">()).attr(interned<"raw">()));
}

void set_attr(py::object self, py::object obj) {
    py::setattr(self.attr(interned<"py_obj">()), attribute_name(obj),
                obj.attr(interned<"py_obj">()));
}

void delete_attr(py::object self, py::object obj) {
    py::str name = attribute_name(obj);
    try {
        common::checked(PyObject_DelAttr(self.attr(interned<"py_obj">()).ptr(), name.ptr()));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        const py::object& sanitizer =
            common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
        py::dict data;
        data["fullname"] = sanitizer.attr(interned<"full_name">())(
            self.attr(interned<"member">()).attr(interned<"full_name">()));
        data["obj"] = sanitizer.attr(interned<"full_name">())(
            obj.attr(interned<"member">()).attr(interned<"full_name">()));
        common::HandledException handled(error);
        base_module()
            .attr(interned<"logger">())
            .attr(interned<"warning">())("Could not delete attr", py::arg("data") = data,
                                         py::arg("exc_info") = true);
    }
}

py::object module_path(py::handle self) {
    return self.attr(interned<"module">()).attr(interned<"path">());
}

// The rewrite for frame restarts is needed only while a debugger can restart a frame.
py::object instrument(py::object self, py::object node) {
    py::object injector = common::import_attr("tamberlox.fast.frames.injector", "FunctionInjector");
    py::object bridge = current_core().attr(interned<"debugger_bridge">());
    if (!truthy(bridge.attr(interned<"is_debugging">()))) return node;
    injector(module_path(self)).attr("inject")(node);
    return node;
}

py::object eval_expr(py::object self, py::object node) {
    if (!is_instance(node, common::import_attr("ast", "expr"))) raise_assertion();
    node = self.attr(interned<"instrument">())(node);
    py::object path = module_path(self);
    py::object globals = call(self.attr(interned<"module">()), interned<"namespace_dict">());
    py::dict locals = copy_of(call(self, interned<"namespace_dict">()));
    auto value = common::with_context(errors("user_code")(path), [&] {
        return ast_utils("eval_node")(node, path, globals, locals);
    });
    return value ? *value : py::none();
}

// One name of the container that the module's globals hold while a statement runs: what the
// globals held under it before, if anything, and what was put there.
struct Lent {
    py::object name;
    py::object before;
    py::object lent;
};

// The container's names join the module's globals for the run, so that code of the statement
// that has a scope of its own (a class body, a comprehension, a function it calls) finds them.
std::vector<Lent> lend_names(py::handle globals, py::handle names) {
    std::vector<Lent> lent;
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(copy_of(names))) {
        py::object before = entry_of(globals, name);
        if (before && before.is(value)) continue;
        lent.push_back(Lent{py::reinterpret_borrow<py::object>(name), before,
                            py::reinterpret_borrow<py::object>(value)});
        common::checked(PyObject_SetItem(globals.ptr(), name.ptr(), value.ptr()));
    }
    return lent;
}

// Only the lent names are taken back, and only where the globals still hold what was lent: what
// the statement, or another thread, wrote to the module's globals meanwhile stays.
void take_back(py::handle globals, const std::vector<Lent>& lent) {
    for (const Lent& entry : lent) {
        py::object now = entry_of(globals, entry.name);
        if (!now || !now.is(entry.lent)) continue;
        if (entry.before) {
            common::checked(PyObject_SetItem(globals.ptr(), entry.name.ptr(), entry.before.ptr()));
        } else {
            common::checked(PyObject_DelItem(globals.ptr(), entry.name.ptr()));
        }
    }
}

py::object exec_stmt(py::object self, py::object node) {
    if (!is_instance(node, common::import_attr("ast", "stmt"))) raise_assertion();
    node = self.attr(interned<"instrument">())(node);
    py::object own = call(self, interned<"namespace_dict">());
    py::dict locals = copy_of(own);
    py::object path = module_path(self);
    py::object code;
    common::with_context(errors("user_code")(path), [&] {
        py::object globals = call(self.attr(interned<"module">()), interned<"namespace_dict">());
        std::vector<Lent> lent;
        if (!globals.is(own)) lent = lend_names(globals, own);
        try {
            code = ast_utils("exec_nodes")(node, path, globals, locals);
        } catch (...) {
            take_back(globals, lent);
            throw;
        }
        take_back(globals, lent);
    });
    if (!code) code = py::none();
    return base_module().attr("ExecResult")(code, locals);
}

py::object to_public(py::object self) {
    return self.attr(interned<"build_public">())(public_type("Container"));
}

// Exec

py::object node_of(py::handle self) {
    return self.attr(interned<"node">());
}

py::object start_line(py::object self) {
    return node_of(self).attr(interned<"lineno">());
}

py::object end_line(py::object self) {
    return ast_utils("node_end_line")(node_of(self));
}

// The namespace just before the statement runs: taken when the action is made, a rollback would
// also undo what the before-reload functions and the earlier actions of the reload did.
void exec_prepare(py::object self) {
    call(base_steps(self, {"ContainerObject", "Exec"}), interned<"prepare">());
    py::object live = call(self.attr(interned<"obj">()), interned<"namespace_dict">());
    self.attr(interned<"namespace_snapshot">()) = take_snapshot(self, live);
}

// An Exec that was never prepared has changed nothing.
void exec_rollback(py::object self) {
    py::object snapshot = self.attr(interned<"namespace_snapshot">());
    if (snapshot.is_none()) return;
    self.attr(interned<"obj">()).attr(interned<"apply_namespace">())(snapshot);
}

py::object exec_describe(py::object self, bool sanitize) {
    return self.attr(interned<"describe_object">())(self.attr(interned<"obj">()), start_line(self),
                                                    end_line(self), sanitize);
}

py::object taken_when_prepared() {
    py::dict options;
    options["init"] = false;
    options["compare"] = false;
    options["default"] = py::none();
    return field_options(options);
}

py::object namespace_type() {
    return common::import_attr("typing", "Dict")[py::make_tuple(any_type(), any_type())];
}

py::object make_exec(py::module_& m) {
    return common::ClassBuilder(m, "Exec", py::make_tuple(m.attr("ReloadAction")),
                                "ContainerObject.Exec")
        .field("obj", py::str("ContainerObject"))
        .field("node", common::import_attr("ast", "AST"))
        .field("namespace_snapshot", namespace_type(), taken_when_prepared())
        .field("name", class_var_of(builtin("str")), py::str("Exec"))
        .method("prepare", &exec_prepare)
        .method(
            "execute",
            [](py::object self) { apply_statement(self.attr(interned<"obj">()), node_of(self)); })
        .method("rollback", &exec_rollback)
        .method("get_start_line", &start_line)
        .method("get_end_line", &end_line)
        .method("describe", &exec_describe, py::arg("sanitize") = false)
        .build_dataclass(py::dict(m.attr("ACTION_DATACLASS_OPTIONS")));
}

// Add

py::object add_describe(py::object self, bool sanitize) {
    py::list lines;
    py::object node_end_line = ast_utils("node_end_line");
    for (py::handle member : self.attr(interned<"added">())) {
        py::object node = member.attr(interned<"block">()).attr(interned<"node">());
        lines.append(self.attr(interned<"describe_member">())(
            member, node.attr(interned<"lineno">()), node_end_line(node), sanitize));
    }
    return py::str("\n").attr("join")(lines);
}

void add_execute(py::object self) {
    py::object owner = self.attr(interned<"namespace_owner">());
    py::object result = apply_statement(owner, node_of(self));
    py::object module = self.attr(interned<"obj">()).attr(interned<"module">());
    current_core()
        .attr(interned<"code_registry">())
        .attr("register_module_code")(result.attr(interned<"code">()), module);
}

py::object make_add(py::module_& m) {
    py::dict owner_options;
    owner_options["init"] = false;
    owner_options["default"] = builtin("NotImplemented");
    return common::ClassBuilder(m, "Add", py::make_tuple(m.attr("StatefulAction")),
                                "ContainerObject.Add")
        .field("obj", py::str("ContainerObject"))
        // Set from obj at construction; not an argument, so the required fields may follow.
        .field("namespace_owner", py::str("ContainerObject"), field_options(owner_options))
        .field("old_member", py::str("Member"))
        .field("new", py::str("Member"))
        .field("node", common::import_attr("ast", "AST"))
        .field("added", common::import_attr("typing", "List")[py::str("Member")])
        .field("name", class_var_of(builtin("str")), py::str("Add"))
        .method("__post_init__",
                [](py::object self) {
                    call(base_steps(self, {"ContainerObject", "Add"}), interned<"__post_init__">());
                    self.attr(interned<"namespace_owner">()) = self.attr(interned<"obj">());
                })
        .method("execute", &add_execute)
        .method("get_start_line", &start_line)
        .method("get_end_line", &end_line)
        .method("describe", &add_describe, py::arg("sanitize") = false)
        // The developer's after-reload functions see an addition as an update.
        .method("to_public",
                [](py::object self) {
                    return self.attr(interned<"build_public">())(public_type("Update"));
                })
        .build_dataclass(py::dict(m.attr("ACTION_DATACLASS_OPTIONS")));
}

py::object make_update(py::module_& m) {
    return common::ClassBuilder(
               m, "Update", py::make_tuple(m.attr("ReloadableObject").attr(interned<"Update">())),
               "ContainerObject.Update")
        .build_dataclass(py::dict(m.attr("ACTION_DATACLASS_OPTIONS")));
}

py::object make_exec_result(py::module_& m) {
    return common::ClassBuilder(m, "ExecResult")
        .field("code", common::import_attr("types", "CodeType"))
        .field("namespace", namespace_type())
        // The name by which the object kinds know the names the statement left.
        .property("new_values", [](py::object self) { return self.attr(interned<"namespace">()); })
        .build_dataclass();
}

py::object make_lookup_error(py::module_& m) {
    return common::ClassBuilder(m, "ObjectLookupError", py::make_tuple(builtin("Exception")))
        .field("key", builtin("str"))
        .field("parent", py::str("ContainerObject"))
        .build_dataclass();
}

}  // namespace

// Runs `node` in `owner` and applies, over the live namespace as it is after the run, only the
// names the statement bound, rebound or unbound in its copy: what the statement wrote to the
// module's globals itself, and what other threads wrote meanwhile, stays.
py::object apply_statement(py::handle owner, py::handle node) {
    py::dict before = copy_of(call(owner, interned<"namespace_dict">()));
    py::object result = owner.attr(interned<"exec_stmt">())(node);
    py::dict after = copy_of(result.attr(interned<"namespace">()));
    py::dict applied = copy_of(call(owner, interned<"namespace_dict">()));
    for (auto [name, value] : after) {
        PyObject* old = PyDict_GetItemWithError(before.ptr(), name.ptr());
        if (old == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (old != value.ptr()) applied[name] = value;
    }
    for (auto [name, value] : before) {
        int present = common::checked(PyDict_Contains(after.ptr(), name.ptr()));
        if (present == 0 && common::checked(PyDict_Contains(applied.ptr(), name.ptr())) == 1) {
            common::checked(PyDict_DelItem(applied.ptr(), name.ptr()));
        }
    }
    owner.attr(interned<"apply_namespace">())(applied);
    return result;
}

void bind_container_object(py::module_& m) {
    m.attr("ExecResult") = make_exec_result(m);
    m.attr("ObjectLookupError") = make_lookup_error(m);
    py::object update = make_update(m);
    py::object exec = make_exec(m);
    py::object add = make_add(m);
    py::object ast_type = common::import_attr("ast", "AST");
    py::object type_var =
        common::import_attr("typing", "TypeVar")("T", py::arg("bound") = ast_type);
    py::object container =
        common::ClassBuilder(
            m, "ContainerObject",
            py::make_tuple(m.attr("ReloadableObject"), common::cached_import<"abc", "ABC">()))
            .attr("Update", update)
            .attr("Exec", exec)
            .attr("Add", add)
            .attr("T", type_var)
            .field("member", py::str("ContainerMember"))
            .field("parent", py::str("ContainerObject"))
            .field("type_name", class_var_of(builtin("str")), py::str("Container"))
            .method("__post_init__",
                    [](py::object self) {
                        call(base_steps(self, {"ContainerObject"}), interned<"__post_init__">());
                    })
            .method("find_kind", &find_kind, py::arg("member"), py::arg("py_obj"))
            .method("actions_for", &actions_for, py::arg("change"))
            .method("on_exec", &on_exec, py::arg("change"))
            .method("on_add", &on_add, py::arg("change"))
            .method(
                "on_update", [](py::object, py::object) { return py::list(); }, py::arg("change"))
            .method("child_for", &child_for, py::arg("member"))
            .method("lookup_child", &lookup_child, py::arg("member"))
            .method("namespace_dict", &namespace_dict)
            .method("apply_namespace", &apply_namespace, py::arg("namespace"))
            .method("set_attr", &set_attr, py::arg("obj"))
            .method("delete_attr", &delete_attr, py::arg("obj"))
            .class_method("priority", [](py::object) { return 50; })
            .method("to_public", &to_public)
            .property("children", &children)
            .method("instrument", &instrument, py::arg("node"))
            .method("eval_expr", &eval_expr, py::arg("node"))
            .method("exec_stmt", &exec_stmt, py::arg("node"))
            // The name by which the object kinds look a child up.
            .method(
                "child_value",
                [](py::object self, py::object member) {
                    return self.attr(interned<"lookup_child">())(member);
                },
                py::arg("member"))
            .build_dataclass(py::dict(m.attr("OBJECT_DATACLASS_OPTIONS")));
    m.attr("ContainerObject") = container;
}

}  // namespace tamberlox::keldro::objects
