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

}  // namespace tamberlox::fast::source_processor
