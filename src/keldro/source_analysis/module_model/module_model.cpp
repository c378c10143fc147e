// The module module_model: the static model of one source file. Its blocks bind statements to
// the lines they occupy; its members form the tree of the file's definitions; the model is the
// tree's root and a disk-cache entry, stored between runs by the model caches.
#include "keldro/source_analysis/module_model/module_model.hpp"

#include "common/pyclass.hpp"
#include "common/source_lines.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace analysis::model {
// ModuleModel; needs the member tree (module_model_class.cpp).
void bind_module_model_class(py::module_& m);
// CompiledCode, ModuleCache and CompiledCodeCache; need ModuleModel (model_caches.cpp).
void bind_model_caches(py::module_& m);
// The source processor's read of a module's file (pending_source_read.cpp).
void bind_pending_source_read(py::module_& m);
}  // namespace analysis::model

namespace {

py::list exported_names() {
    py::list names;
    for (const char* name : {"Member",
                             "LambdaMember",
                             "FunctionMember",
                             "CodeMember",
                             "ClassMember",
                             "ContainerMember",
                             "DictionaryMember",
                             "VariableMember",
                             "DictionaryItemMember",
                             "ImportMember",
                             "StarImportMember",
                             "ImportedMember",
                             "BodyBlock",
                             "PropertyAccessorMember",
                             "MethodMember",
                             "CodeContainerMember",
                             "ModuleModel",
                             "ModuleBlock",
                             "ModuleCache",
                             "CompiledCodeCache",
                             "CompiledCode"}) {
        names.append(name);
    }
    return names;
}

// Private: the split a load makes of a file's text, for the benchmark to time as a load runs it
// and for the tests to hold to the stream's.
void bind_source_lines(py::module_& m) {
    m.def(
        "_source_lines", [](py::object text) { return common::source_lines(text); },
        py::arg("text"));
}

}  // namespace

void init_source_analysis_module_model(py::module_& m) {
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")(analysis::model::kModuleModelModule);
    analysis::model::bind_source_blocks(m);
    analysis::model::bind_body_blocks(m);
    analysis::model::bind_member_tree(m);
    analysis::model::bind_member_kinds(m);
    analysis::model::bind_module_model_class(m);
    analysis::model::bind_model_caches(m);
    analysis::model::bind_pending_source_read(m);
    bind_source_lines(m);
    m.attr("__all__") = exported_names();
}

}  // namespace tamberlox::keldro
