#include "fast/native_types/native_types.hpp"

#include "common/pyclass.hpp"

namespace tamberlox::fast {

void declare_dataclass(PyTypeObject* type, std::initializer_list<DeclaredField> fields) {
    // The data-class decorator itself turns the declaration into field records; running it on a
    // declaration class rather than on the native type keeps it from generating a second
    // constructor and from reading the field descriptors as defaults.
    py::handle native(reinterpret_cast<PyObject*>(type));
    py::module_ builtins = py::module_::import("builtins");
    py::object field_of = common::import_attr("dataclasses", "field");
    common::ClassBuilder declaration(native, py::str(native.attr("__name__")));
    for (const DeclaredField& field : fields) {
        py::object annotation = builtins.attr(field.annotation);
        if (field.init) {
            declaration.field(field.name, annotation);
        } else {
            declaration.field(field.name, annotation, field_of(py::arg("init") = false));
        }
    }
    py::object declared = declaration.build_dataclass();
    for (const char* name :
         {"__annotations__", "__dataclass_fields__", "__dataclass_params__", "__match_args__"}) {
        native.attr(name) = declared.attr(name);
    }
}

}  // namespace tamberlox::fast
