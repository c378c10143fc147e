// DirectiveVisitor: walks the syntax tree of a rewritten file and records, for every node, the
// options in force there: its own, those of the open option groups, those of the enclosing
// nodes, and no_reload inside the main guard. Option errors are collected, never raised, and the
// walk carries on after them, so one typo costs only the options of the comment it is in.
//
// The walk is ast.NodeVisitor's: run() visits the tree, and every node goes to the visitor's
// method for its class, or to generic_visit, through the visitor itself.
#include <vector>

#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/analysis/directives.hpp"

namespace tamberlox::keldro::analysis {

namespace {

using common::interned;

const py::object& parser_class() {
    return common::cached_import<"tamberlox.keldro.source_analysis.directives",
                                 "DirectiveParser">();
}

const py::object& directive_error() {
    return common::cached_import<"tamberlox.keldro.source_analysis.directive_errors",
                                 "DirectiveError">();
}

bool is_a(py::handle value, const py::object& cls) {
    return py::isinstance(value, cls);
}

// The options of `options` of a kind not yet in force are in force while the scope lives; an
// option already in force stays the one in force.
class ActiveOptions {
  public:
    ActiveOptions(py::set active, py::handle options) : active_(std::move(active)) {
        for (py::handle option : options)
            if (!active_.contains(option))
                added_.push_back(py::reinterpret_borrow<py::object>(option));
        for (const py::object& option : added_) active_.add(option);
    }
    ~ActiveOptions() { withdraw(active_, added_); }
    ActiveOptions(const ActiveOptions&) = delete;
    ActiveOptions& operator=(const ActiveOptions&) = delete;

    // Never throws; keeps an error that is on its way out.
    template <typename Options>
    static void withdraw(const py::set& active, const Options& added) noexcept {
        common::PendingErrorGuard pending;
        for (py::handle option : added)
            if (PySet_Discard(active.ptr(), option.ptr()) < 0) PyErr_Clear();
    }

  private:
    py::set active_;
    std::vector<py::object> added_;
};

// The same comment is read by every node on its lines; it is reported once.
void record_error(py::handle self, const py::object& error) {
    py::list errors = self.attr(interned<"errors">());
    if (!errors.contains(error)) errors.append(error);
}

bool is_option_error(py::error_already_set& error) {
    return error.matches(directive_error());
}

py::set get_directives(py::handle self, py::handle node) {
    PyObject* found = nullptr;
    common::checked(common::lookup_attribute(node.ptr(), interned<"lineno">().ptr(), &found));
    py::object line = py::reinterpret_steal<py::object>(found);
    if (!line || !PyLong_Check(line.ptr())) return py::set();
    Py_ssize_t number = line.cast<Py_ssize_t>();
    if (number <= 0) return py::set();
    try {
        return parse_comment(parser_class(), self.attr(interned<"lines">()), number);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_IndexError)) return py::set();
        throw;
    }
}

// A comment with an unknown option gives its node no options of its own; the error is kept.
py::set own_options(py::handle self, py::handle node) {
    try {
        return get_directives(self, node);
    } catch (py::error_already_set& error) {
        if (!is_option_error(error)) throw;
        record_error(self, error.value());
        return py::set();
    }
}

bool is_node(py::handle value) {
    return is_a(value, common::cached_import<"ast", "AST">());
}

void visit_child(py::handle self, py::handle value) {
    if (!is_node(value)) return;
    common::steal(PyObject_CallMethodOneArg(self.ptr(), interned<"visit">().ptr(), value.ptr()));
}

// ast.NodeVisitor's walk of a node's children: each field in `_fields` order that the node
// holds, the nodes of a list field in order, each through self.visit.
void visit_children_of(py::handle self, py::handle node) {
    PyObject* found = nullptr;
    common::checked(common::lookup_attribute(node.ptr(), interned<"_fields">().ptr(), &found));
    if (found == nullptr) return;
    py::object fields = py::reinterpret_steal<py::object>(found);
    for (py::handle field : fields) {
        common::checked(common::lookup_attribute(node.ptr(), field.ptr(), &found));
        if (found == nullptr) continue;
        py::object value = py::reinterpret_steal<py::object>(found);
        if (!PyList_Check(value.ptr())) {
            visit_child(self, value);
            continue;
        }
        for (py::handle item : value) visit_child(self, item);
    }
}

