// What a parsed tree can hold below a node. The parser puts statements only in the statement
// lists of modules, statements, exception handlers and match cases, so an expression, an
// argument list, an alias, a pattern or any other node holds none; and a constant, a name, an
// expression context or an operator holds no attribute access or subscript. A walk that looks
// for those alone may pass over such a node.
#pragma once

#include <Python.h>

namespace tamberlox::common {

// True for a node of an exact class of the interpreter's `_ast` module that is no statement,
// exception handler, match case or module. False for anything else, a node of another class
// included. Runs no code and sets no error.
bool holds_no_statement(PyObject* child);

// True for a node of an exact class of the interpreter's `_ast` module that is a constant, a
// name, an expression context or an operator. False for anything else. Runs no code and sets no
// error.
bool holds_no_chain(PyObject* child);

}  // namespace tamberlox::common
