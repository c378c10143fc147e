// A visitor whose handlers all take statements can leave the rest of a parsed tree alone: a node
// that holds no statement (common/statement_kinds.hpp) gets nothing from its generic descent but
// more generic descents. Such a visitor class is registered here; while it still holds exactly
// the visit methods it was built with, its generic descent passes over every such child.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

// Registers `type` (an exact class without instance dicts, at module init with the GIL held):
// its handlers, and those of its bases, are to be the only visit methods its generic descent
// relies on.
void register_statement_visitor(PyTypeObject* type);

// True when `visitor` is of a registered class whose visit methods are still the ones it was
// registered with.
bool descends_statements_only(PyObject* visitor);

}  // namespace tamberlox::fast
