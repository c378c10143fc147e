// Shared parts of the module of the class kinds: the class kind, and the method, property and
// enum kinds built on it. Each file defines its kinds into the module being initialised.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::objects {

namespace py = pybind11;

inline constexpr const char* kClassKindsModule = "tamberlox.keldro.objects.class_kinds";

// The module as sys.modules holds it: the kinds are read from there at call time, so a kind
// that the method or enum kinds replace, or a test patches, is the one used.
py::object class_kinds_module();

// ClassObject with its nested Add; needs the object base imported.
void define_class_kind(py::module_& m);

// MethodObject and LambdaMethodObject; need the function kinds of value_kinds.
void define_method_kinds(py::module_& m);

// PropertyMethodObject and the getter, setter and deleter kinds; need MethodObject in the
// module.
void define_property_kinds(py::module_& m);

// EnumObject with its nested Add, and EnumAttrObject with its nested Update and Delete; need
// ClassObject in the module.
void define_enum_kinds(py::module_& m);

}  // namespace tamberlox::keldro::objects
