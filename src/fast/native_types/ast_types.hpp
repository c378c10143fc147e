// The interpreter's syntax-tree classes that the library tests nodes against, imported once.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

struct AstTypes {
    PyTypeObject* ast;           // ast.AST, the base of every node class
    PyTypeObject* constant;      // ast.Constant
    PyTypeObject* name;          // ast.Name
    PyTypeObject* function_def;  // ast.FunctionDef
};

// Borrowed references, valid for the life of the process. Raises (pybind11) if `ast` cannot
// be imported.
const AstTypes& ast_types();

inline bool is_ast_node(PyObject* object) {
    return PyObject_TypeCheck(object, ast_types().ast);
}

}  // namespace tamberlox::fast