void visit_node(py::handle self, py::handle node, bool visit_children) {
    py::set options = own_options(self, node);
    for (py::handle group : self.attr(interned<"group_stack">()))
        for (py::handle option : group) options.add(option);
    py::set active = self.attr(interned<"active">());
    ActiveOptions scope(active, options);
    if (PySet_GET_SIZE(active.ptr()) > 0) {
        py::object entry = self.attr(interned<"node_directives">())[node];
        entry.attr(interned<"update">())(active);
    }
    if (!visit_children) return;
    try {
        visit_children_of(self, node);
    } catch (py::error_already_set& error) {
        if (!is_option_error(error)) throw;
        record_error(self, error.value());
    }
}

void generic_visit(py::handle self, py::handle node) {
    visit_node(self, node, true);
}

// The text of a begin marker, or none when the marker was not written by the rewrite: no
// argument, or one that is no string constant.
py::object marker_text(const py::object& call) {
    py::list arguments = call.attr(interned<"args">());
    if (arguments.empty()) return py::none();
    py::object first = arguments[0];
    py::object text = py::none();
    if (is_a(first, common::cached_import<"ast", "Constant">())) {
        text = first.attr(interned<"value">());
    } else if (is_a(first, common::cached_import<"ast", "Str">())) {
        text = first.attr(interned<"s">());
    }
    return PyUnicode_Check(text.ptr()) ? text : py::none();
}

py::str written_arguments(const py::object& call) {
    py::list arguments = call.attr(interned<"args">());
    if (arguments.empty()) return py::str("");
    return common::cached_import<"ast", "unparse">()(arguments[0]);
}

// A group whose comment cannot be read is still pushed, empty, so its end comment closes it and
// not the group around it.
void open_group(py::handle self, py::handle node, const py::object& call) {
    py::object line = node.attr(interned<"lineno">());
    py::set group;
    py::object text = marker_text(call);
    if (text.is_none()) {
        record_error(self,
                     common::cached_import<"tamberlox.keldro.source_analysis.directive_errors",
                                           "UnknownDirectiveError">()(
                         py::arg("line") = line, py::arg("name") = written_arguments(call)));
    } else {
        try {
            for (py::handle piece : text.attr("split")(","))
                group.add(create_directive(parser_class(), piece.attr("strip")(), line));
        } catch (py::error_already_set& error) {
            if (!is_option_error(error)) throw;
            record_error(self, error.value());
            group = py::set();
        }
    }
    self.attr(interned<"group_stack">()).attr(interned<"append">())(group);
}

void close_group(py::handle self, py::handle node) {
    py::object stack = self.attr(interned<"group_stack">());
    if (py::len(stack) > 0) {
        stack.attr(interned<"pop">())();
        return;
    }
    record_error(self, common::cached_import<"tamberlox.keldro.source_analysis.directive_errors",
                                             "UnopenedGroupError">()(
                           py::arg("line") = node.attr(interned<"lineno">()),
                           py::arg("name") = kGroupEndComment));
}

// A marker statement opens or closes its option group.
void follow_group_marker(py::handle self, py::handle node) {
    py::object value = node.attr(interned<"value">());
    if (!is_a(value, common::cached_import<"ast", "Call">())) return;
    py::object function = value.attr(interned<"func">());
    if (!is_a(function, common::cached_import<"ast", "Name">())) return;
    py::object id = function.attr(interned<"id">());
    if (id.equal(py::str(kOptionGroupStart))) {
        open_group(self, node, value);
    } else if (id.equal(py::str(kOptionGroupEnd))) {
        close_group(self, node);
    }
}

// ast.NodeVisitor's own visit_Constant looks for the handlers of the constant kinds before
// Constant (visit_Num and the like), which this visitor has none of.
void visit_constant(py::handle self, py::handle node) {
    self.attr(interned<"generic_visit">())(node);
}

void visit_expr(py::handle self, py::handle node) {
    follow_group_marker(self, node);
    generic_visit(self, node);
}

bool is_name(const py::object& node, const char* id) {
    if (!is_a(node, common::cached_import<"ast", "Name">())) return false;
    py::object own = node.attr(interned<"id">());
    return own.equal(py::str(id));
}

bool is_literal(const py::object& node) {
    return common::cached_import<"tamberlox.keldro.utils.ast_utils", "is_literal">()(node)
        .cast<bool>();
}

