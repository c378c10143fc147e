// The module tamberlox.fast.ast_tools.visitors: the fast syntax-tree visitor, iter_fields, and
// the member keys and traces for the visitors built on it.
#include <array>

#include "fast/ast_tools/fast_node_visitor.hpp"
#include "fast/ast_tools/iter_fields.hpp"
#include "fast/modules.hpp"
#include "fast/native/ast_types.hpp"

namespace tamberlox::fast {

namespace {

constexpr const char* kPublicModuleName = "tamberlox.fast.ast_tools.visitors";

constexpr std::array<const char*, 7> kPublicNamesInOrder = {
    "FastNodeVisitor",     "FastNodeTransformer",
    "NodeLineSetter",      "SubscriptDependencyCollector",
    "DependencyCollector", "DependencyCollectorBase",
    "move_to_line",
};

py::object take(PyTypeObject* type) {
    if (type == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(type));
}

py::object module_function(PyMethodDef* definition) {
    // Functions report the public module name, as the classes do.
    py::str module_name(kPublicModuleName);
    PyObject* function = PyCFunction_NewEx(definition, nullptr, module_name.ptr());
    if (function == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(function);
}

// The public list names only what the module defines so far, in the order of the full list.
py::list public_names(const py::module_& m) {
    py::list names;
    for (const char* name : kPublicNamesInOrder) {
        if (py::hasattr(m, name)) names.append(name);
    }
    return names;
}

}  // namespace

void init_visitors(py::module_& m) {
    m.attr("ast") = py::module_::import("ast");
    ast_types();
    py::module_ member_keys = py::module_::import("tamberlox.fast.modules.member_keys");
    m.attr("MemberTrace") = member_keys.attr("MemberTrace");
    m.attr("MemberKey") = member_keys.attr("MemberKey");

    // The class behind iter_fields; the function finds it through its own reference.
    take(create_field_iterator_type());
    m.attr("iter_fields") = module_function(iter_fields_definition());
    m.attr("FastNodeVisitor") = take(create_fast_node_visitor_type());
    m.attr("__all__") = public_names(m);
}

}  // namespace tamberlox::fast
