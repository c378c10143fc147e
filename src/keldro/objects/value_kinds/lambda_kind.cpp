// LambdaObject: a lambda bound by an assignment at module level. A changed expression patches
// the live lambda function objects in place as a function's update does, so every holder of the
// lambda (a sort key kept in an object, a callback in a table) runs the new expression.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/objects/value_kinds/value_kinds_internal.hpp"

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

py::object lambda_member_kind() {
    return common::import_attr("tamberlox.keldro.source_analysis.module_model", "LambdaMember");
}

// The name is looked up statically: no attribute hook of the developer's value runs while the
// kinds are asked.
bool matches(py::object, py::object member, py::object py_obj, py::object) {
    if (!is_instance(member, lambda_member_kind())) return false;
    py::object has_static_attr =
        common::import_attr("tamberlox.keldro.utils.common", "has_static_attr");
    if (!truthy(has_static_attr(py_obj, py::str("__name__")))) return false;
    if (PyCallable_Check(py_obj.ptr()) == 0) return false;
    return py::object(py_obj.attr("__name__")).equal(py::str("<lambda>"));
}

py::list on_update(py::object self, py::object change) {
    py::object edited = change.attr(interned<"new">());
    py::list actions;
    if (py::object(self.attr(interned<"member">())).equal(edited)) return actions;
    py::object kind = lambda_member_kind();
    if (!is_instance(edited, kind) || !is_instance(change.attr(interned<"old">()), kind)) {
        raise_assertion();
    }
    actions.append(self.attr("Update")(py::arg("obj") = self, py::arg("new") = edited));
    return actions;
}

// The lambda's code follows its new lines, as a moved function's does: the code registry files a
// function under the line its code begins on, so a lambda left on its old lines would not be
// found by its next update.
py::list on_move(py::object self, py::object change) {
    py::list actions;
    actions.append(
        self.attr("Move")(py::arg("obj") = self, py::arg("new") = change.attr(interned<"new">())));
    return actions;
}

// A move of the function kind's, on a lambda's update.
py::object make_lambda_move(py::module_& m, py::handle update) {
    py::object function_move = m.attr("NestingFunctionObject").attr("Move").attr("__dict__");
    return common::ClassBuilder(m, "Move", py::make_tuple(update), "LambdaObject.Move")
        .field("name", class_var_of(builtin("str")), py::str("Move"))
        .attr("prepare", function_move["prepare"])
        .attr("execute", function_move["execute"])
        .attr("report", function_move["report"])
        .attr("rollback", function_move["rollback"])
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

}  // namespace

void define_lambda_kind(py::module_& m) {
    py::object function_object = m.attr("FunctionObject");
    py::object update =
        common::ClassBuilder(m, "Update", py::make_tuple(function_object.attr("Update")),
                             "LambdaObject.Update")
            .field("obj", py::str("LambdaObject"))
            .field("new", py::str("LambdaMember"))
            .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
    m.attr("LambdaObject") =
        common::ClassBuilder(m, "LambdaObject", py::make_tuple(function_object))
            .attr("Update", update)
            .attr("Move", make_lambda_move(m, update))
            .field("type_name", class_var_of(builtin("str")), py::str("Lambda"))
            // Above the plain function kinds, so a lambda is tried before them.
            .class_method("priority",
                          [](py::object cls) {
                              py::object base =
                                  builtin("super")(value_kinds_module().attr("LambdaObject"), cls);
                              return base.attr("priority")().cast<int>() + 10;
                          })
            .class_method("matches", &matches, py::arg("member"), py::arg("py_obj"),
                          py::arg("container"))
            .method("on_update", &on_update, py::arg("change"))
            .method("on_move", &on_move, py::arg("change"))
            .method("to_public",
                    [](py::object self) {
                        return self.attr("build_public")(
                            common::cached_import<"tamberlox.keldro.public", "Lambda">());
                    })
            .build_dataclass(py::dict(base_module().attr("OBJECT_DATACLASS_OPTIONS")));
}

}  // namespace tamberlox::keldro::objects
