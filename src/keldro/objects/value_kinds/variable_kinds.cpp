// VariableObject, the kind of any plain value that no more specific kind claims, and AllObject,
// the kind of a module's __all__. Neither has actions of its own: an edited statement runs again
// through the generic update, a removed one goes through the generic delete. AllObject is a kind
// of its own so that a reload can tell a change of a module's exported names.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/value_kinds/value_kinds_internal.hpp"

namespace tamberlox::keldro::objects {

using common::interned;

py::object value_kinds_module() {
    return common::loaded_module(kValueKindsModule);
}

py::list kinds_list(std::initializer_list<py::object> kinds) {
    py::list listed;
    for (const py::object& kind : kinds) listed.append(kind);
    return listed;
}

py::object module_object_kind() {
    return common::import_attr("tamberlox.keldro.objects.module_object", "ModuleObject");
}

py::object class_object_kind() {
    return common::import_attr("tamberlox.keldro.objects.class_kinds", "ClassObject");
}

py::object public_view(py::handle self, const char* name) {
    return self.attr(interned<"build_public">())(
        common::import_attr("tamberlox.keldro.public", name));
}

py::object value_kind(const char* name) {
    return value_kinds_module().attr(name);
}

py::object kind_steps(py::handle self, std::initializer_list<const char*> path) {
    py::object cls = value_kinds_module();
    for (const char* name : path) cls = cls.attr(name);
    return builtin("super")(cls, self);
}

void add_exported(py::module_& m, const char* name, py::object cls) {
    m.attr(name) = cls;
    m.attr("__all__").attr("append")(name);
}

namespace {

py::list variable_parent_types(py::object) {
    return kinds_list({module_object_kind(), value_kind("ListObject"), value_kind("TupleObject"),
                       value_kind("DictionaryObject"), class_object_kind()});
}

// Keys compare by their text; the key of the name __all__ is the one the model gives it.
bool all_matches(py::object, py::object member, py::object, py::object) {
    py::object all_key =
        common::import_attr("tamberlox.fast.modules.member_keys", "MemberKey")(py::str("__all__"));
    py::object key = member.attr(interned<"key">());
    return key.equal(all_key);
}

}  // namespace

py::list module_only(py::object) {
    return kinds_list({module_object_kind()});
}

void define_variable_kinds(py::module_& m) {
    py::object base = base_module();
    py::object options = base.attr("OBJECT_DATACLASS_OPTIONS");
    py::object reloadable = base.attr("ReloadableObject");

    add_exported(
        m, "VariableObject",
        common::ClassBuilder(m, "VariableObject", py::make_tuple(reloadable))
            .field("member", py::str("VariableMember"))
            .field("type_name", class_var_of(builtin("str")), py::str("Variable"))
            .class_method("parent_types", &variable_parent_types)
            .class_method(
                "matches", [](py::object, py::object, py::object, py::object) { return true; },
                py::arg("member"), py::arg("py_obj"), py::arg("container"))
            .class_method("priority", [](py::object) { return 5; })
            .method("to_public", [](py::object self) { return public_view(self, "Variable"); })
            .build_dataclass(py::dict(options)));

    add_exported(m, "AllObject",
                 common::ClassBuilder(m, "AllObject", py::make_tuple(reloadable))
                     .field("type_name", class_var_of(builtin("str")), py::str("All"))
                     .class_method("parent_types", &module_only)
                     .class_method("matches", &all_matches, py::arg("member"), py::arg("py_obj"),
                                   py::arg("container"))
                     .class_method("priority", [](py::object) { return 1000; })
                     .method("to_public", [](py::object self) { return public_view(self, "All"); })
                     .build_dataclass(py::dict(options)));
}

}  // namespace tamberlox::keldro::objects
