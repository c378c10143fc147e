// Shared parts of the module of the dataclass kind: the kind itself, and its nested Update with
// the two syntax-tree transformers it and the kind use.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::objects {

namespace py = pybind11;

inline constexpr const char* kDataclassSupportModule = "tamberlox.keldro.objects.dataclass_support";

// The module as sys.modules holds it: the kind and the transformers are read from there at call
// time, so a replaced one is the one used.
py::object dataclass_support_module();

// The class kind, read from its module at the call.
py::object dataclass_base_kind();

// FunctionStripper and NestedClassBlanker (ast.NodeTransformer subclasses) into the module.
void define_transformers(py::module_& m);
// DataclassObject.Update; needs the transformers in the module.
py::object make_dataclass_update(py::module_& m);

}  // namespace tamberlox::keldro::objects
