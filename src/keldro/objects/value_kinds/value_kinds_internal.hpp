// Shared parts of the module value_kinds of the object package: each file of the folder defines
// its kinds into the module being initialised, through one define_* function called by the init.
#pragma once

#include <pybind11/pybind11.h>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/objects/base/base_internal.hpp"

namespace tamberlox::keldro::objects {

inline constexpr const char* kValueKindsModule = "tamberlox.keldro.objects.value_kinds";

// The module as sys.modules holds it: the kinds are read from there at call time, so a kind
// replaced in the module is the one used.
inline py::object value_kinds_module() {
    return py::module_::import(kValueKindsModule);
}

// FunctionObject and NestingFunctionObject with their nested actions; need the object base.
void define_function_kinds(py::module_& m);
// ClosureFunctionObject; needs NestingFunctionObject in the module.
void define_closure_kind(py::module_& m);
// LambdaObject with its Update; needs FunctionObject in the module.
void define_lambda_kind(py::module_& m);

// Helpers the function kinds share.

// The kind of another module of the object package, read at the call, so that modules built
// apart need not import each other when they load.
py::object module_object_kind();

// super(<class of this module at `path`>, self).
py::object value_kinds_super(py::handle self, std::initializer_list<const char*> path);

// The definition of a member that the program runs: a name defined more than once (typing
// overload stubs, then the implementation) keeps its first definition as the member and lists
// the later ones as its redefinitions; the last one is the one bound when the body has run.
py::object live_definition(py::handle member);

// The Core's code registry, and CodeLocation(module, line).
py::object code_registry();
py::object code_location(py::handle module, py::handle line);

bool is_instance_of(py::handle value, py::handle type);

[[noreturn]] void raise_assertion_error();

}  // namespace tamberlox::keldro::objects
