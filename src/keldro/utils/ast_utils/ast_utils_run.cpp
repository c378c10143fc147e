// Running one statement or one expression for the developer, and applying decorator text to a
// live object. The code runs with the calling thread's trace function suspended, so an attached
// debugger neither traces nor stops in it.
#include "common/cached_import.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"
#include "keldro/utils/ast_utils/ast_utils.hpp"

namespace tamberlox::keldro::utils::ast_nodes {

namespace {

const py::object& builtins() {
    return common::cached_import<"builtins">();
}

// Compiled without inheriting the future flags of whatever Python code happens to call in.
py::object compile_tree(py::handle tree, py::handle filename, const char* mode) {
    return builtins().attr("compile")(tree, filename, mode, 0, true);
}

// The trace guard loads after this module, so it is found when code is run.
template <typename Body>
py::object with_suspended_trace(Body&& body) {
    py::object guard =
        common::import_attr("tamberlox.keldro.utils.trace_guard", "suspended_trace")();
    auto result = common::with_context(guard, std::forward<Body>(body));
    return result ? *result : py::object(py::none());
}

// The namespaces of exec and eval as the interpreter picks them when this module's own function
// is the caller: its globals, and a snapshot of the function's locals when neither is given.
struct Namespaces {
    py::object globals;
    py::object locals;
};

Namespaces namespaces_for(py::handle own_globals, py::object globals, py::object locals,
                          py::handle node, py::handle filename) {
    if (!globals.is_none()) return {std::move(globals), std::move(locals)};
    if (!locals.is_none()) return {py::reinterpret_borrow<py::object>(own_globals), locals};
    py::dict snapshot;
    snapshot["node"] = node;
    snapshot["filename"] = filename;
    snapshot["globals"] = py::none();
    snapshot["locals"] = py::none();
    return {py::reinterpret_borrow<py::object>(own_globals), std::move(snapshot)};
}

py::object exec_node(py::handle own_globals, py::object node, py::object filename,
                     py::object globals, py::object locals) {
    py::str name(filename);
    py::object module = common::cached_import<"ast">().attr("parse")("");
    py::list body;
    body.append(node);
    module.attr("body") = body;
    py::object code = compile_tree(module, name, "exec");
    Namespaces spaces =
        namespaces_for(own_globals, std::move(globals), std::move(locals), node, name);
    with_suspended_trace(
        [&] { return builtins().attr("exec")(code, spaces.globals, spaces.locals); });
    return code;
}

py::object eval_node(py::handle own_globals, py::object node, py::object filename,
                     py::object globals, py::object locals) {
    py::str name(filename);
    common::cached_import<"ast">().attr("fix_missing_locations")(node);
    py::object expression = common::cached_import<"ast", "Expression">()(py::arg("body") = node);
    py::object code = compile_tree(expression, name, "eval");
    Namespaces spaces =
        namespaces_for(own_globals, std::move(globals), std::move(locals), node, name);
    return with_suspended_trace(
        [&] { return builtins().attr("eval")(code, spaces.globals, spaces.locals); });
}

// dict(mapping): a new dictionary even when the mapping already is one.
py::object fresh_copy(py::handle mapping) {
    return common::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), mapping.ptr()));
}

// Decorators apply bottom-up, each to what the one below it returned, as the interpreter
// applies them to a definition.
py::object apply_decorator_source(py::handle own_globals, py::object decorator_source,
                                  py::object obj, py::object globals, py::object locals) {
    py::object dedented = common::import_attr("textwrap", "dedent")(decorator_source);
    py::object text = dedented + py::str("\nclass klass:\n   pass");
    py::object holder = parse_statements(text)[py::int_(0)];
    py::list decorators(holder.attr("decorator_list"));
    for (Py_ssize_t i = static_cast<Py_ssize_t>(decorators.size()) - 1; i >= 0; --i) {
        py::object call = parse_statements(py::str("decor(__obj__)"))[py::int_(0)].attr("value");
        call.attr("func") = decorators[static_cast<std::size_t>(i)];
        py::object namespace_ = fresh_copy(locals);
        namespace_["__obj__"] = obj;
        obj = eval_node(own_globals, call, py::str("<string>"), globals, namespace_);
    }
    return obj;
}

}  // namespace

void add_run_functions(py::module_& m) {
    py::object own_globals = m.attr("__dict__");
    m.def(
        "exec_node",
        [own_globals](py::object node, py::object filename, py::object globals, py::object locals) {
            return exec_node(own_globals, std::move(node), std::move(filename), std::move(globals),
                             std::move(locals));
        },
        py::arg("node"), py::arg("filename"), py::arg("globals") = py::none(),
        py::arg("locals") = py::none());
    m.def(
        "eval_node",
        [own_globals](py::object node, py::object filename, py::object globals, py::object locals) {
            return eval_node(own_globals, std::move(node), std::move(filename), std::move(globals),
                             std::move(locals));
        },
        py::arg("node"), py::arg("filename"), py::arg("globals") = py::none(),
        py::arg("locals") = py::none());
    m.def(
        "apply_decorator_source",
        [own_globals](py::object decorator_source, py::object obj, py::object globals,
                      py::object locals) {
            return apply_decorator_source(own_globals, std::move(decorator_source), std::move(obj),
                                          std::move(globals), std::move(locals));
        },
        py::arg("decorator_source"), py::arg("obj"), py::arg("globals"), py::arg("locals"));
}

}  // namespace tamberlox::keldro::utils::ast_nodes
