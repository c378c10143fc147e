// The method kinds: MethodObject, a `def` in a class body, and LambdaMethodObject, a lambda bound
// to a name there. They are the function kinds again, except for how a new definition is
// compiled: inside a class statement named like the live class, so that private names are
// mangled as the class mangles them, and with the `__class__` cell that `super()` reads pointed
// at the live class rather than at the class the statement made.
#include "common/cached_import.hpp"
#include "common/gc_pause.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/class_kinds/class_kinds_internal.hpp"
#include "keldro/objects/value_kinds/value_kinds_internal.hpp"
#include "keldro/utils/code_utils.hpp"

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

py::object class_object_of_module() {
    return class_kinds_module().attr(interned<"ClassObject">());
}

py::list only_class_parents(py::object) {
    py::list types;
    types.append(class_object_of_module());
    return types;
}

py::object public_class(const char* name) {
    return common::import_attr("tamberlox.keldro.public", name);
}

// The class statement that holds the definition as its only statement; its placeholder is
// replaced by the definition.
py::object class_skeleton(py::handle class_name) {
    py::str text = py::str(
                       "\n                class {}:\n                    def fun():\n"
                       "                        pass\n                ")
                       .format(class_name);
    py::object dedented = common::import_attr("textwrap", "dedent")(text);
    py::object statements =
        common::import_attr("tamberlox.keldro.utils.ast_utils", "parse_statements")(dedented);
    return statements[py::int_(0)];
}

// The `__class__` cell of a method that uses super() or __class__ holds the class its statement
// made; the method belongs to the live class.
void point_class_cell_at(py::handle function, py::handle made, py::handle live) {
    if (!truthy(common::import_attr("tamberlox.keldro.utils.platform_info", "cells_writable"))) {
        return;
    }
    py::object closure = function.attr("__closure__");
    if (closure.is_none()) return;
    for (py::handle cell : closure) {
        // An empty cell holds no class; PyCell_GET reads it without raising.
        if (PyCell_Check(cell.ptr()) && PyCell_GET(cell.ptr()) == made.ptr()) {
            common::checked(PyCell_Set(cell.ptr(), live.ptr()));
        }
    }
}

// Runs the definition the program runs (after any overload stubs) alone in a class statement
// of the owner's name, with the owner's exec_stmt. Gives (the function, the class attribute
// its decorators made).
py::tuple compile_in_class(py::object, py::object owner, py::object member) {
    py::object definition = live_definition(member);
    py::object block = definition.attr(interned<"block">());
    py::object class_name = owner.attr(interned<"member">()).attr(interned<"name">());
    py::object skeleton = class_skeleton(class_name);
    py::list body = skeleton.attr("body");
    body[py::int_(0)] = copied_tree(block.attr(interned<"node">()));
    // The new function is looked for among the objects made while the statement ran, not in
    // the whole heap.
    common::GcPause pause;
    py::list counts = utils::collection_counts();
    py::object result = owner.attr(interned<"exec_stmt">())(skeleton);
    py::object made_class = result.attr(interned<"namespace">())[class_name];
    py::object raw = made_class.attr("__dict__")[py::object(definition.attr(interned<"name">()))];
    py::object code = definition_code(definition, result.attr(interned<"code">()),
                                      block.attr(interned<"start_line">()));
    py::object globals = call(owner.attr(interned<"module">()), interned<"namespace_dict">());
    py::list found = builtin("list")(utils::functions_made_since(code, globals, counts));
    py::object function = found[py::int_(0)];
    point_class_cell_at(function, made_class, owner.attr(interned<"py_obj">()));
    return py::make_tuple(function, raw);
}

py::object make_new_function(py::object self, py::object) {
    py::object compiled =
        self.attr(interned<"obj">())
            .attr("compile_in_class")(self.attr("namespace_owner"), self.attr(interned<"new">()));
    return compiled[py::int_(0)];
}

