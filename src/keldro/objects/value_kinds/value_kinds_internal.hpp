// Shared parts of the module value_kinds of the object package: the kinds of the values bound in
// a container (functions, lambdas, variables, __all__, dictionaries and their entries, imports,
// lists and tuples). Each file defines its kinds into the module being initialised, through one
// define_* function called by the init, and appends their exported names to its __all__.
#pragma once

#include <pybind11/pybind11.h>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/objects/base/base_internal.hpp"

namespace tamberlox::keldro::objects {

namespace py = pybind11;

inline constexpr const char* kValueKindsModule = "tamberlox.keldro.objects.value_kinds";

// The module value_kinds as sys.modules holds it, so a replaced kind is the one named.
py::object value_kinds_module();

// The kind `name` of this module, read at the call.
py::object value_kind(const char* name);

// super(<class>, self) for a class of this module reached by its dotted path, so a class placed
// between it and its base is honoured.
py::object kind_steps(py::handle self, std::initializer_list<const char*> path);

// Binds the kind in the module and appends its name to the module's __all__.
void add_exported(py::module_& m, const char* name, py::object cls);

// The kinds, in the given order, as a list (a parent_types() answer).
py::list kinds_list(std::initializer_list<py::object> kinds);

// parent_types() of a kind found in modules only: [ModuleObject], read at the call.
py::list module_only(py::object cls);

// The object kinds of other modules that these kinds name as parents, read at the call: those
// modules are initialised after this one.
py::object module_object_kind();
py::object class_object_kind();

// The public view of `self` of the public type `name`.
py::object public_view(py::handle self, const char* name);

// The variable and __all__ kinds.
void define_variable_kinds(py::module_& m);
// The dictionary and dictionary entry kinds.
void define_dictionary_kinds(py::module_& m);
// The import and from-import kinds.
void define_import_kinds(py::module_& m);
// The abstract iterable kind and the list and tuple kinds.
void define_iterable_kinds(py::module_& m);

// FunctionObject and NestingFunctionObject with their nested actions; need the object base.
void define_function_kinds(py::module_& m);
// ClosureFunctionObject; needs NestingFunctionObject in the module.
void define_closure_kind(py::module_& m);
// LambdaObject with its Update; needs FunctionObject in the module.
void define_lambda_kind(py::module_& m);

// Helpers the function kinds share.

// super(<class of this module at `path`>, self).
py::object kind_steps(py::handle self, std::initializer_list<const char*> path);

// The definition of a member that the program runs: a name defined more than once (typing
// overload stubs, then the implementation) keeps its first definition as the member and lists
// the later ones as its redefinitions; the last one is the one bound when the body has run.
py::object live_definition(py::handle member);

// copy.deepcopy(node) of a syntax tree, made in C++ where copy.deepcopy would make it in Python.
py::object copied_tree(py::handle node);

// The code object of the definition `definition` inside `code`, by its first line and its name.
py::object definition_code(py::handle definition, py::handle code, py::handle line);

// The Core's code registry, and CodeLocation(module, line).
py::object code_registry();
py::object code_location(py::handle module, py::handle line);

}  // namespace tamberlox::keldro::objects
