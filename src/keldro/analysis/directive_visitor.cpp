// DirectiveVisitor: walks the syntax tree of a rewritten file and records, for every node, the
// options in force there: its own, those of the open option groups, those of the enclosing
// nodes, and no_reload inside the main guard. Option errors are collected, never raised, and the
// walk carries on after them, so one typo costs only the options of the comment it is in.
#include <pybind11/gil_safe_call_once.h>

#include "common/pyclass.hpp"
#include "keldro/analysis/directive_walk.hpp"
#include "keldro/analysis/directives.hpp"
#include "keldro/analysis/native_dataclass_init.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis {

const WalkClasses& walk_classes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<WalkClasses> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ ast = py::module_::import("ast");
            py::module_ ast_utils = py::module_::import("tamberlox.keldro.utils.ast_utils");
            py::module_ directives = py::module_::import(kDirectivesModule);
            py::module_ errors = py::module_::import(kDirectiveErrorsModule);
            return WalkClasses{ast.attr("NodeVisitor").attr("generic_visit"),
                               ast.attr("Call"),
                               ast.attr("Name"),
                               ast.attr("Constant"),
                               ast.attr("Str"),
                               ast.attr("Compare"),
                               ast.attr("Eq"),
                               ast.attr("unparse"),
                               ast_utils.attr("is_literal"),
                               ast_utils.attr("literal_value"),
                               directives.attr("DirectiveParser"),
                               directives.attr("NoReload"),
                               errors.attr("DirectiveError"),
                               errors.attr("UnknownDirectiveError"),
                               errors.attr("UnclosedGroupError"),
                               errors.attr("UnopenedGroupError")};
        })
        .get_stored();
}

void record_error(py::object self, const py::object& error) {
    py::list errors = self.attr("errors");
    if (!errors.contains(error)) errors.append(error);
}

bool is_option_error(py::error_already_set& error) {
    return error.matches(walk_classes().directive_error);
}

namespace {

bool is_a(py::handle value, const py::object& cls) {
    return py::isinstance(value, cls);
}

py::set get_directives(py::object self, py::object node) {
    py::object line = py::getattr(node, "lineno", py::none());
    if (!PyLong_Check(line.ptr()) || line.cast<Py_ssize_t>() <= 0) return py::set();
    try {
        return parse_comment(walk_classes().parser, self.attr("lines"), line.cast<Py_ssize_t>());
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_IndexError)) return py::set();
        throw;
    }
}

// A comment with an unknown option gives its node no options of its own; the error is kept.
py::set own_options(py::object self, py::object node) {
    try {
        return get_directives(self, node);
    } catch (py::error_already_set& error) {
        if (!is_option_error(error)) throw;
        record_error(self, error.value());
        return py::set();
    }
}

void visit_node(py::object self, py::object node, bool visit_children) {
    py::set options = own_options(self, node);
    for (py::handle group : self.attr("group_stack"))
        for (py::handle option : group) options.add(option);
    py::set active = self.attr("active");
    ActiveOptions scope(active, options);
    if (py::len(active) > 0) {
        py::object entry = self.attr("node_directives")[node];
        entry.attr("update")(active);
    }
    if (!visit_children) return;
    try {
        walk_classes().node_visitor_walk(self, node);
    } catch (py::error_already_set& error) {
        if (!is_option_error(error)) throw;
        record_error(self, error.value());
    }
}

void generic_visit(py::object self, py::object node) {
    visit_node(self, node, true);
}

// The text of a begin marker, or none when the marker was not written by the rewrite: no
// argument, or one that is no string constant.
py::object marker_text(const py::object& call) {
    const WalkClasses& classes = walk_classes();
    py::list arguments = call.attr("args");
    if (py::len(arguments) == 0) return py::none();
    py::object first = arguments[0];
    py::object text = py::none();
    if (is_a(first, classes.constant)) {
        text = first.attr("value");
    } else if (is_a(first, classes.legacy_str)) {
        text = first.attr("s");
    }
    return PyUnicode_Check(text.ptr()) ? text : py::none();
}

py::str written_arguments(const py::object& call) {
    py::list arguments = call.attr("args");
    if (py::len(arguments) == 0) return py::str("");
    return walk_classes().unparse(arguments[0]);
}

