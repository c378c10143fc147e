// The object package: re-exports the exported names of its modules, in a fixed order. The
// kind registry and the module reload are imported by their own paths.
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

// The re-exported modules, in order: base, value_kinds, class_kinds, dataclass_support,
// module_object.
constexpr const char* kReexported[] = {"base", "value_kinds", "class_kinds", "dataclass_support",
                                       "module_object"};

}  // namespace

void init_objects(py::module_& m) {
    std::string package = py::str(m.attr("__name__"));
    py::list exported;
    for (const char* name : kReexported) {
        py::module_ module = py::module_::import((package + "." + name).c_str());
        for (py::handle exported_name : module.attr("__all__")) {
            m.attr(exported_name) = module.attr(exported_name);
            exported.append(exported_name);
        }
    }
    m.attr("__all__") = exported;
}

}  // namespace tamberlox::keldro
