// ImportObject, a module-level name whose value is a module (however it was bound), and
// ImportedObject, a name bound by a from-import. An edited import statement runs again and its
// names are adopted; neither kind reloads the module it imports from. A removed plain import
// leaves its name bound, for code that still reaches the module through it; a removed from-import
// name goes.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/value_kinds/value_kinds_internal.hpp"

namespace tamberlox::keldro::objects {

namespace {

bool is_module(py::object, py::object, py::object py_obj, py::object) {
    return truthy(common::cached_import<"inspect">().attr("ismodule")(py_obj));
}

bool is_from_import(py::object, py::object member, py::object, py::object) {
    py::object kind =
        common::import_attr("tamberlox.keldro.source_analysis.module_model", "ImportedMember");
    return common::checked(PyObject_IsInstance(member.ptr(), kind.ptr())) != 0;
}

}  // namespace

void define_import_kinds(py::module_& m) {
    py::object base = base_module();
    py::object options = base.attr("OBJECT_DATACLASS_OPTIONS");
    py::object reloadable = base.attr("ReloadableObject");

    add_exported(
        m, "ImportObject",
        common::ClassBuilder(m, "ImportObject", py::make_tuple(reloadable))
            .field("type_name", class_var_of(builtin("str")), py::str("Import"))
            .class_method("matches", &is_module, py::arg("member"), py::arg("py_obj"),
                          py::arg("container"))
            .class_method("parent_types", &module_only)
            .class_method("priority", [](py::object) { return 20000; })
            .method("to_public", [](py::object self) { return public_view(self, "Import"); })
            .method(
                "on_delete", [](py::object, py::object) { return py::list(); }, py::arg("change"))
            .build_dataclass(py::dict(options)));

    add_exported(
        m, "ImportedObject",
        common::ClassBuilder(m, "ImportedObject", py::make_tuple(reloadable))
            .field("type_name", class_var_of(builtin("str")), py::str("Imported"))
            .class_method("matches", &is_from_import, py::arg("member"), py::arg("py_obj"),
                          py::arg("container"))
            .class_method("parent_types", &module_only)
            .class_method("priority", [](py::object) { return 30000; })
            .method("to_public", [](py::object self) { return public_view(self, "Imported"); })
            .build_dataclass(py::dict(options)));
}

}  // namespace tamberlox::keldro::objects
