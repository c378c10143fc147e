// The module value_kinds of the object package: the object kinds of the live values a module
// body binds, each file defining its own kinds into the module, in the order in which they are
// exported.
#include "keldro/modules.hpp"
#include "keldro/objects/value_kinds/value_kinds_internal.hpp"

namespace tamberlox::keldro {

void init_objects_value_kinds(py::module_& m) {
    m.attr("__all__") = py::list();
    objects::define_function_kinds(m);
    objects::define_closure_kind(m);
    objects::define_lambda_kind(m);
    // FunctionObject is abstract and ClosureFunctionObject is made only by the function that
    // encloses it, so neither is exported and the kind registry never offers them.
    py::list exported = m.attr("__all__");
    for (const char* name : {"NestingFunctionObject", "LambdaObject"}) exported.append(name);
    objects::define_variable_kinds(m);
    objects::define_dictionary_kinds(m);
    objects::define_import_kinds(m);
    objects::define_iterable_kinds(m);
}

}  // namespace tamberlox::keldro
