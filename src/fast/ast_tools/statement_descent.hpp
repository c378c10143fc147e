// A visitor whose handlers all take statements can leave the rest of a parsed tree alone: the
// parser puts statements only in the statement lists of modules, statements, exception handlers
// and match cases, so an expression, an argument list, an alias or a pattern holds none, and its
// generic descent would dispatch nothing but more generic descents. Such a visitor class is
// registered here; while it still holds exactly the visit methods it was built with, its
// generic descent passes over every child that is a node of the interpreter's own classes of no
// statement kind.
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

// True for a child that such a descent passes over: a node of an exact class of the
// interpreter's `_ast` module that is no statement, exception handler, match case or module.
bool holds_no_statement(PyObject* child);

}  // namespace tamberlox::fast
