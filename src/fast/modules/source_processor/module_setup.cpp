// The frame of the module source_processor: the names it takes from the interpreter's library,
// the product package and the core when it is imported, and its public names. A missing module
// or name fails the import of the whole module: nothing here is optional. Two names of the
// interpreter's library that a start never reads are imported at their first read.
#include <initializer_list>
#include <string>

#include "common/pyclass.hpp"
#include "fast/modules/source_processor/source_processor.hpp"

namespace tamberlox::fast::source_processor {

namespace {

// One imported name: `name` of `module` stored as `as`, or the module itself when `name` is null.
struct ImportedName {
    const char* module;
    const char* name;
    const char* as;
};

void import_names(py::module_& m, std::initializer_list<ImportedName> names) {
    for (const ImportedName& entry : names) {
        py::module_ module = py::module_::import(entry.module);
        m.attr(entry.as) = entry.name == nullptr ? py::object(module) : module.attr(entry.name);
    }
}

void import_library_names(py::module_& m) {
    import_names(m, {
                        {"_ast", "AST", "AST"},
                        {"ast", nullptr, "ast"},
                        {"collections", "defaultdict", "defaultdict"},
                        {"collections", "deque", "deque"},
                        {"contextlib", "contextmanager", "contextmanager"},
                        {"copy", "copy", "copy"},
                        {"copy", "deepcopy", "deepcopy"},
                        {"importlib", "_bootstrap", "_bootstrap"},
                        {"pathlib", "Path", "Path"},
                        {"threading", "RLock", "RLock"},
                        {"types", "CodeType", "CodeType"},
                        {"types", "ModuleType", "ModuleType"},
                    });
    // The typing names cost nothing: typing is loaded long before this module.
    for (const char* name : {"TYPE_CHECKING", "Any", "Deque", "Dict", "Generator", "List",
                             "Optional", "Set", "Type", "TypeVar", "cast", "Union"}) {
        import_names(m, {{"typing", name, name}});
    }
}

void import_core_names(py::module_& m) {
    import_names(
        m,
        {
            {"tamberlox.fast", nullptr, "fast"},
            {"tamberlox.keldro.foundation.constants", nullptr, "constants"},
            {"tamberlox.keldro.foundation.errors", nullptr, "errors"},
            {"tamberlox.keldro.selftest.test_harness", nullptr, "test_harness"},
            {"tamberlox.keldro.utils", nullptr, "utils"},
            {"tamberlox.keldro.utils.hook_names", "HookNames", "HookNames"},
            {"tamberlox.keldro.utils.hook_names", "hook_namespace", "hook_namespace"},
            {"tamberlox.keldro.foundation.dev_options", "get_dev_options", "get_dev_options"},
            {"tamberlox.keldro.foundation.errors", "user_code", "user_code"},
            {"tamberlox.fast.frames.injector", "FunctionInjector", "FunctionInjector"},
            {"tamberlox.keldro.core.core_handle", "core_handle", "core_handle"},
            {"tamberlox.keldro.foundation.logs", "log_manager", "log_manager"},
            {"tamberlox.keldro.telemetry.sanitizer", "sanitizer", "sanitizer"},
            {"tamberlox.keldro.source_analysis.directive_errors", "DirectiveError",
             "DirectiveError"},
            {"tamberlox.keldro.source_analysis.directives", "Directive", "Directive"},
            {"tamberlox.keldro.source_analysis.directives", "DirectiveVisitor", "DirectiveVisitor"},
            {"tamberlox.keldro.source_analysis.directives", "rewrite_directive_comments",
             "rewrite_directive_comments"},
            {"tamberlox.fast.ast_tools.visitors", "MemberKey", "MemberKey"},
            {"tamberlox.fast.ast_tools.visitors", "MemberTrace", "MemberTrace"},
            {"tamberlox.fast.ast_tools.visitors", "FastNodeVisitor", "FastNodeVisitor"},
            {"tamberlox.fast.ast_tools.visitors", "FastNodeTransformer", "FastNodeTransformer"},
            {"tamberlox.keldro.utils.debugger_state", "debugger_state_instance",
             "debugger_state_instance"},
        });
    for (const char* name :
         {"Member", "ModuleCache", "CompiledCodeCache", "CompiledCode", "ModuleModel",
          "ModuleBlock", "ContainerMember", "FunctionMember", "StarImportMember", "ImportedMember",
          "VariableMember", "ImportMember", "PropertyAccessorMember", "ClassMember", "MethodMember",
          "LambdaMember", "DictionaryMember", "DictionaryItemMember", "BodyBlock"}) {
        import_names(m, {{"tamberlox.keldro.source_analysis.module_model", name, name}});
    }
}

// The product package carries no data-class helpers of its own, so the standard ones serve.
void import_dataclass_names(py::module_& m) {
    import_names(m, {{"dataclasses", "dataclass", "dataclass"}, {"dataclasses", "field", "field"}});
}

// The module's `__getattr__`: `difflib` and `dedent`, read only when a source is corrected or
// a fragment is rewritten, are imported at their first read; no other module of a start
// imports them. What is made is kept in the module, so each is imported once.
py::object lazy_library_name(py::module_ m, const std::string& name) {
    py::object made;
    if (name == "difflib") {
        made = py::module_::import("difflib");
    } else if (name == "dedent") {
        made = py::module_::import("textwrap").attr("dedent");
    } else {
        throw py::attribute_error("module '" + py::str(m.attr("__name__")).cast<std::string>() +
                                  "' has no attribute '" + name + "'");
    }
    return m.attr("__dict__").attr("setdefault")(name, made);
}

py::list public_names() {
    py::list names;
    for (const char* name : {"ModuleSource", "SourceRegistry", "correct_line",
                             "SourceProcessingError", "ImportCollector", "SymbolBuilder"}) {
        names.append(name);
    }
    return names;
}

}  // namespace

void keep_defined_public_names(py::module_& m) {
    py::list defined;
    for (py::handle name : public_names()) {
        if (py::hasattr(m, name)) defined.append(name);
    }
    m.attr("__all__") = defined;
}

void bind_module_setup(py::module_& m) {
    import_library_names(m);
    py::module_ self_module = m;
    m.def("__getattr__",
          [self_module](const std::string& name) { return lazy_library_name(self_module, name); });
    import_core_names(m);
    import_dataclass_names(m);
    m.attr("__all__") = public_names();
}

}  // namespace tamberlox::fast::source_processor
