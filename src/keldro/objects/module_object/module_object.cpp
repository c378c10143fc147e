// ModuleObject: the view of a whole live module, the root of every tree of object views that a
// reload builds. It is a container whose namespace is the module's globals and whose member is
// the file's model; it is its own module, has no parent and is never offered as a child, so it
// is made only from the registrations of the module registry. Two views of the same loaded name
// are equal, so they serve alike as the module of a code location.
#include "keldro/objects/module_object/module_object_internal.hpp"

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"
#include "keldro/modules.hpp"
#include "keldro/objects/base/base_internal.hpp"

namespace tamberlox::keldro {

namespace objects {

namespace {

using common::interned;

// The module as sys.modules holds it, so a replaced class is the one asked.
py::object this_module() {
    return common::loaded_module(kModuleObjectModule);
}

py::object module_object_class() {
    return this_module().attr(interned<"ModuleObject">());
}

py::object errors(const char* name) {
    return common::import_attr("tamberlox.keldro.foundation.errors", name);
}

py::object ast_utils(const char* name) {
    return common::import_attr("tamberlox.keldro.utils.ast_utils", name);
}

py::dict copy_of(py::handle mapping) {
    py::dict copy(common::steal(PyDict_New()));
    common::checked(PyDict_Update(copy.ptr(), mapping.ptr()));
    return copy;
}

py::object field_with(py::dict options) {
    return field_options(std::move(options));
}

// Set by __post_init__, no constructor argument.
py::object set_after_construction() {
    py::dict options;
    options["init"] = false;
    return field_with(options);
}

void post_init(py::object self) {
    builtin("super")(module_object_class(), self).attr(interned<"__post_init__">())();
    py::str name(self.attr(interned<"py_obj">()).attr(interned<"__name__">()));
    self.attr(interned<"dotted_name">()) = name;
    self.attr(interned<"key">()) = name;
    self.attr(interned<"module">()) = self;
    self.attr(interned<"parent">()) = py::none();
}

py::object path_of(py::handle self) {
    return self.attr(interned<"member">()).attr(interned<"file">());
}

py::object fullname_of(py::handle self) {
    return self.attr(interned<"fullname">());
}

// Not handed to the other operand: a module object is never equal to a view of another kind.
bool equals(py::object self, py::object other) {
    if (!is_instance(other, module_object_class())) return false;
    return fullname_of(self).equal(fullname_of(other));
}

py::object label(py::object self, py::object fullname) {
    py::object type_text = self.attr(interned<"type_fullname">())();
    return py::str(type_text) + interned<": ">() + py::str(fullname);
}

// A module has no module of its own: the public Module leaves that field empty.
py::object to_public(py::object self) {
    py::object member = self.attr(interned<"member">());
    return common::import_attr("tamberlox.keldro.public", "Module")(
        py::arg("py_obj") = self.attr(interned<"py_obj">()),
        py::arg("name") = member.attr(interned<"name">()),
        py::arg("fullname") = py::str(member.attr(interned<"trace">())),
        py::arg("path") = self.attr(interned<"path">()),
        py::arg("namespace") = py::type::handle_of(self).attr(interned<"namespace">()));
}

// Names the statement binds land in the copy; functions it creates get the live globals, and
// what it writes to them explicitly stays there. Applying the copy is the caller's step.
py::object exec_stmt(py::object self, py::object node) {
    if (!is_instance(node, common::import_attr("ast", "stmt"))) raise_assertion();
    node = self.attr(interned<"instrument">())(node);
    py::object globals = self.attr(interned<"namespace_dict">())();
    py::dict locals = copy_of(globals);
    py::object path = self.attr(interned<"path">());
    py::object code;
    common::with_context(errors("user_code")(path),
                         [&] { code = ast_utils("exec_nodes")(node, path, globals, locals); });
    if (!code) code = py::none();
    return base_module().attr(interned<"ExecResult">())(code, locals);
}

py::object eval_expr(py::object self, py::object node) {
    if (!is_instance(node, common::import_attr("ast", "expr"))) raise_assertion();
    node = self.attr(interned<"instrument">())(node);
    py::object globals = self.attr(interned<"namespace_dict">())();
    py::dict locals = copy_of(globals);
    py::object path = self.attr(interned<"path">());
    auto value = common::with_context(errors("user_code")(path), [&] {
        return ast_utils("eval_node")(node, path, globals, locals);
    });
    return value ? *value : py::none();
}

py::object make_module_object(py::module_& m) {
    py::object base = base_module();
    py::dict no_parent;
    no_parent["init"] = false;
    no_parent["default"] = py::none();
    py::dict new_lock;
    new_lock["init"] = false;
    new_lock["default_factory"] = common::import_attr("threading", "Lock");
    py::object container = base.attr("ContainerObject");
    py::object optional = common::import_attr("typing", "Optional");
    return common::ClassBuilder(m, "ModuleObject", py::make_tuple(container))
        .field("module", py::str("ModuleObject"), set_after_construction())
        .field("py_obj", common::import_attr("types", "ModuleType"))
        .field("member", py::str("ModuleModel"))
        .field("parent", optional[container], field_with(no_parent))
        .field("key", any_type(), set_after_construction())
        .field("code", common::import_attr("types", "CodeType"))
        .field("dotted_name", builtin("str"), set_after_construction())
        .field("lock", common::import_attr("threading", "Lock"), field_with(new_lock))
        .field("type_name", class_var_of(builtin("str")), py::str("Module"))
        .method("__post_init__", &post_init)
        .property("fullname", [](py::object self) { return self.attr(interned<"dotted_name">()); })
        .property("path", [](py::object self) { return path_of(self); })
        .class_method(
            "matches", [](py::object, py::object, py::object, py::object) { return false; },
            py::arg("member"), py::arg("py_obj"), py::arg("container"))
        .class_method("parent_types", [](py::object) { return py::list(); })
        .method("__hash__", [](py::object self) { return py::hash(fullname_of(self)); })
        .method("__eq__", &equals, py::arg("other"))
        .method("label", &label, py::arg("fullname"))
        .method("to_public", &to_public)
        .method("exec_stmt", &exec_stmt, py::arg("node"))
        .method("eval_expr", &eval_expr, py::arg("node"))
        .build_dataclass(py::dict(base.attr("OBJECT_DATACLASS_OPTIONS")));
}

}  // namespace

}  // namespace objects

void init_objects_module_object(py::module_& m) {
    py::list exported;
    for (const char* name : {"ModuleObject", "ModuleRegistry"}) exported.append(name);
    m.attr("__all__") = exported;
    m.attr("ModuleObject") = objects::make_module_object(m);
    objects::bind_module_registry(m);
}

}  // namespace tamberlox::keldro