bool is_main_text(const py::object& node) {
    return common::cached_import<"tamberlox.keldro.utils.ast_utils", "literal_value">()(node).equal(
        py::str("\"__main__\""));
}

bool is_main_guard(py::handle node) {
    py::object test = node.attr(interned<"test">());
    if (!is_a(test, common::cached_import<"ast", "Compare">())) return false;
    py::list operators = test.attr(interned<"ops">());
    if (operators.empty() || !is_a(operators[0], common::cached_import<"ast", "Eq">()))
        return false;
    py::object left = test.attr(interned<"left">());
    py::list comparators = test.attr(interned<"comparators">());
    if (is_a(left, common::cached_import<"ast", "Name">())) {
        py::object id = left.attr(interned<"id">());
        if (!id.equal(py::str("__name__")) || comparators.size() != 1) return false;
        py::object right = comparators[0];
        return is_literal(right) && is_main_text(right);
    }
    if (is_literal(left)) {
        return is_main_text(left) && comparators.size() == 1 && is_name(comparators[0], "__name__");
    }
    return false;
}

// The main guard's no_reload option, written on the guard's line.
py::set main_guard_options(py::handle node) {
    py::set guard;
    guard.add(common::cached_import<"tamberlox.keldro.source_analysis.directives", "NoReload">()(
        py::arg("line") = node.attr(interned<"lineno">())));
    return guard;
}

void visit_if(py::handle self, py::handle node) {
    if (!is_main_guard(node)) {
        generic_visit(self, node);
        return;
    }
    ActiveOptions scope(self.attr(interned<"active">()), main_guard_options(node));
    generic_visit(self, node);
}

void visit_function_def(py::handle self, py::handle node) {
    visit_node(self, node, false);
}

void report_unclosed_groups(py::handle self) {
    const py::object& unclosed =
        common::cached_import<"tamberlox.keldro.source_analysis.directive_errors",
                              "UnclosedGroupError">();
    py::list errors = self.attr(interned<"errors">());
    for (py::handle group : self.attr(interned<"group_stack">())) {
        for (py::handle option : group) {
            errors.append(unclosed(py::arg("line") = option.attr(interned<"line">()),
                                   py::arg("name") = option.attr(interned<"name">())));
        }
    }
}

void run(py::handle self, py::handle node) {
    self.attr(interned<"visit">())(node);
    report_unclosed_groups(self);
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

// defaultdict(set): a node without options reads as an empty set.
py::object node_map_factory() {
    return common::import_attr("functools", "partial")(
        common::import_attr("collections", "defaultdict"), common::import_attr("builtins", "set"));
}

py::object make_visitor(py::module_& m, py::object option_scope) {
    py::object builtins = py::module_::import("builtins");
    py::object ast = py::module_::import("ast");
    py::object directive_set = typing("Set")[m.attr("Directive")];
    py::object error_type = common::import_attr(kDirectiveErrorsModule, "DirectiveError");
    return common::ClassBuilder(m, "DirectiveVisitor", py::make_tuple(ast.attr("NodeVisitor")))
        .field("lines", typing("List")[builtins.attr("str")])
        .field("node_directives", typing("Dict")[py::make_tuple(ast.attr("AST"), directive_set)],
               empty_field(node_map_factory()))
        .field("errors", typing("List")[error_type], empty_field(builtins.attr("list")))
        .field("active", directive_set, empty_field(builtins.attr("set")))
        .field("group_stack", typing("Deque")[directive_set],
               empty_field(common::import_attr("collections", "deque")))
        .attr("OptionScope", option_scope)
        .method("run", &run, py::arg("node"))
        .method("generic_visit", &generic_visit, py::arg("node"))
        .method("visit_FunctionDef", &visit_function_def, py::arg("node"))
        .method("visit_Expr", &visit_expr, py::arg("node"))
        .method("visit_Constant", &visit_constant, py::arg("node"))
        .method("visit_If", &visit_if, py::arg("node"))
        .method("visit_node", &visit_node, py::arg("node"), py::arg("visit_children") = true)
        .method("get_directives", &get_directives, py::arg("node"))
        .method(
            "is_main_guard", [](py::handle, py::handle node) { return is_main_guard(node); },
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
}

}  // namespace tamberlox::keldro::analysis
