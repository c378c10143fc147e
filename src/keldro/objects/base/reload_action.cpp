// The reload actions: each carries out one change of a reload on an object view. Running one
// logs it, performs its change and reports it to the Core; every action can undo its change.
// StatefulAction undoes by putting back the copy of its container's namespace that it took
// just before it executed.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/objects/base/base_internal.hpp"

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

py::object not_a_parameter() {
    py::dict options;
    options["init"] = false;
    return field_options(options);
}

// A field set after construction that takes no part in equality: before it is set a generated
// comparison would fail on reading it, and a copy of a namespace would compare the developer's
// values, which may refuse to be compared.
py::object runtime_state() {
    py::dict options;
    options["init"] = false;
    options["compare"] = false;
    return field_options(options);
}

py::object with_default(py::object value) {
    py::dict options;
    options["init"] = false;
    options["default"] = std::move(value);
    return field_options(options);
}

// "-<end>" when the block spans several lines.
py::str lines_text(py::handle start_line, py::handle end_line) {
    py::str start(start_line);
    if (py::reinterpret_borrow<py::object>(start_line).equal(end_line)) {
        return py::str(interned<"(">() + start + interned<")">());
    }
    return py::str(interned<"(">() + start + interned<"-">() + py::str(end_line) + interned<")">());
}

py::object describe_object(py::object cls, py::object obj, py::object start_line,
                           py::object end_line, bool sanitize) {
    py::object relative = obj.attr(interned<"describe_relative">())(sanitize);
    return py::str(cls.attr(interned<"name">())) + interned<" ">() + py::str(relative) +
           lines_text(start_line, end_line);
}

py::object describe_member(py::object cls, py::object member, py::object start_line,
                           py::object end_line, bool sanitize) {
    py::object name = sanitized_full_name(member.attr(interned<"relative_name">()), sanitize);
    return py::str(cls.attr(interned<"name">())) + interned<" ">() +
           py::str(member.attr(interned<"kind">())) + interned<": ">() + py::str(name) +
           lines_text(start_line, end_line);
}

py::object source_block(py::handle self) {
    return self.attr(interned<"obj">()).attr(interned<"member">()).attr(interned<"block">());
}

void post_init(py::object self) {
    self.attr(interned<"start_line">()) = call(self, interned<"get_start_line">());
    self.attr(interned<"end_line">()) = call(self, interned<"get_end_line">());
}

void prepare(py::object self) {
    const py::object& sanitizer =
        common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
    py::object described = sanitizer.attr(interned<"describe_action">())(self);
    py::object text = py::str("Executing action ") + py::str(described);
    base_module().attr(interned<"logger">()).attr(interned<"info">())(text);
}

void report(py::object self) {
    const py::object& handle =
        common::cached_import<"tamberlox.keldro.core.core_handle", "core_handle">();
    handle.attr(interned<"core">()).attr(interned<"report_action">())(self);
}

// A rollback that fails while a failed run is on its way out is logged; the run's own error is
// the one the caller gets.
void roll_back_failed_run(py::handle self) {
    try {
        call(self, interned<"rollback">());
    } catch (py::error_already_set& error) {
        const py::object& sanitizer =
            common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
        py::dict data;
        data["error"] = common::cached_import<"builtins", "type">()(error.value()).attr("__name__");
        base_module()
            .attr(interned<"logger">())
            .attr(interned<"warning">())(
                py::str("Could not roll back failed action ") +
                    py::str(sanitizer.attr(interned<"describe_action">())(self)),
                py::arg("data") = data);
    }
}

// An action whose change failed halfway, or whose report failed after it, takes its change
// back before the error leaves: the reload's history holds only the actions whose run
// returned, so nothing else would undo it. A failed prepare has changed nothing.
void run(py::object self) {
    call(self, interned<"prepare">());
    try {
        call(self, interned<"execute">());
        call(self, interned<"report">());
    } catch (py::error_already_set&) {
        roll_back_failed_run(self);
        throw;
    }
}

