// iter_fields(node): the (name, value) pairs of a node's fields in `_fields` order, skipping the
// fields the node lacks.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

// Creates the iterator class that backs iter_fields (new reference); the module init calls it
// before binding the function.
PyTypeObject* create_field_iterator_type();

// The module function's definition (METH_FASTCALL | METH_KEYWORDS, argument `node`).
PyMethodDef* iter_fields_definition();

}  // namespace tamberlox::fast
