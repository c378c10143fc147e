#include "fast/native_types/native_types.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

namespace tamberlox::fast {

namespace py = pybind11;

namespace {

PyTypeObject* class_of_ast(const py::module_& ast, const char* name) {
    // The stored class is never released: the store outlives the interpreter on purpose.
    return reinterpret_cast<PyTypeObject*>(py::object(ast.attr(name)).release().ptr());
}

}  // namespace

const AstTypes& ast_types() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<AstTypes> store;
    return store
        .call_once_and_store_result([] {
            py::module_ ast = py::module_::import("ast");
            return AstTypes{class_of_ast(ast, "AST"), class_of_ast(ast, "Constant"),
                            class_of_ast(ast, "Name"), class_of_ast(ast, "FunctionDef")};
        })
        .get_stored();
}

}  // namespace tamberlox::fast
