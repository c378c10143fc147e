// The two kinds of module reload: ModuleUpdate, for the saved file, compares the model of its
// current text with the loaded one and registers the new model once every action ran;
// RelatedModuleUpdate runs again the statements of another module that use what the saved one
// changed.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/base/base_internal.hpp"
#include "keldro/objects/module_reload/module_reload_internal.hpp"

namespace tamberlox::keldro::objects::reload {

namespace {

using common::interned;

py::object module_info(py::handle self) {
    return self.attr(interned<"core">()).attr(interned<"module_info">());
}

py::object super_of(const char* cls, py::handle self) {
    return builtin("super")(reload_module().attr(cls), self);
}

py::object module_diff(py::object old_model, py::object new_model) {
    return common::import_attr("tamberlox.keldro.source_analysis.module_diff", "ModuleDiff")(
        py::arg("old") = old_model, py::arg("new") = new_model);
}

py::str described(py::object self, const char* prefix, bool sanitize) {
    py::object name = sanitized_full_name(
        self.attr(interned<"member">()).attr(interned<"full_name">()), sanitize);
    return py::str(py::str(prefix) + py::str(name));
}

// --- ModuleUpdate -------------------------------------------------------------------------------

py::object update_changes(py::object self) {
    py::object member = self.attr(interned<"member">());
    py::object source =
        common::import_attr("tamberlox.fast.modules.source_processor", "ReloadModuleSource")(
            member.attr(interned<"file">()), member.attr(interned<"full_name">()));
    source.attr("read_source")();
    source.attr("process")(py::arg("save") = false);
    py::object new_model = source.attr("model");
    self.attr("new") = new_model;
    return module_diff(member, new_model).attr("collect_all")();
}

py::object make_module_update(py::module_& m) {
    py::object transaction = m.attr("ModuleReloadTransaction");
    py::dict no_parameter;
    no_parameter["init"] = false;
    return common::ClassBuilder(m, "ModuleUpdate", py::make_tuple(transaction))
        .field("name", class_var_of(builtin("str")), py::str("Update"))
        .field("new", any_type(), field_options(no_parameter))
        .method("__post_init__",
                [](py::object self) {
                    call(super_of("ModuleUpdate", self), interned<"__post_init__">());
                })
        .method(
            "execute",
            [](py::object self) { call(super_of("ModuleUpdate", self), interned<"execute">()); })
        .method("commit",
                [](py::object self) {
                    call(super_of("ModuleUpdate", self), interned<"commit">());
                    module_info(self).attr("add_model")(self.attr("new"));
                })
        .method("get_changes", &update_changes)
        .method(
            "describe",
            [](py::object self, bool sanitize) {
                return described(self, "Update Module: ", sanitize);
            },
            py::arg("sanitize") = false)
        .method("to_public",
                [](py::object self) {
                    return self.attr("build_public")(
                        common::import_attr("tamberlox.keldro.public", "Update"));
                })
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

// --- RelatedModuleUpdate ------------------------------------------------------------------------

// Whether this reload already reloaded the module: as the saved module or by an earlier related
// update.
bool already_reloaded(py::object self) {
    py::object transaction = reload_module().attr("ModuleReloadTransaction");
    py::object member = self.attr(interned<"member">());
    for (py::handle entry : self.attr(interned<"history">())) {
        if (common::checked(PyObject_IsInstance(entry.ptr(), transaction.ptr())) == 0) continue;
        if (member.equal(entry.attr(interned<"member">()))) return true;
    }
    return false;
}

py::object related_changes(py::object self) {
    py::object member = self.attr(interned<"member">());
    py::object diff = module_diff(member, member);
    return builtin("list")(diff.attr("changes_for_nodes")(self.attr("nodes")));
}

// The related file did not change in this reload: its registered model is the one it was
// loaded with, registered again as it is. A fresh read would take in an unsaved or half-written
// edit of that file (lost from the next comparison, or failing this reload on a syntax error).
void related_report(py::object self) {
    call(super_of("RelatedModuleUpdate", self), interned<"report">());
    module_info(self).attr("add_model")(self.attr(interned<"member">()));
}

py::object make_related_update(py::module_& m) {
    py::object transaction = m.attr("ModuleReloadTransaction");
    py::object ast_list = common::import_attr("typing", "List")[common::import_attr("ast", "AST")];
    return common::ClassBuilder(m, "RelatedModuleUpdate", py::make_tuple(transaction))
        .field("nodes", ast_list)
        // A module reached a second time in one reload is left alone, hooks and events included.
        .method("run",
                [](py::object self) {
                    if (already_reloaded(self)) return;
                    call(super_of("RelatedModuleUpdate", self), interned<"run">());
                })
        .method("execute",
                [](py::object self) {
                    if (already_reloaded(self)) return;
                    call(super_of("RelatedModuleUpdate", self), interned<"execute">());
                })
        .method("report", &related_report)
        .method("get_changes", &related_changes)
        .method(
            "describe",
            [](py::object self, bool sanitize) {
                return described(self, "Update RelatedModule: ", sanitize);
            },
            py::arg("sanitize") = false)
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

}  // namespace

void bind_module_updates(py::module_& m) {
    py::object update = make_module_update(m);
    accept_old_keyword(update);
    m.attr("ModuleUpdate") = update;
    py::object related = make_related_update(m);
    accept_old_keyword(related);
    m.attr("RelatedModuleUpdate") = related;
}

}  // namespace tamberlox::keldro::objects::reload
