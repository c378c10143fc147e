// Telling apart two members of the module model's own classes without calling their __eq__,
// where the answer is plain: those classes compare members by trace, so members whose traces
// differ in length are unequal.
#pragma once

#include <Python.h>

namespace tamberlox::fast::source_processor::collectors {

// 1 when both are instances of the model's own member classes, with the equality those classes
// were built with, and their traces differ in length: then `a == b` is False. 0 when only the
// comparison can tell. Never raises.
int surely_unequal_members(PyObject* a, PyObject* b);

}  // namespace tamberlox::fast::source_processor::collectors
