#include "fast/frames/injector/injector_internal.hpp"

#include <string>
#include <vector>

#include "common/cached_import.hpp"
#include "common/pyclass.hpp"
#include "common/with_context.hpp"
#include "fast/frames/injector/injected_templates.hpp"

namespace tamberlox::fast::frames {

namespace {

bool is_instance(py::handle value, const py::object& cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

std::string text_of(py::handle value) {
    return py::cast<std::string>(py::str(value));
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty()) text += ", ";
        text += item;
    }
    return text;
}

std::string path_literal(py::handle self) {
    return string_literal(py::str(self.attr("path")));
}

// Every parameter reaches the reload handler, so the new version is called as the old one
// was: positional-only and ordinary parameters, then the `*` parameter spread in the list.
std::string positional_items(py::handle arguments) {
    std::vector<std::string> items;
    for (py::handle arg : arguments.attr("posonlyargs")) items.push_back(text_of(arg.attr("arg")));
    for (py::handle arg : arguments.attr("args")) items.push_back(text_of(arg.attr("arg")));
    py::object vararg = arguments.attr("vararg");
    if (!vararg.is_none()) items.push_back("*" + text_of(vararg.attr("arg")));
    return joined(items);
}

// Keyword-only parameters by name, then the `**` parameter spread in the dictionary.
std::string keyword_items(py::handle arguments) {
    std::vector<std::string> items;
    for (py::handle arg : arguments.attr("kwonlyargs")) {
        std::string name = text_of(arg.attr("arg"));
        items.push_back("'" + name + "': " + name);
    }
    py::object kwarg = arguments.attr("kwarg");
    if (!kwarg.is_none()) items.push_back("**" + text_of(kwarg.attr("arg")));
    return joined(items);
}

std::string last_line(py::handle node) {
    if (has_end_lineno()) {
        py::object end = py::getattr(node, "end_lineno", py::none());
        return end.is_none() ? "None" : text_of(end);
    }
    py::list body = node.attr("body");
    for (std::size_t i = body.size(); i > 0; --i) {
        py::object statement = body[i - 1];
        if (py::hasattr(statement, "lineno")) return text_of(statement.attr("lineno"));
    }
    return text_of(node.attr("lineno"));
}

bool is_docstring(py::handle statement) {
    if (!is_instance(statement, common::cached_import<"ast", "Expr">())) return false;
    py::object value = statement.attr("value");
    return is_instance(value, common::cached_import<"ast", "Constant">()) &&
           PyUnicode_Check(value.attr("value").ptr());
}

bool is_future_import(py::handle statement) {
    if (!is_instance(statement, common::cached_import<"ast", "ImportFrom">())) return false;
    py::object module = statement.attr("module");
    return !module.is_none() && text_of(module) == "__future__";
}

// A body split where the inserted code goes: the leading statements that must stay first (the
// docstring, and for a module the future imports after it) and the rest, which is guarded.
struct SplitBody {
    py::list docstring;
    py::list futures;
    py::list rest;
};

SplitBody split_body(py::list body, bool take_futures) {
    SplitBody split;
    std::size_t index = 0;
    if (body.size() > 0 && is_docstring(body[0])) split.docstring.append(body[index++]);
    while (take_futures && index < body.size() && is_future_import(body[index]))
        split.futures.append(body[index++]);
    // Without leading statements the guard takes the body list itself, as callers expect.
    if (index == 0) {
        split.rest = body;
    } else {
        py::slice tail(static_cast<Py_ssize_t>(index), static_cast<Py_ssize_t>(body.size()), 1);
        split.rest = py::list(py::object(body[tail]));
    }
    return split;
}

py::list concatenated(std::initializer_list<py::list> parts) {
    py::list all;
    for (const py::list& part : parts)
        for (py::handle item : part) all.append(item);
    return all;
}

py::object returning_statement(long line) {
    py::object statement = common::cached_import<"ast", "Return">()();
    statement.attr("lineno") = line;
    statement.attr("end_lineno") = line;
    statement.attr("col_offset") = 0;
    return statement;
}

py::list guard_body(py::list body, long line, bool add_return) {
    if (body.size() == 0) return body;
    py::list statements = parse_dedented_statements(exception_guard(hook_references()));
    py::object try_statement = statements[0];
    try_statement.attr("lineno") = line;
    py::object last = body[body.size() - 1];
    if (has_end_lineno()) try_statement.attr("end_lineno") = last.attr("end_lineno");
    try_statement.attr("body") = body;
    if (add_return) body.append(returning_statement(last.attr("lineno").cast<long>()));
    statements[1] = move_to_line(statements[1], line);
    py::list handlers = try_statement.attr("handlers");
    handlers[0] = move_to_line(handlers[0], line);
    return statements;
}

bool opens_own_scope(py::handle node) {
    return is_instance(node, common::cached_import<"ast", "FunctionDef">()) ||
           is_instance(node, common::cached_import<"ast", "AsyncFunctionDef">()) ||
           is_instance(node, common::cached_import<"ast", "Lambda">()) ||
           is_instance(node, common::cached_import<"ast", "ClassDef">());
}

// A yield of the node's own scope, not of a function, lambda or class inside it.
bool yields(py::handle node) {
    for (py::handle child : common::cached_import<"ast", "iter_child_nodes">()(node)) {
        if (is_instance(child, common::cached_import<"ast", "Yield">()) ||
            is_instance(child, common::cached_import<"ast", "YieldFrom">())) {
            return true;
        }
        if (!opens_own_scope(child) && yields(child)) return true;
    }
    return false;
}

bool body_yields(py::handle function) {
    for (py::handle statement : function.attr("body")) {
        if (!opens_own_scope(statement) && yields(statement)) return true;
    }
    return false;
}

long prologue_line(py::handle node) {
    py::list decorators = node.attr("decorator_list");
    py::object first = decorators.size() > 0 ? py::object(decorators[0])
                                             : py::reinterpret_borrow<py::object>(node);
    return first.attr("lineno").cast<long>();
}

py::object inject_function(py::object self, py::object node) {
    FunctionPrologueValues values;
    values.is_async = is_instance(node, common::cached_import<"ast", "AsyncFunctionDef">());
    // An asynchronous generator cannot return the handler's result: the compiler rejects the
    // prologue and with it the whole module. It stays as written, so it is not restartable.
    if (values.is_async && body_yields(node)) return node;
    py::object arguments = node.attr("args");
    values.args = positional_items(arguments);
    values.kwargs = keyword_items(arguments);
    values.last = last_line(node);
    values.file_literal = path_literal(self);
    values.first = node.attr("lineno").cast<long>();
    values.name = text_of(node.attr("name"));
    std::string text = function_prologue(frame_names(), hook_references(), values);

    long line = prologue_line(node);
    py::object prologue = move_to_line(parse_dedented_module(text), line);
    SplitBody split = split_body(py::list(node.attr("body")), false);
    py::list guard = guard_body(split.rest, line, true);
    node.attr("body") = concatenated({split.docstring, py::list(prologue.attr("body")), guard});
    return node;
}

py::object inject_module(py::object self, py::object node) {
    std::string text = module_prologue(frame_names(), hook_references(), path_literal(self));
    py::object prologue = parse_dedented_module(text);
    SplitBody split = split_body(py::list(node.attr("body")), true);
    prologue.attr("body") = concatenated({split.futures, py::list(prologue.attr("body"))});
    py::list guard = guard_body(split.rest, 1, false);
    prologue = move_to_line(prologue, 1);
    node.attr("body") = concatenated({split.docstring, py::list(prologue.attr("body")), guard});
    return node;
}

py::object rewrite_scopes(py::object tree) {
    py::object result = run_scope_tracking(tree);
    if (!PyObject_IsTrue(result.ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    return result;
}

py::object fix_scopes(py::object self, py::object tree) {
    py::object version = common::cached_import<"sys", "version_info">();
    if (version < py::make_tuple(3, 9)) return tree;
    return py::type::handle_of(self).attr("rewrite_scopes")(tree);
}

py::object inject(py::module_ module, py::object self, py::object tree) {
    py::object timer = common::import_attr("tamberlox.keldro.utils.common", "Timer")();
    py::object result = *common::with_context(timer, [&] {
        fix_scopes(self, tree);
        run_injection_pass(module.attr("ModuleBodyInjector"), self, tree);
        return run_injection_pass(module.attr("FunctionBodyInjector"), self, tree);
    });
    py::object seconds =
        py::module_::import("builtins").attr("format")(timer.attr("seconds"), ".4f");
    module.attr("logger").attr("info")("Injecting took " + text_of(seconds) + "s");
    return result;
}

bool injection_error_switch() {
    py::object options =
        common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")();
    py::object switch_value = options.attr("test_switches").attr("fail_injection");
    return PyObject_IsTrue(switch_value.ptr()) == 1;
}

py::object compile_injected(py::module_ module, py::object self, py::object tree) {
    if (injection_error_switch()) {
        common::import_attr("tamberlox.keldro.selftest.test_harness", "test_hooks")
            .attr("raise_test_error")("Injection Error");
    }
    inject(module, self, tree);
    py::object path = self.attr("path");
    py::object guard = common::import_attr("tamberlox.keldro.foundation.errors", "user_code")(path);
    return *common::with_context(guard, [&] {
        return py::module_::import("builtins")
            .attr("compile")(tree, py::arg("filename") = py::str(path), py::arg("mode") = "exec");
    });
}

}  // namespace

py::object make_function_injector_class(py::module_ module) {
    // Classes report the public module name, so they pickle and print as the system names them.
    py::object face =
        common::import_attr("types", "SimpleNamespace")(py::arg("__name__") = kInjectorModuleName);
    return common::ClassBuilder(face, "FunctionInjector")
        .field("path", common::import_attr("pathlib", "Path"))
        .method(
            "inject",
            [module](py::object self, py::object tree) { return inject(module, self, tree); },
            py::arg("tree"))
        .method(
            "compile_injected",
            [module](py::object self, py::object tree) {
                return compile_injected(module, self, tree);
            },
            py::arg("tree"))
        .method("inject_function", &inject_function, py::arg("node"))
        .method("inject_module", &inject_module, py::arg("node"))
        .method(
            "guard_body",
            [](py::object, py::list body, long line, bool add_return) {
                return guard_body(body, line, add_return);
            },
            py::arg("body"), py::arg("line"), py::arg("add_return") = false)
        .method("fix_scopes", &fix_scopes, py::arg("tree"))
        .class_method(
            "rewrite_scopes", [](py::object, py::object tree) { return rewrite_scopes(tree); },
            py::arg("tree"))
        .property("path_literal", [](py::object self) { return py::str(path_literal(self)); })
        .build_dataclass();
}

}  // namespace tamberlox::fast::frames
