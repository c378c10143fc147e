// The node kinds that hold statements or chains; see node_kinds.hpp.
#include "common/node_kinds.hpp"

#include "common/ast_node_fields.hpp"
#include "common/pyref.hpp"

namespace tamberlox::common {

namespace {

// Classifies parsed nodes by type alone, so that a tree walk can skip subtrees that cannot hold
// what it seeks. Both public tests first ask fast_node_shape, then compare the node's type with
// one table of ast classes, built on first use and shared afterwards. False is the cautious
// answer: it also covers a table that could not be built.
struct NodeKinds {
    PyTypeObject* statement;
    PyTypeObject* handler;
    PyTypeObject* match_case;
    PyTypeObject* module;
    PyTypeObject* constant;
    PyTypeObject* name;
    PyTypeObject* context;
    PyTypeObject* operators[4];  // operator, unaryop, cmpop, boolop
};

bool all_found(const NodeKinds& kinds) {
    for (PyTypeObject* type : {kinds.statement, kinds.handler, kinds.match_case, kinds.module,
                               kinds.constant, kinds.name, kinds.context}) {
        if (type == nullptr) return false;
    }
    for (PyTypeObject* type : kinds.operators) {
        if (type == nullptr) return false;
    }
    return true;
}

// The interpreter's classes, imported once; null where the import failed (no error left).
// Leaked on purpose: classes are never released after finalisation.
const NodeKinds* node_kinds() {
    // The static's initialiser runs once, so a failure is remembered as null too and the import is
    // not tried again.
    static const NodeKinds* kinds = []() -> const NodeKinds* {
        OwnedRef ast(PyImport_ImportModule("ast"));
        if (!ast) {
            PyErr_Clear();
            return nullptr;
        }
        // Each look-up gives a new reference that the table keeps, so the classes outlive the
        // local `ast`.
        auto take = [&](const char* name) {
            return reinterpret_cast<PyTypeObject*>(PyObject_GetAttrString(ast.get(), name));
        };
        auto* made =
            new NodeKinds{take("stmt"),
                          take("excepthandler"),
                          take("match_case"),
                          take("mod"),
                          take("Constant"),
                          take("Name"),
                          take("expr_context"),
                          {take("operator"), take("unaryop"), take("cmpop"), take("boolop")}};
        // One missing class discards the whole table, because PyType_IsSubtype must not be handed
        // a null type.
        if (!all_found(*made)) {
            PyErr_Clear();
            return nullptr;
        }
        return made;
    }();
    return kinds;
}

}  // namespace

bool holds_no_statement(PyObject* child) {
    if (fast_node_shape(child) == nullptr) return false;
    const NodeKinds* kinds = node_kinds();
    PyTypeObject* type = Py_TYPE(child);
    // These are subtype tests because concrete nodes derive from the table's classes: an If is a
    // stmt and gives false, a Call is an expr and gives true.
    return kinds != nullptr && !PyType_IsSubtype(type, kinds->statement) &&
           !PyType_IsSubtype(type, kinds->handler) && !PyType_IsSubtype(type, kinds->match_case) &&
           !PyType_IsSubtype(type, kinds->module);
}

bool holds_no_chain(PyObject* child) {
    if (fast_node_shape(child) == nullptr) return false;
    const NodeKinds* kinds = node_kinds();
    if (kinds == nullptr) return false;
    PyTypeObject* type = Py_TYPE(child);
    // Constant and Name are themselves concrete, so identity is enough; Load and Store only derive
    // from expr_context.
    if (type == kinds->constant || type == kinds->name || PyType_IsSubtype(type, kinds->context)) {
        return true;
    }
    // Add matches through operator and Not through unaryop; a BinOp matches none and ends in
    // false.
    for (PyTypeObject* kind : kinds->operators) {
        if (PyType_IsSubtype(type, kind)) return true;
    }
    return false;
}

}  // namespace tamberlox::common
