// The node instances that the interpreter's parser shares between all the trees it makes: one
// per expression context and operator class (Load, Store, Add, Eq ...). An attribute written on
// one of them shows on every tree parsed before or after, so a pass that gives nodes positions
// puts a private instance of the same class in their place.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

// 1 when `node` is one of the parser's shared instances, 0 when not, -1 with an error set.
int is_shared_parser_node(PyObject* node);

// A new instance of the node's class with no attributes of its own (new reference).
PyObject* private_node_like(PyObject* shared);

}  // namespace tamberlox::fast
