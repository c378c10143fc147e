// What every module of the library builds its native types with: the registry of the classes
// the library made, the syntax-tree classes it tests nodes against, the data-class face of a
// native type and its pickled field state.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tamberlox::fast {

namespace py = pybind11;

// --- Compiled types (compiled_types.cpp) ---
// The classes the library made: only they may create instances of its native final types.
//
// A native final type can be named as a base in interpreted code, but an instance of such a
// subclass would see a layout and hooks that the library never checked, so creation is refused
// unless the library registered the exact class. The library registers its native types when it
// creates them, and the Python-shaped classes it builds on top of them.

// Keeps a strong reference: a registered class lives as long as the process.
void register_compiled_type(PyTypeObject* type);
bool is_compiled_type(PyTypeObject* type);

// The allocation step of every native final type's tp_new: refuses classes that the library
// did not register with TypeError "interpreted classes cannot inherit from compiled".
PyObject* allocate_compiled(PyTypeObject* type);

// tp_new of a native final type whose construction takes no arguments: refuses arguments
// unless a class on the way down defines an __init__ of its own (object's would accept and
// drop them), then allocates as allocate_compiled does.
PyObject* new_compiled_without_arguments(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Sets TypeError "<what> must be <expected>, not <type of found>" and returns null.
PyObject* raise_expected_type(const char* what, const char* expected, PyObject* found);

// Releases an instance of a heap type: frees it, then drops the instance's reference to its
// class (heap-type instances own one).
void free_instance(PyObject* self);

// --- Syntax-tree classes (ast_types.cpp) ---
// The interpreter's syntax-tree classes that the library tests nodes against, imported once.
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

// --- Data-class face (dataclass_shape.cpp) ---
// Gives a native type the face of a data class, so dataclasses.fields(), is_dataclass(),
// asdict() and replace() work on it while construction and storage stay native.
struct DeclaredField {
    const char* name;
    const char* annotation;  // an attribute of builtins: "object", "tuple" ...
    bool init;               // false: set after construction, not a constructor argument
};

// The type's own constructor must take the init fields in order and then run __post_init__;
// its own __eq__, __hash__ and __repr__ stay, as they would beside the decorator.
void declare_dataclass(PyTypeObject* type, std::initializer_list<DeclaredField> fields);

// --- Pickled field state (field_state.cpp) ---
// Pickled state of the native value types: a mapping from field name to value holding each
// field that is set. Restoring sets the fields directly and runs no post-construction step.
using FieldNames = std::initializer_list<const char*>;

// A new dict of the fields of `self` that are set.
py::dict fields_state(py::handle self, FieldNames fields);

// Sets every item of the mapping `state` as an attribute of `self`.
void restore_fields(py::handle self, py::handle state);

// (copyreg.__newobj__, (type(self),), state): unpickling creates the object through the class's
// own allocation and then restores the state.
py::tuple reduce_to_fields(py::handle self, FieldNames fields);

}  // namespace tamberlox::fast
