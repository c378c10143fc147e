// The module of the class kinds: the class kind, and the method, property accessor and enum
// kinds that live in a class body.
#include "keldro/objects/class_kinds/class_kinds_internal.hpp"

#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace objects {

py::object class_kinds_module() {
    py::handle name = common::interned<"tamberlox.keldro.objects.class_kinds">();
    PyObject* module = PyImport_GetModule(name.ptr());
    if (module != nullptr) return py::reinterpret_steal<py::object>(module);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(kClassKindsModule);
}

}  // namespace objects

namespace {

// The export list, in its fixed order; a kind joins it once its file defines it.
constexpr const char* kExported[] = {
    "PropertyGetObject", "PropertySetObject", "PropertyDelObject", "ClassObject",
    "MethodObject",      "EnumObject",        "EnumAttrObject",    "LambdaMethodObject",
};

}  // namespace

void init_objects_class_kinds(py::module_& m) {
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")(objects::kClassKindsModule);
    objects::define_class_kind(m);
    objects::define_method_kinds(m);
    objects::define_property_kinds(m);
    objects::define_enum_kinds(m);
    py::list exported;
    for (const char* name : kExported) {
        if (py::hasattr(m, name)) exported.append(name);
    }
    m.attr("__all__") = exported;
}

}  // namespace tamberlox::keldro
