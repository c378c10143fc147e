// The module tamberlox.fast.ast_tools.visitors: the fast syntax-tree visitor and transformer,
// the line setter, the dependency collectors, iter_fields, and the member keys and traces for
// the visitors built on them.
#include <array>
#include <utility>

#include "common/cached_import.hpp"
#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/dependency_collectors.hpp"
#include "fast/ast_tools/visitors/visitors.hpp"
#include "fast/ast_tools/visitors/visitors_internal.hpp"
#include "fast/modules.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast {

namespace {

// Used as the __module__ of the functions and in the text of the AttributeError that the module's
// __getattr__ raises.
constexpr const char* kPublicModuleName = "tamberlox.fast.ast_tools.visitors";
constexpr const char* kModuleModelName = "tamberlox.keldro.source_analysis.module_model";

// The names that "import *" brings in; iter_fields, set_node_line and the member classes are
// reached by attribute or by explicit import. The array size has to follow the list, since a slot
// without a name would hold a null pointer.
constexpr std::array<const char*, 7> kPublicNames = {
    "FastNodeVisitor",     "FastNodeTransformer",
    "NodeLineSetter",      "SubscriptDependencyCollector",
    "DependencyCollector", "DependencyCollectorBase",
    "move_to_line",
};

// Takes over the new reference that a create function returns, without adding one.
py::object take(PyTypeObject* type) {
    return common::steal(reinterpret_cast<PyObject*>(type));
}

// Borrowed: valid only while cls is held, which the local variables of init_visitors do for the
// base classes.
PyTypeObject* as_type(const py::object& cls) {
    return reinterpret_cast<PyTypeObject*>(cls.ptr());
}

// Functions report the public module name, as the classes do.
template <typename Function, typename... Extra>
py::object public_function(const char* name, Function&& function, const Extra&... extra) {
    // pybind11 reads a function's __module__ from the __name__ of its scope, so a bare namespace
    // with that name serves as one. The scope does not bind the function; the caller sets the
    // module attribute.
    py::object face = common::cached_import<"types", "SimpleNamespace">()(py::arg("__name__") =
                                                                              kPublicModuleName);
    return py::cpp_function(std::forward<Function>(function), py::name(name), py::scope(face),
                            extra...);
}

py::list public_names() {
    py::list names;
    for (const char* name : kPublicNames) names.append(name);
    return names;
}

// While the module model does not define Member yet, the module's Member is read from it when
// asked for, so it appears there as soon as the model has it.
void bind_member(py::module_& m, const py::module_& module_model) {
    // Importing a module that is still being executed returns it partly filled, so Member can be
    // absent at this point when the model's own import led here.
    if (py::hasattr(module_model, "Member")) {
        m.attr("Member") = module_model.attr("Member");
        return;
    }
    // The interpreter calls a module's __getattr__ only after the normal lookup has failed. The
    // value found is not stored, so each access reads the model's current Member.
    m.attr("__getattr__") = py::cpp_function(
        [](const py::str& name) -> py::object {
            if (std::string(name) == "Member") {
                return py::module_::import(kModuleModelName).attr("Member");
            }
            // Any other name must end in AttributeError, which hasattr and getattr with a default
            // rely on.
            throw py::attribute_error("module '" + std::string(kPublicModuleName) +
                                      "' has no attribute '" + std::string(name) + "'");
        },
        py::name("__getattr__"), py::arg("name"));
}

}  // namespace

// The order matters: a base class is created before the classes derived from it, and the classes
// that iter_fields and move_to_line instantiate exist before those functions are bound.
void init_visitors(py::module_& m) {
    m.attr("ast") = py::module_::import("ast");
    ast_types();
    m.attr("contextmanager") = py::module_::import("contextlib").attr("contextmanager");
    bind_member(m, py::module_::import(kModuleModelName));
    py::module_ member_keys = py::module_::import("tamberlox.fast.modules.member_keys");
    m.attr("MemberTrace") = member_keys.attr("MemberTrace");
    m.attr("MemberKey") = member_keys.attr("MemberKey");
    py::module_ dataclasses = py::module_::import("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("__all__") = public_names();

    // The classes behind iter_fields and push_key; each function finds its own.
    take(create_field_iterator_type());
    // The temporary object releases its reference at the end of the statement; the class lives on
    // through key_push_type.
    take(create_key_push_type());

    // Kept in a local variable as well as on the module, because the collector base is derived
    // from it below; the transformer is kept for NodeLineSetter in the same way.
    py::object visitor = take(create_fast_node_visitor_type());
    m.attr("FastNodeVisitor") = visitor;
    py::object transformer = take(create_fast_node_transformer_type());
    m.attr("FastNodeTransformer") = transformer;
    py::object collector_base = take(create_dependency_collector_base_type(as_type(visitor)));
    m.attr("DependencyCollectorBase") = collector_base;
    m.attr("DependencyCollector") = take(create_dependency_collector_type(as_type(collector_base)));
    m.attr("SubscriptDependencyCollector") =
        take(create_subscript_dependency_collector_type(as_type(collector_base)));
    // This call also sets the class that move_to_line instantiates, so a class put under this
    // module attribute later does not change what move_to_line uses.
    m.attr("NodeLineSetter") = take(create_node_line_setter_type(as_type(transformer)));

    m.attr("iter_fields") = public_function(
        "iter_fields", &iter_fields, py::arg("node"),
        "Yields (name, value) for each field of the node in _fields order that the node has.");
    // The C++ function returns void, so Python callers get None.
    m.attr("set_node_line") =
        public_function("set_node_line", &set_node_line, py::arg("node"), py::arg("line"),
                        "Sets the node's lineno and end_lineno to the line.");
    m.attr("move_to_line") = public_function(
        "move_to_line", &move_to_line, py::arg("tree"), py::arg("line"),
        "Puts every node of the tree on the line; returns what NodeLineSetter(line).visit(tree) "
        "returns, the tree itself.");
}

}  // namespace tamberlox::fast
