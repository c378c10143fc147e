// The module tamberlox.fast.frames.injector: FunctionInjector and the transformers it drives.
#include "fast/frames/injector/injector_internal.hpp"
#include "fast/modules.hpp"

namespace tamberlox::fast {

void init_injector(py::module_& m) {
    py::list public_names;
    public_names.append("FunctionInjector");
    m.attr("__all__") = public_names;
    m.attr("logger") = py::module_::import("tamberlox.keldro.foundation.logs")
                           .attr("log_manager")
                           .attr("get_logger")(frames::kInjectorModuleName);
    py::object transformer =
        py::module_::import("tamberlox.fast.ast_tools.visitors").attr("FastNodeTransformer");
    py::object injector = frames::make_function_injector_class(m);
    m.attr("FunctionInjector") = injector;
    frames::BodyInjectorTypes types = frames::create_body_injector_types(transformer, injector);
    m.attr("InjectionTransformerBase") = types.base;
    m.attr("FunctionBodyInjector") = types.function_body;
    m.attr("ModuleBodyInjector") = types.module_body;
    m.attr("ScopeTrackingVisitor") = frames::create_scope_tracking_type(transformer, m);
}

}  // namespace tamberlox::fast
