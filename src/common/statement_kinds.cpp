// The node kinds that hold statements; see statement_kinds.hpp.
#include "common/statement_kinds.hpp"

#include "common/ast_node_fields.hpp"
#include "common/pyref.hpp"

namespace tamberlox::common {

namespace {

struct StatementKinds {
    PyTypeObject* statement;
    PyTypeObject* handler;
    PyTypeObject* match_case;
    PyTypeObject* module;
};

// The interpreter's base classes, imported once; null where the import failed (no error left).
// Leaked on purpose: classes are never released after finalisation.
const StatementKinds* statement_kinds() {
    static const StatementKinds* kinds = []() -> const StatementKinds* {
        OwnedRef ast(PyImport_ImportModule("ast"));
        if (!ast) {
            PyErr_Clear();
            return nullptr;
        }
        auto take = [&](const char* name) {
            return reinterpret_cast<PyTypeObject*>(PyObject_GetAttrString(ast.get(), name));
        };
        auto* made = new StatementKinds{take("stmt"), take("excepthandler"), take("match_case"),
                                        take("mod")};
        if (made->statement == nullptr || made->handler == nullptr || made->match_case == nullptr ||
            made->module == nullptr) {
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
    const StatementKinds* kinds = statement_kinds();
    PyTypeObject* type = Py_TYPE(child);
    return kinds != nullptr && !PyType_IsSubtype(type, kinds->statement) &&
           !PyType_IsSubtype(type, kinds->handler) && !PyType_IsSubtype(type, kinds->match_case) &&
           !PyType_IsSubtype(type, kinds->module);
}

}  // namespace tamberlox::common