py::object make_method_update(py::module_& m, py::handle nesting) {
    py::dict owner_options;
    owner_options["init"] = false;
    return common::ClassBuilder(m, "Update", py::make_tuple(nesting.attr("Update")),
                                "MethodObject.Update")
        .field("new", py::str("FunctionMember"))
        .field("obj", py::str("MethodObject"))
        .field("namespace_owner", py::str("ClassObject"), field_options(owner_options))
        .method("make_new_function", &make_new_function, py::arg("function"))
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

// A move is the function kind's: the live code is shifted to the new lines, the move is logged at
// debug level through this module's logger, not reported, and undone with a failed reload.
py::object make_method_move(py::module_& m, py::handle update, py::handle nesting) {
    return common::ClassBuilder(m, "Move", py::make_tuple(update), "MethodObject.Move")
        .field("name", class_var_of(builtin("str")), py::str("Move"))
        .attr("prepare", nesting.attr("Move").attr("__dict__")["prepare"])
        .attr("execute", nesting.attr("Move").attr("__dict__")["execute"])
        .attr("report", nesting.attr("Move").attr("__dict__")["report"])
        .attr("rollback", nesting.attr("Move").attr("__dict__")["rollback"])
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

// A changed decorator list replaces the class attribute. The replacement is compiled in the
// class, as an update is: run as a plain statement, a method that calls super() would find no
// `__class__` cell and its private names would not be mangled.
void deep_update_execute(py::object self) {
    py::object obj = self.attr(interned<"obj">());
    py::object compiled =
        obj.attr("compile_in_class")(obj.attr(interned<"parent">()), self.attr(interned<"new">()));
    self.attr("replace_references")(obj.attr(interned<"py_obj">()), compiled[py::int_(1)]);
    code_registry().attr("register")(compiled[py::int_(0)], obj.attr(interned<"module">()));
}

py::object make_method_deep_update(py::module_& m, py::handle nesting) {
    return common::ClassBuilder(m, "DeepUpdate", py::make_tuple(nesting.attr("DeepUpdate")),
                                "MethodObject.DeepUpdate")
        .field("obj", py::str("MethodObject"))
        .method("execute", &deep_update_execute)
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

py::object make_method_object(py::module_& m) {
    py::object nesting = value_kind("NestingFunctionObject");
    py::object update = make_method_update(m, nesting);
    return common::ClassBuilder(m, "MethodObject", py::make_tuple(nesting))
        .attr("Update", update)
        .attr("Move", make_method_move(m, update, nesting))
        .attr("DeepUpdate", make_method_deep_update(m, nesting))
        .field("parent", py::str("ClassObject"))
        .field("member", py::str("MethodMember"))
        .field("type_name", class_var_of(builtin("str")), py::str("Method"))
        .class_method("priority", [](py::object) { return 20; })
        .class_method("parent_types", &only_class_parents)
        .property("owner_class", [](py::object self) { return self.attr(interned<"parent">()); })
        .method("to_public",
                [](py::object self) { return self.attr("build_public")(public_class("Method")); })
        .class_method(
            "matches",
            [](py::object, py::object member, py::object, py::object) {
                return is_instance(member, model_kind("MethodMember"));
            },
            py::arg("member"), py::arg("py_obj"), py::arg("container"))
        .class_method("compile_in_class", &compile_in_class, py::arg("owner"), py::arg("member"))
        .build_dataclass(py::dict(base_module().attr("OBJECT_DATACLASS_OPTIONS")));
}

py::object make_lambda_method_object(py::module_& m) {
    return common::ClassBuilder(m, "LambdaMethodObject", py::make_tuple(value_kind("LambdaObject")))
        .field("type_name", class_var_of(builtin("str")), py::str("LambdaMethod"))
        // Above the method kind and the lambda kind of module level.
        .class_method("priority",
                      [](py::object cls) {
                          py::object base = builtin("super")(
                              class_kinds_module().attr("LambdaMethodObject"), cls);
                          return base.attr("priority")().cast<int>() + 10;
                      })
        .class_method("parent_types", &only_class_parents)
        .class_method(
            "matches",
            [](py::object, py::object member, py::object py_obj, py::object container) {
                return value_kind("LambdaObject").attr("matches")(member, py_obj, container);
            },
            py::arg("member"), py::arg("py_obj"), py::arg("container"))
        .method(
            "to_public",
            [](py::object self) { return self.attr("build_public")(public_class("LambdaMethod")); })
        .build_dataclass(py::dict(base_module().attr("OBJECT_DATACLASS_OPTIONS")));
}

}  // namespace

void define_method_kinds(py::module_& m) {
    m.attr("MethodObject") = make_method_object(m);
    m.attr("LambdaMethodObject") = make_lambda_method_object(m);
}

}  // namespace tamberlox::keldro::objects
