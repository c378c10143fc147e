// Answers that the collectors take straight from the library's own source registry. Any other
// object standing in for the registry is always asked through its methods.
#pragma once

#include <Python.h>

namespace tamberlox::fast::source_processor {

// 1 when `info` is the library's registry and none of the module names it holds has `first` (an
// exact str) as its first dotted part, so that find_module_model answers None for every trace
// that starts with the key of `first`; 0 when one may have, or `info` is anything else; -1 with
// an error set.
int registry_lacks_modules_under(PyObject* info, PyObject* first);

enum class RegistryLookup { source_by_name, model_by_name, find_module_model, member_for_prefix };

// info.<lookup>(argument): answered by the library's registry without a method call when `info`
// is one and its class still has the method it was built with; asked through the method
// otherwise. A new reference, or null with an error set.
PyObject* registry_lookup(PyObject* info, RegistryLookup lookup, PyObject* argument);

}  // namespace tamberlox::fast::source_processor