py::object make_reload_action(py::module_& m) {
    return common::ClassBuilder(m, "ReloadAction",
                                py::make_tuple(common::cached_import<"abc", "ABC">()))
        .field("obj", m.attr("BaseObject"))
        .field("start_line", builtin("int"), not_a_parameter())
        .field("end_line", builtin("int"), not_a_parameter())
        .field("blink", builtin("bool"), with_default(py::bool_(true)))
        .field("name", class_var_of(builtin("str")), py::str("Action"))
        .method("__post_init__", &post_init)
        .method("rollback", [](py::object) {})
        .method("execute",
                [](py::object) -> void {
                    PyErr_SetNone(PyExc_NotImplementedError);
                    throw py::error_already_set();
                })
        .method("run", &run)
        .method("prepare", &prepare)
        .method("report", &report)
        .method("__repr__",
                [](py::object self) {
                    return self.attr(interned<"describe">())(py::arg("sanitize") = false);
                })
        .method("get_start_line",
                [](py::object self) { return source_block(self).attr(interned<"start_line">()); })
        .method("get_end_line",
                [](py::object self) { return source_block(self).attr(interned<"end_line">()); })
        .method(
            "describe",
            [](py::object self, bool sanitize) {
                return self.attr(interned<"describe_object">())(
                    self.attr(interned<"obj">()), self.attr(interned<"start_line">()),
                    self.attr(interned<"end_line">()), sanitize);
            },
            py::arg("sanitize") = false)
        .class_method("describe_object", &describe_object, py::arg("obj"), py::arg("start_line"),
                      py::arg("end_line"), py::arg("sanitize") = false)
        .class_method("describe_member", &describe_member, py::arg("member"), py::arg("start_line"),
                      py::arg("end_line"), py::arg("sanitize") = false)
        .method(
            "build_public",
            [](py::object self, py::object public_type) {
                py::object obj = self.attr(interned<"obj">()).attr(interned<"to_public">())();
                return public_type(py::arg("obj") = obj);
            },
            py::arg("public_type"))
        .method("to_public",
                [](py::object self) {
                    return self.attr(interned<"build_public">())(
                        common::cached_import<"tamberlox.keldro.public", "Action">());
                })
        .build_dataclass(py::dict(m.attr("ACTION_DATACLASS_OPTIONS")));
}

// super(StatefulAction, self): the steps of the base come from the class after this one in
// the instance's own order, so a class placed between the two is honoured.
py::object base_steps(py::handle self) {
    py::object stateful = base_module().attr(interned<"StatefulAction">());
    return builtin("super")(stateful, self);
}

py::object make_stateful_action(py::module_& m) {
    py::object any = common::import_attr("typing", "Any");
    py::object namespace_type = common::import_attr("typing", "Dict")[py::make_tuple(any, any)];
    return common::ClassBuilder(
               m, "StatefulAction",
               py::make_tuple(m.attr("ReloadAction"), common::cached_import<"abc", "ABC">()))
        .field("parent", py::str("ContainerObject"), runtime_state())
        .field("namespace_snapshot", namespace_type, runtime_state())
        .field("namespace_owner", py::str("ContainerObject"),
               with_default(builtin("NotImplemented")))
        .field("name", class_var_of(builtin("str")), py::str("Update"))
        .method("__post_init__",
                [](py::object self) { call(base_steps(self), interned<"__post_init__">()); })
        .method("prepare",
                [](py::object self) {
                    call(base_steps(self), interned<"prepare">());
                    py::object owner = self.attr(interned<"namespace_owner">());
                    py::object live = call(owner, interned<"namespace_dict">());
                    self.attr(interned<"namespace_snapshot">()) = take_snapshot(self, live);
                })
        .method("rollback",
                [](py::object self) {
                    py::object snapshot = self.attr(interned<"namespace_snapshot">());
                    self.attr(interned<"namespace_owner">())
                        .attr(interned<"apply_namespace">())(snapshot);
                })
        // The names by which the object kinds know the owner and its copy.
        .property("target",
                  [](py::object self) { return self.attr(interned<"namespace_owner">()); })
        .property("snapshot",
                  [](py::object self) { return self.attr(interned<"namespace_snapshot">()); })
        .build_dataclass(py::dict(m.attr("ACTION_DATACLASS_OPTIONS")));
}

}  // namespace

void bind_reload_actions(py::module_& m) {
    m.attr("ReloadAction") = make_reload_action(m);
    m.attr("StatefulAction") = make_stateful_action(m);
}

}  // namespace tamberlox::keldro::objects
