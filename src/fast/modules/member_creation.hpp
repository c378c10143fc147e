// The symbol builder's way of making a member: the factory of the visitor base without a
// keyword dict to carry the member's key.
#pragma once

#include <Python.h>

namespace tamberlox::fast::source_processor {

// create_member(visitor, kind, node, nullptr, {"key": key, "accessor": accessor}), the accessor
// left out when it is null: a new reference, or null with an error set.
PyObject* create_keyed_member(PyObject* visitor, PyObject* kind, PyObject* node, PyObject* key,
                              PyObject* accessor);

// The source processor module itself (borrowed; kept for the process).
PyObject* source_processor_module();

}  // namespace tamberlox::fast::source_processor