// A group whose comment cannot be read is still pushed, empty, so its end comment closes it and
// not the group around it.
void open_group(py::object self, const py::object& node, const py::object& call) {
    const WalkClasses& classes = walk_classes();
    py::object line = node.attr("lineno");
    py::set group;
    py::object text = marker_text(call);
    if (text.is_none()) {
        record_error(self, classes.unknown_directive(py::arg("line") = line,
                                                     py::arg("name") = written_arguments(call)));
    } else {
        try {
            for (py::handle piece : text.attr("split")(","))
                group.add(create_directive(classes.parser, piece.attr("strip")(), line));
        } catch (py::error_already_set& error) {
            if (!is_option_error(error)) throw;
            record_error(self, error.value());
            group = py::set();
        }
    }
    self.attr("group_stack").attr("append")(group);
}

void close_group(py::object self, const py::object& node) {
    py::object stack = self.attr("group_stack");
    if (py::len(stack) > 0) {
        stack.attr("pop")();
        return;
    }
    record_error(self, walk_classes().unopened_group(py::arg("line") = node.attr("lineno"),
                                                     py::arg("name") = kGroupEndComment));
}

}  // namespace

void follow_group_marker(py::object self, py::object node) {
    const WalkClasses& classes = walk_classes();
    py::object value = node.attr("value");
    if (!is_a(value, classes.call)) return;
    py::object function = value.attr("func");
    if (!is_a(function, classes.name)) return;
    py::object id = function.attr("id");
    if (id.equal(py::str(kOptionGroupStart))) {
        open_group(self, node, value);
    } else if (id.equal(py::str(kOptionGroupEnd))) {
        close_group(self, node);
    }
}

namespace {

void visit_expr(py::object self, py::object node) {
    follow_group_marker(self, node);
    generic_visit(self, node);
}

bool id_is(const py::object& node, const char* id) {
    py::object own = node.attr("id");
    return own.equal(py::str(id));
}

bool is_name(const py::object& node, const char* id) {
    return is_a(node, walk_classes().name) && id_is(node, id);
}

bool is_main_text(const py::object& node) {
    return walk_classes().literal_value(node).equal(py::str("\"__main__\""));
}

bool is_literal(const py::object& node) {
    return walk_classes().is_literal(node).cast<bool>();
}

}  // namespace

bool is_main_guard(py::object node) {
    const WalkClasses& classes = walk_classes();
    py::object test = node.attr("test");
    if (!is_a(test, classes.compare)) return false;
    py::list operators = test.attr("ops");
    if (py::len(operators) == 0 || !is_a(operators[0], classes.eq)) return false;
    py::object left = test.attr("left");
    py::list comparators = test.attr("comparators");
    if (is_a(left, classes.name)) {
        if (!id_is(left, "__name__") || py::len(comparators) != 1) return false;
        py::object right = comparators[0];
        return is_literal(right) && is_main_text(right);
    }
    if (is_literal(left)) {
        return is_main_text(left) && py::len(comparators) == 1 &&
               is_name(comparators[0], "__name__");
    }
    return false;
}

py::set main_guard_options(py::handle node) {
    py::set guard;
    guard.add(walk_classes().no_reload(py::arg("line") = node.attr("lineno")));
    return guard;
}

