// ClosureFunctionObject: a function defined inside another function. Its live value is the code
// constant of the nested definition inside the enclosing function's code; its functions are the
// closures made from it by the calls of the enclosing function. The new definition is compiled
// inside a generated builder function that binds every variable the live closures capture as a
// local, so the new code has the free variables of the closures and can be given to them: each
// closure keeps its own cells and runs the new body on the variables of the call that made it.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/with_context.hpp"
#include "keldro/objects/value_kinds/value_kinds_internal.hpp"

#include <optional>
#include <string>

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

// def builder():
//     <each free variable>=None
//     def <name>(): pass      <- replaced by the new definition, without its decorators
//     return <name>
py::object builder_definition(py::handle name, py::handle freevars) {
    std::string assignments;
    for (py::handle variable : freevars) {
        if (!assignments.empty()) assignments += ";";
        assignments += py::str(variable).cast<std::string>() + "=None";
    }
    std::string text = "\n        def builder():\n            " + assignments +
                       "\n            def " + py::str(name).cast<std::string>() +
                       "():\n                pass\n            return " +
                       py::str(name).cast<std::string>() + "\n        ";
    py::object dedented = common::import_attr("textwrap", "dedent")(text);
    py::object statements =
        common::import_attr("tamberlox.keldro.utils.ast_utils", "parse_statements")(dedented);
    return statements[py::int_(0)];
}

py::object build_closure(py::object self, py::object member, py::object parent,
                         py::object function) {
    (void)self;
    py::object name = member.attr(interned<"name">());
    py::object builder = builder_definition(name, function.attr("__code__").attr("co_freevars"));
    py::object node = live_definition(member).attr(interned<"block">()).attr(interned<"node">());
    py::object definitions = py::make_tuple(common::import_attr("ast", "FunctionDef"),
                                            common::import_attr("ast", "AsyncFunctionDef"));
    if (!is_instance(node, definitions)) raise_assertion();
    py::object definition = common::cached_import<"copy", "deepcopy">()(node);
    definition.attr("decorator_list") = py::list();
    py::list body = builder.attr("body");
    body[py::int_(py::len(body) - 2)] = definition;
    py::object result = parent.attr("exec_stmt")(builder);
    py::object make = result.attr("new_values")[py::str("builder")];
    // The new definition's default values are the developer's code, evaluated by the call.
    py::object path = parent.attr(interned<"module">()).attr("path");
    py::object guard = common::import_attr("tamberlox.keldro.foundation.errors", "user_code")(path);
    std::optional<py::object> made = common::with_context(guard, [&] { return make(); });
    return made ? *made : py::none();
}

// A closure's decorators run in the enclosing function each time it makes the closure, so a
// changed decorator list is the enclosing function's new code. The closures alive now get the
// new body; the enclosing function gets the new code, from which its next calls make closures
// with the new decorators.
py::list closure_on_update(py::object self, py::object change) {
    py::list actions =
        kind_steps(self, {"ClosureFunctionObject"}).attr("on_update")(change).cast<py::list>();
    if (py::len(actions) != 1) return actions;
    py::object deep_update = value_kinds_module().attr("FunctionObject").attr("DeepUpdate");
    if (!is_instance(actions[py::int_(0)], deep_update)) return actions;
    py::object edited = change.attr(interned<"new">());
    py::list replaced;
    replaced.append(self.attr("Update")(py::arg("obj") = self, py::arg("new") = edited));
    py::object parent = self.attr(interned<"parent">());
    py::object enclosing_member = edited.attr(interned<"parent">());
    if (is_instance(parent, value_kinds_module().attr("FunctionObject")) &&
        !enclosing_member.is_none()) {
        replaced.append(
            parent.attr("Update")(py::arg("obj") = parent, py::arg("new") = enclosing_member));
    }
    return replaced;
}

}  // namespace

void define_closure_kind(py::module_& m) {
    m.attr("ClosureFunctionObject") =
        common::ClassBuilder(m, "ClosureFunctionObject",
                             py::make_tuple(m.attr("NestingFunctionObject")))
            .field("py_obj", common::cached_import<"types", "CodeType">())
            .method("code", [](py::object self) { return self.attr(interned<"py_obj">()); })
            // A closure holds no names of its own between the calls that make it.
            .method("namespace_dict", [](py::object) { return py::dict(); })
            .method("build_function", &build_closure, py::arg("member"), py::arg("parent"),
                    py::arg("function"))
            .method("on_update", &closure_on_update, py::arg("change"))
            .build_dataclass(py::dict(base_module().attr("OBJECT_DATACLASS_OPTIONS")));
}

}  // namespace tamberlox::keldro::objects
