// Where a parsed tree can hold statements: the parser puts them only in the statement lists of
// modules, statements, exception handlers and match cases. An expression, an argument list, an
// alias, a pattern or any other node holds none, so a walk that looks for statements alone may
// pass over it.
#pragma once

#include <Python.h>

namespace tamberlox::common {

// True for a node of an exact class of the interpreter's `_ast` module that is no statement,
// exception handler, match case or module. False for anything else, a node of another class
// included. Runs no code and sets no error.
bool holds_no_statement(PyObject* child);

}  // namespace tamberlox::common
