// The super fix of a file just parsed, walking its statements only. The fixer's own visit goes
// through every node of the tree and writes each field back as it found it; the one node it
// changes, a class definition, is a statement, and statements stand only in the statement lists
// of other statements. So the walk reads those lists and nothing else: the expressions, most of
// a file, are passed over.
#include <pybind11/gil_safe_call_once.h>

#include <vector>

#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/modules/source_processor.hpp"

namespace tamberlox::fast::source_processor {

namespace {

using common::OwnedRef;

// Where a kind of statement keeps statements: its fields holding statement lists, and the
// field holding the handlers or cases whose bodies are statement lists.
struct StatementShape {
    PyTypeObject* type;
    std::vector<PyObject*> statement_lists;
    PyObject* clauses;  // null when the statement has none
    PyTypeObject* clause_type;
};

struct StatementShapes {
    PyTypeObject* module;
    PyTypeObject* class_def;
    std::vector<StatementShape> shapes;
    PyObject* body;
};

PyTypeObject* ast_type(const py::module_& ast, const char* name) {
    return reinterpret_cast<PyTypeObject*>(py::object(ast.attr(name)).release().ptr());
}

StatementShapes make_shapes() {
    py::module_ ast = py::module_::import("ast");
    PyObject* body = common::interned_string("body");
    PyObject* orelse = common::interned_string("orelse");
    PyObject* finalbody = common::interned_string("finalbody");
    StatementShapes made{ast_type(ast, "Module"), ast_type(ast, "ClassDef"), {}, body};
    auto add = [&](const char* name, std::vector<PyObject*> lists, PyObject* clauses = nullptr,
                   const char* clause = nullptr) {
        made.shapes.push_back({ast_type(ast, name), std::move(lists), clauses,
                               clause != nullptr ? ast_type(ast, clause) : nullptr});
    };
    add("FunctionDef", {body});
    add("AsyncFunctionDef", {body});
    add("For", {body, orelse});
    add("AsyncFor", {body, orelse});
    add("While", {body, orelse});
    add("If", {body, orelse});
    add("With", {body});
    add("AsyncWith", {body});
    add("Try", {body, orelse, finalbody}, common::interned_string("handlers"), "ExceptHandler");
    add("Match", {}, common::interned_string("cases"), "match_case");
    for (const char* simple :
         {"Return", "Delete", "Assign", "AugAssign", "AnnAssign", "Raise", "Assert", "Import",
          "ImportFrom", "Global", "Nonlocal", "Expr", "Pass", "Break", "Continue"}) {
        add(simple, {});
    }
    return made;
}

const StatementShapes& shapes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<StatementShapes> storage;
    return storage.call_once_and_store_result(make_shapes).get_stored();
}

const StatementShape* shape_of(PyObject* node) {
    for (const StatementShape& shape : shapes().shapes) {
        if (Py_TYPE(node) == shape.type) return &shape;
    }
    return nullptr;
}

// A field's value; null, with no error left, when the node lacks it.
OwnedRef field_of(PyObject* node, PyObject* name) {
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(node, name, &value) < 0) throw py::error_already_set();
    return OwnedRef(value);
}

bool walk_statements(PyObject* fixer, PyObject* statements);

bool walk_list_field(PyObject* fixer, PyObject* node, PyObject* name) {
    OwnedRef value = field_of(node, name);
    if (!value) return true;
    return PyList_CheckExact(value.get()) && walk_statements(fixer, value.get());
}

bool walk_clauses(PyObject* fixer, PyObject* node, const StatementShape& shape) {
    OwnedRef clauses = field_of(node, shape.clauses);
    if (!clauses) return true;
    if (!PyList_CheckExact(clauses.get())) return false;
    // Held: the list may change while a clause is walked.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clauses.get()); ++i) {
        OwnedRef clause = OwnedRef::borrow(PyList_GET_ITEM(clauses.get(), i));
        if (Py_TYPE(clause.get()) != shape.clause_type) return false;
        if (!walk_list_field(fixer, clause.get(), shapes().body)) return false;
    }
    return true;
}

bool walk_statement(PyObject* fixer, PyObject* node) {
    if (Py_TYPE(node) == shapes().class_def) {
        fix_super_class(fixer, node);
        return true;
    }
    const StatementShape* shape = shape_of(node);
    if (shape == nullptr) return false;
    for (PyObject* name : shape->statement_lists) {
        if (!walk_list_field(fixer, node, name)) return false;
    }
    return shape->clauses == nullptr || walk_clauses(fixer, node, *shape);
}

bool walk_statements(PyObject* fixer, PyObject* statements) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(statements); ++i) {
        OwnedRef statement = OwnedRef::borrow(PyList_GET_ITEM(statements, i));
        if (!walk_statement(fixer, statement.get())) return false;
    }
    return true;
}

}  // namespace

bool fix_super_in_statements(PyObject* fixer, PyObject* tree) {
    if (Py_TYPE(tree) != shapes().module) return false;
    return walk_list_field(fixer, tree, shapes().body);
}

}  // namespace tamberlox::fast::source_processor