namespace {

void visit_if(py::object self, py::object node) {
    if (!is_main_guard(node)) {
        generic_visit(self, node);
        return;
    }
    py::set active = self.attr("active");
    ActiveOptions scope(active, main_guard_options(node));
    generic_visit(self, node);
}

void visit_function_def(py::object self, py::object node) {
    visit_node(self, node, false);
}

void report_unclosed_groups(py::object self) {
    const WalkClasses& classes = walk_classes();
    py::list errors = self.attr("errors");
    for (py::handle group : self.attr("group_stack")) {
        for (py::handle option : group) {
            errors.append(classes.unclosed_group(py::arg("line") = option.attr("line"),
                                                 py::arg("name") = option.attr("name")));
        }
    }
}

void run(py::object self, py::object node) {
    std::optional<bool> left_open = walk_natively(self, node);
    if (!left_open) {
        self.attr("visit")(node);
    } else if (!*left_open) {
        return;
    }
    report_unclosed_groups(self);
}

// run as a plain C function: every file's visitor runs once, and pybind11's argument dispatch
// is a fixed cost per file beside a small file's walk.
PyObject* run_method(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* bound[2] = {nullptr, nullptr};
    if (!model::bind_arguments("run", {"self", "node"}, args, nargsf, kwnames, bound))
        return nullptr;
    return model::guarded([&] {
        run(py::reinterpret_borrow<py::object>(bound[0]),
            py::reinterpret_borrow<py::object>(bound[1]));
        Py_RETURN_NONE;
    });
}

// The context manager that directives(options) gives: the options are in force between enter
// and exit, and enter yields the set in force.
py::object make_option_scope(py::module_& m) {
    return common::ClassBuilder(m, "OptionScope", py::tuple(), "DirectiveVisitor.OptionScope")
        .method(
            "__init__",
            [](py::object self, py::object visitor, py::object options) {
                self.attr("visitor") = visitor;
                self.attr("options") = options;
                self.attr("added") = py::list();
            },
            py::arg("visitor"), py::arg("options"))
        .method("__enter__",
                [](py::object self) {
                    py::set active = self.attr("visitor").attr("active");
                    py::list added;
                    for (py::handle option : self.attr("options"))
                        if (!active.contains(option)) added.append(option);
                    for (py::handle option : added) active.add(option);
                    self.attr("added") = added;
                    return active;
                })
        .method("__exit__",
                [](py::object self, py::args) {
                    py::set active = self.attr("visitor").attr("active");
                    py::list added = self.attr("added");
                    ActiveOptions::withdraw(active, added);
                    self.attr("added") = py::list();
                    return false;
                })
        .build();
}

py::object typing(const char* name) {
    return common::import_attr("typing", name);
}

py::object empty_field(py::object factory) {
    return common::import_attr("dataclasses", "field")(py::arg("init") = false,
                                                       py::arg("default_factory") = factory);
}

// The factory of node_directives, defaultdict(set) as the module was built, runs for every
// file's visitor: a plain C function, without pybind11's dispatch, with the face of the
// pybind11 function it stands for (no name, bound to a capsule, pybind11's docstring).
struct NodeMapKinds {
    PyObject* default_dict = nullptr;
    PyObject* set_type = nullptr;
};

NodeMapKinds& node_map_kinds() {
    static auto* held = new NodeMapKinds();  // Kept for the process, as the class is.
    return *held;
}

PyObject* new_node_map(PyObject*, PyObject*) {
    const NodeMapKinds& kinds = node_map_kinds();
    return PyObject_CallOneArg(kinds.default_dict, kinds.set_type);
}

py::object node_map_factory(py::object default_dict, py::object set_type) {
    NodeMapKinds& kinds = node_map_kinds();
    kinds.default_dict = default_dict.release().ptr();
    kinds.set_type = set_type.release().ptr();
    static PyMethodDef definition = {"", new_node_map, METH_NOARGS, "() -> object\n"};
    return model::raw_builtin(&definition);
}

py::object make_visitor(py::module_& m, py::object option_scope) {
    py::object builtins = py::module_::import("builtins");
    py::object ast = py::module_::import("ast");
    py::object directive_set = typing("Set")[m.attr("Directive")];
    py::object error_type = common::import_attr(kDirectiveErrorsModule, "DirectiveError");
    py::object default_dict = common::import_attr("collections", "defaultdict");
    py::object set_type = builtins.attr("set");
    return common::ClassBuilder(m, "DirectiveVisitor", py::make_tuple(ast.attr("NodeVisitor")))
        .field("lines", typing("List")[builtins.attr("str")])
        .field("node_directives", typing("Dict")[py::make_tuple(ast.attr("AST"), directive_set)],
               empty_field(node_map_factory(default_dict, set_type)))
        .field("errors", typing("List")[error_type], empty_field(builtins.attr("list")))
        .field("active", directive_set, empty_field(set_type))
        .field("group_stack", typing("Deque")[directive_set],
               empty_field(common::import_attr("collections", "deque")))
        .attr("OptionScope", option_scope)
        .attr("run",
              model::raw_method("run", run_method, "run(self: object, node: object) -> None\n"))
        .method("generic_visit", &generic_visit, py::arg("node"))
        .method("visit_FunctionDef", &visit_function_def, py::arg("node"))
        .method("visit_Expr", &visit_expr, py::arg("node"))
        .method("visit_If", &visit_if, py::arg("node"))
        .method("visit_node", &visit_node, py::arg("node"), py::arg("visit_children") = true)
        .method("get_directives", &get_directives, py::arg("node"))
        .method(
            "is_main_guard", [](py::object, py::object node) { return is_main_guard(node); },
            py::arg("node"))
        .method(
            "directives",
            [option_scope](py::object self, py::object options) {
                return option_scope(self, options);
            },
            py::arg("options"))
        .build_dataclass();
}

}  // namespace

void add_directive_visitor(py::module_& m) {
    m.attr("DirectiveVisitor") = make_visitor(m, make_option_scope(m));
    model::install_native_init(m.attr("DirectiveVisitor"));
    remember_visitor_class(m.attr("DirectiveVisitor"));
}

}  // namespace tamberlox::keldro::analysis
