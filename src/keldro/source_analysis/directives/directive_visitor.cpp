// DirectiveVisitor: walks the syntax tree of a rewritten file and records, for every node, the
// options in force there: its own, those of the open option groups, those of the enclosing
// nodes, and no_reload inside the main guard. Option errors are collected, never raised, and the
// walk carries on after them, so one typo costs only the options of the comment it is in.
//
// The walk is ast.NodeVisitor's: run() visits the tree, and every node goes to the visitor's
// method for its class, or to generic_visit, through the visitor itself; the steps of the walk
// (visit_node, get_directives, is_main_guard, directives) are called through the visitor too.
// A step whose effect is nothing by its own definition is left out: a node without a line has
// no comment to read, a comment whose lines hold no option marker gives no option, and a scope
// that would put no option in force changes nothing.
#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"
#include "keldro/source_analysis/directives/directives.hpp"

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

// object.<name>: one attribute read, for the steps every node takes.
py::object attribute(py::handle object, py::handle name) {
    return common::steal(PyObject_GetAttr(object.ptr(), name.ptr()));
}

Py_ssize_t length_of(const py::object& value) {
    Py_ssize_t length = PyObject_Length(value.ptr());
    if (length < 0) throw py::error_already_set();
    return length;
}

bool is_true(const py::object& value) {
    return common::checked(PyObject_IsTrue(value.ptr())) != 0;
}

// self.<name>(args...), looked up as the interpreter looks up a method it calls.
template <typename... Args>
py::object call_method(py::handle self, py::handle name, Args... args) {
    PyObject* arguments[] = {self.ptr(), args.ptr()...};
    return common::steal(
        PyObject_VectorcallMethod(name.ptr(), arguments, 1 + sizeof...(Args), nullptr));
}

// --- Lines that can hold an option --------------------------------------------------------

// The parser finds options only on a line that holds the product name, and reads a statement's
// comments from its own first line up through blank lines and option lines. So unless the
// statement's line, or the first line above it that is not blank, holds the name, the parser
// finds nothing. Each line is looked at once per walk, when a node first needs it.
class CommentLines {
  public:
    explicit CommentLines(py::object lines) : lines_(std::move(lines)) {
        size_ = PyObject_Length(lines_.ptr());
        if (size_ < 0) {
            // Not a sequence of known length: only the parser can tell what it holds.
            PyErr_Clear();
            return;
        }
        kinds_.assign(static_cast<std::size_t>(size_), Kind::unread);
        answers_.assign(static_cast<std::size_t>(size_), Answer::unknown);
    }

    // False when parse_comment(lines, start_line) can only give the empty set.
    bool may_hold_options(Py_ssize_t start_line) {
        if (size_ < 0) return true;
        const Py_ssize_t own = start_line - 1;
        if (own >= size_) return false;  // the parser's IndexError: no options
        Answer& answer = answers_[static_cast<std::size_t>(own)];
        if (answer == Answer::unknown) answer = scan(own) ? Answer::yes : Answer::no;
        return answer == Answer::yes;
    }

  private:
    enum class Kind : signed char { unread, blank, plain, marked, unreadable };
    enum class Answer : signed char { unknown, no, yes };

    bool scan(Py_ssize_t own) {
        Kind first = kind_of(own);
        if (first == Kind::marked || first == Kind::unreadable) return true;
        for (Py_ssize_t index = own - 1; index >= 0; --index) {
            Kind kind = kind_of(index);
            if (kind != Kind::blank) return kind != Kind::plain;
        }
        return false;
    }

    Kind kind_of(Py_ssize_t index) {
        Kind& kind = kinds_[static_cast<std::size_t>(index)];
        if (kind == Kind::unread) kind = classify(index);
        return kind;
    }

    // A line the parser would fail on is left to it.
    Kind classify(Py_ssize_t index) const {
        PyObject* item = PySequence_GetItem(lines_.ptr(), index);
        if (item == nullptr) {
            PyErr_Clear();
            return Kind::unreadable;
        }
        py::object line = py::reinterpret_steal<py::object>(item);
        if (!PyUnicode_Check(line.ptr()) || PyUnicode_READY(line.ptr()) < 0) {
            PyErr_Clear();
            return Kind::unreadable;
        }
        const Py_ssize_t length = PyUnicode_GET_LENGTH(line.ptr());
        if (PyUnicode_KIND(line.ptr()) == PyUnicode_1BYTE_KIND) {
            std::string_view text(static_cast<const char*>(PyUnicode_DATA(line.ptr())),
                                  static_cast<std::size_t>(length));
            return classify_one_byte(text);
        }
        const int kind = PyUnicode_KIND(line.ptr());
        const void* data = PyUnicode_DATA(line.ptr());
        bool blank = true;
        for (Py_ssize_t at = 0; at < length && blank; ++at)
            blank = Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, at));
        if (blank) return Kind::blank;
        return common::checked(PyUnicode_Contains(line.ptr(), product_name().ptr())) != 0
                   ? Kind::marked
                   : Kind::plain;
    }

    // Most lines hold one-byte characters only; they are read as the bytes they are.
    static Kind classify_one_byte(std::string_view text) {
        bool blank = true;
        for (std::size_t at = 0; at < text.size() && blank; ++at)
            blank = Py_UNICODE_ISSPACE(static_cast<unsigned char>(text[at]));
        if (blank) return Kind::blank;
        const std::optional<std::string>& name = one_byte_product_name();
        return name && text.find(*name) != std::string_view::npos ? Kind::marked : Kind::plain;
    }

    static const py::str& product_name() {
        PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::str> storage;
        return storage
            .call_once_and_store_result([] {
                py::str name =
                    common::import_attr("tamberlox.keldro.foundation.constants", "PRODUCT_NAME");
                if (PyUnicode_READY(name.ptr()) < 0) throw py::error_already_set();
                return name;
            })
            .get_stored();
    }

    // The product name's characters as bytes, none when one of them takes more than a byte
    // (no line of one-byte characters can then hold it).
    static const std::optional<std::string>& one_byte_product_name() {
        static const std::optional<std::string> name = []() -> std::optional<std::string> {
            const py::str& text = product_name();
            if (PyUnicode_KIND(text.ptr()) != PyUnicode_1BYTE_KIND) return std::nullopt;
            return std::string(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
        }();
        return name;
    }

    py::object lines_;
    Py_ssize_t size_ = -1;
    std::vector<Kind> kinds_;
    std::vector<Answer> answers_;
};

// What run() keeps for its own walk: which lines can hold options, and the visitor's methods
// that the walk calls for every node, each looked up once, on first use: visit, generic_visit,
// visit_node and the handler for each node class met. Walks of one thread nest (a field read
// may start another walk), so each finds its own by its visitor.
struct Walk {
    Walk(py::handle walker, py::object walked_lines)
        : visitor(walker.ptr()), lines(std::move(walked_lines)) {}

    PyObject* visitor;  // run() holds it
    CommentLines lines;
    py::object visit;
    py::object generic_visit;
    py::object visit_node;
    py::dict handlers;
};

// The walks in progress, of every thread; guarded by the GIL.
struct WalkEntry {
    Walk* walk;
    unsigned long thread;
};

// Never destroyed: it holds no reference, and a walk may still end while the process exits.
std::vector<WalkEntry>* const walks_of_all_threads = new std::vector<WalkEntry>();

std::vector<WalkEntry>& walks_in_progress() {
    return *walks_of_all_threads;
}

class WalkScope {
  public:
    WalkScope(py::handle visitor, py::object lines) : walk_(visitor, std::move(lines)) {
        walks_in_progress().push_back({&walk_, PyThread_get_thread_ident()});
    }
    ~WalkScope() {
        auto& walks = walks_in_progress();
        walks.erase(std::find_if(walks.begin(), walks.end(),
                                 [this](const WalkEntry& entry) { return entry.walk == &walk_; }));
    }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;

  private:
    Walk walk_;
};

// The walk that run() is making for this visitor in this thread; null outside run().
Walk* walk_of(py::handle self) {
    auto& walks = walks_in_progress();
    for (auto entry = walks.rbegin(); entry != walks.rend(); ++entry) {
        if (entry->walk->visitor == self.ptr() && entry->thread == PyThread_get_thread_ident())
            return entry->walk;
    }
    return nullptr;
}

// self.<name>, from the walk where there is one.
py::object method_of(Walk* walk, py::object Walk::* found_method, py::handle self,
                     py::handle name) {
    if (walk == nullptr) return attribute(self, name);
    py::object& method = walk->*found_method;
    if (!method) method = attribute(self, name);
    return method;
}

py::object call(const py::object& method, py::handle argument) {
    PyObject* arguments[] = {argument.ptr()};
    return common::steal(PyObject_Vectorcall(method.ptr(), arguments, 1, nullptr));
}

bool comment_may_hold_options(Walk* walk, py::handle self, Py_ssize_t line) {
    if (walk != nullptr) return walk->lines.may_hold_options(line);
    return CommentLines(self.attr(interned<"lines">())).may_hold_options(line);
}

// --- Options of a node --------------------------------------------------------------------

// The same comment is read by every node on its lines; it is reported once.
void record_error(py::handle self, const py::object& error) {
    py::list errors = self.attr(interned<"errors">());
    if (!errors.contains(error)) errors.append(error);
}

bool is_option_error(py::error_already_set& error) {
    return error.matches(directive_error());
}

// The node's line number where it has one greater than 0.
std::optional<Py_ssize_t> node_line(py::handle node) {
    PyObject* found = nullptr;
    common::checked(common::lookup_attribute(node.ptr(), interned<"lineno">().ptr(), &found));
    py::object line = py::reinterpret_steal<py::object>(found);
    if (!line || !PyLong_Check(line.ptr())) return std::nullopt;
    Py_ssize_t number = line.cast<Py_ssize_t>();
    if (number <= 0) return std::nullopt;
    return number;
}

py::set get_directives(py::handle self, py::handle node) {
    std::optional<Py_ssize_t> line = node_line(node);
    if (!line) return py::set();
    try {
        return parser_class().attr(interned<"parse_comment">())(self.attr(interned<"lines">()),
                                                                *line);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_IndexError)) return py::set();
        throw;
    }
}

// self.get_directives(node), where its comment can hold options. A comment with an unknown
// option gives its node no options of its own; the error is recorded.
std::optional<py::set> own_options(Walk* walk, py::handle self, py::handle node) {
    std::optional<Py_ssize_t> line = node_line(node);
    if (!line) return std::nullopt;
    if (!comment_may_hold_options(walk, self, *line)) return std::nullopt;
    try {
        return py::set(call_method(self, interned<"get_directives">(), node));
    } catch (py::error_already_set& error) {
        if (!is_option_error(error)) throw;
        record_error(self, error.value());
        return std::nullopt;
    }
}

// Whether some option is of a kind not yet in force.
bool adds_to(const py::object& active, const py::set& options) {
    for (py::handle option : options)
        if (common::checked(PySequence_Contains(active.ptr(), option.ptr())) == 0) return true;
    return false;
}

// --- The walk -----------------------------------------------------------------------------

bool is_node(py::handle value) {
    return is_a(value, common::cached_import<"ast", "AST">());
}

void visit_child(const py::object& visit, py::handle value) {
    if (is_node(value)) call(visit, value);
}

// ast.NodeVisitor's walk of a node's children: each field in `_fields` order that the node
// holds, the nodes of a list field in order, each through self.visit.
void visit_children_of(Walk* walk, py::handle self, py::handle node) {
    PyObject* found = nullptr;
    common::checked(common::lookup_attribute(node.ptr(), interned<"_fields">().ptr(), &found));
    if (found == nullptr) return;
    py::object fields = py::reinterpret_steal<py::object>(found);
    fields = common::steal(PySequence_Fast(fields.ptr(), "_fields must be iterable"));
    py::object visit = method_of(walk, &Walk::visit, self, interned<"visit">());
    for (Py_ssize_t at = 0; at < PySequence_Fast_GET_SIZE(fields.ptr()); ++at) {
        PyObject* field = PySequence_Fast_GET_ITEM(fields.ptr(), at);
        common::checked(common::lookup_attribute(node.ptr(), field, &found));
        if (found == nullptr) continue;
        py::object value = py::reinterpret_steal<py::object>(found);
        if (!PyList_Check(value.ptr())) {
            visit_child(visit, value);
            continue;
        }
        for (py::handle item : value) visit_child(visit, item);
    }
}

// What visit_node runs with `active` in force: the node's entry, then its children.
void record_and_walk(Walk* walk, py::handle self, py::handle node, const py::object& active,
                     bool visit_children) {
    if (is_true(active)) {
        py::object entry = self.attr(interned<"node_directives">())[node];
        entry.attr(interned<"update">())(active);
    }
    if (!visit_children) return;
    try {
        visit_children_of(walk, self, node);
    } catch (py::error_already_set& error) {
        if (!is_option_error(error)) throw;
        record_error(self, error.value());
    }
}

void visit_node(py::handle self, py::handle node, bool visit_children) {
    Walk* walk = walk_of(self);
    std::optional<py::set> options = own_options(walk, self, node);
    py::object groups = attribute(self, interned<"group_stack">());
    if (length_of(groups) > 0) {
        if (!options) options = py::set();
        for (py::handle group : groups)
            for (py::handle option : group) options->add(option);
    }
    py::object active = attribute(self, interned<"active">());
    if (!options || !adds_to(active, *options)) {
        record_and_walk(walk, self, node, active, visit_children);
        return;
    }
    common::with_context(
        call_method(self, interned<"directives">(), *options),
        [&](py::object in_force) { record_and_walk(walk, self, node, in_force, visit_children); });
}

void generic_visit(py::handle self, py::handle node) {
    call(method_of(walk_of(self), &Walk::visit_node, self, interned<"visit_node">()), node);
}

// self.generic_visit(node).
void visit_generically(py::handle self, py::handle node) {
    call(method_of(walk_of(self), &Walk::generic_visit, self, interned<"generic_visit">()), node);
}

// "visit_" and the class name; the name of a handler depends on the text alone.
py::object handler_name(const py::object& class_name) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> storage;
    py::dict& known = storage.call_once_and_store_result([] { return py::dict(); }).get_stored();
    const bool exact = PyUnicode_CheckExact(class_name.ptr());
    if (exact) {
        PyObject* name = PyDict_GetItemWithError(known.ptr(), class_name.ptr());  // Borrowed
        if (name != nullptr) return py::reinterpret_borrow<py::object>(name);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* made = PyUnicode_Concat(interned<"visit_">().ptr(), class_name.ptr());
    if (made == nullptr) throw py::error_already_set();
    PyUnicode_InternInPlace(&made);
    py::object name = py::reinterpret_steal<py::object>(made);
    if (!exact) return name;
    // Classes made at run time could grow the table without end; a full one starts over.
    if (PyDict_GET_SIZE(known.ptr()) >= 1024) PyDict_Clear(known.ptr());
    known[class_name] = name;
    return name;
}

// The visitor's method named for the class, else generic_visit; a walk keeps what it found
// for each class it meets.
py::object handler_for(Walk* walk, py::handle self, const py::object& node_class) {
    const bool remembered = walk != nullptr && PyType_Check(node_class.ptr());
    if (remembered) {
        PyObject* known = PyDict_GetItemWithError(walk->handlers.ptr(), node_class.ptr());
        if (known != nullptr) return py::reinterpret_borrow<py::object>(known);  // Borrowed
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object name = handler_name(attribute(node_class, interned<"__name__">()));
    PyObject* found = nullptr;
    common::checked(common::lookup_attribute(self.ptr(), name.ptr(), &found));
    py::object handler =
        found != nullptr ? py::reinterpret_steal<py::object>(found)
                         : method_of(walk, &Walk::generic_visit, self, interned<"generic_visit">());
    if (remembered) walk->handlers[node_class] = handler;
    return handler;
}

// ast.NodeVisitor.visit: the visitor's method named for the node's class, else generic_visit.
py::object visit(py::handle self, py::handle node) {
    return call(handler_for(walk_of(self), self, attribute(node, interned<"__class__">())), node);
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
                group.add(parser_class().attr(interned<"create">())(piece.attr("strip")(), line));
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
    visit_generically(self, node);
}

void visit_expr(py::handle self, py::handle node) {
    follow_group_marker(self, node);
    visit_generically(self, node);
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
    if (!is_true(call_method(self, interned<"is_main_guard">(), node))) {
        visit_generically(self, node);
        return;
    }
    common::with_context(call_method(self, interned<"directives">(), main_guard_options(node)),
                         [&] { visit_generically(self, node); });
}

void visit_function_def(py::handle self, py::handle node) {
    py::object visit_node =
        method_of(walk_of(self), &Walk::visit_node, self, interned<"visit_node">());
    PyObject* arguments[] = {node.ptr(), Py_False};
    common::steal(PyObject_Vectorcall(visit_node.ptr(), arguments, 2, nullptr));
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
    {
        WalkScope walk(self, self.attr(interned<"lines">()));
        call(method_of(walk_of(self), &Walk::visit, self, interned<"visit">()), node);
    }
    report_unclosed_groups(self);
}

// The options of `options` of a kind not yet in force are in force between enter and exit;
// an option already in force stays the one in force. Exit never raises: it keeps an error that
// is on its way out.
void withdraw(const py::set& active, const py::list& added) noexcept {
    common::PendingErrorGuard pending;
    for (py::handle option : added)
        if (PySet_Discard(active.ptr(), option.ptr()) < 0) PyErr_Clear();
}

// The context manager that directives(options) gives: the options are in force between enter
// and exit, and enter yields the set in force.
py::object make_option_scope(py::module_& m) {
    return common::ClassBuilder(m, "OptionScope", py::tuple(), "DirectiveVisitor.OptionScope")
        .method(
            "__init__",
            [](py::object self, py::object visitor, py::object options) {
                self.attr(interned<"visitor">()) = visitor;
                self.attr(interned<"options">()) = options;
                self.attr(interned<"added">()) = py::list();
            },
            py::arg("visitor"), py::arg("options"))
        .method("__enter__",
                [](py::object self) {
                    py::set active = self.attr(interned<"visitor">()).attr(interned<"active">());
                    py::list added;
                    for (py::handle option : self.attr(interned<"options">()))
                        if (!active.contains(option)) added.append(option);
                    for (py::handle option : added) active.add(option);
                    self.attr(interned<"added">()) = added;
                    return active;
                })
        .method("__exit__",
                [](py::object self, py::args) {
                    py::set active = self.attr(interned<"visitor">()).attr(interned<"active">());
                    py::list added = self.attr(interned<"added">());
                    withdraw(active, added);
                    self.attr(interned<"added">()) = py::list();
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

// --- Binding ------------------------------------------------------------------------------

// The walk calls visit, its handlers, generic_visit and visit_node once per node: they are the
// class's methods as the interpreter's own method descriptors, called without a bound method
// or pybind11's dispatch per call (which cost about 1.3 us a node, 2 ms on typing.py).

// The parameters after `self`: `node`, and for visit_node `visit_children` (default true).
struct WalkArguments {
    PyObject* node = nullptr;
    bool visit_children = true;
};

[[noreturn]] void argument_error(const char* method, const char* problem) {
    throw py::type_error(std::string(method) + "() " + problem);
}

WalkArguments read_any_walk_arguments(const char* method, bool takes_flag, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
    const Py_ssize_t most = takes_flag ? 2 : 1;
    if (nargs > most) {
        argument_error(method, ("takes at most " + std::to_string(most) + " argument" +
                                (most > 1 ? "s" : "") + " (" + std::to_string(nargs) + " given)")
                                   .c_str());
    }
    PyObject* given[2] = {nargs > 0 ? args[0] : nullptr, nargs > 1 ? args[1] : nullptr};
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t slot = -1;
        if (PyUnicode_Compare(keyword, interned<"node">().ptr()) == 0) {
            slot = 0;
        } else if (takes_flag &&
                   PyUnicode_Compare(keyword, interned<"visit_children">().ptr()) == 0) {
            slot = 1;
        }
        if (slot < 0) {
            argument_error(method, ("got an unexpected keyword argument '" +
                                    py::str(keyword).cast<std::string>() + "'")
                                       .c_str());
        }
        if (given[slot] != nullptr) {
            argument_error(method, ("got multiple values for argument '" +
                                    py::str(keyword).cast<std::string>() + "'")
                                       .c_str());
        }
        given[slot] = args[nargs + k];
    }
    if (given[0] == nullptr) argument_error(method, "missing required argument 'node'");
    WalkArguments read;
    read.node = given[0];
    if (given[1] != nullptr) read.visit_children = common::checked(PyObject_IsTrue(given[1])) != 0;
    return read;
}

// The walk passes the node alone, by position.
inline WalkArguments read_walk_arguments(const char* method, bool takes_flag, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs == 1 && kwnames == nullptr) return {args[0], true};
    return read_any_walk_arguments(method, takes_flag, args, nargs, kwnames);
}

using WalkStep = void (*)(py::handle self, py::handle node);

// A walk method that takes the node alone; `Name` is the method's name, for its errors.
template <common::Literal Name, WalkStep Step>
PyObject* walk_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    common::assert_gil_held();
    return common::at_python_boundary([&] {
        WalkArguments read = read_walk_arguments(Name.value, false, args, nargs, kwnames);
        Step(self, read.node);
        return py::none();
    });
}

PyObject* visit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    common::assert_gil_held();
    return common::at_python_boundary([&] {
        WalkArguments read = read_walk_arguments("visit", false, args, nargs, kwnames);
        return visit(self, read.node);
    });
}

PyObject* visit_node_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    common::assert_gil_held();
    return common::at_python_boundary([&] {
        WalkArguments read = read_walk_arguments("visit_node", true, args, nargs, kwnames);
        visit_node(self, read.node, read.visit_children);
        return py::none();
    });
}

template <typename Function>
PyCFunction as_method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kWalkFlags = METH_FASTCALL | METH_KEYWORDS;

// The docs carry the signatures, so inspect and help show them. For the life of the process.
PyMethodDef walk_method_defs[] = {
    {"visit", as_method(&visit_method), kWalkFlags,
     "visit($self, /, node)\n--\n\nVisits the node: the visitor's method for its class, else "
     "generic_visit."},
    {"generic_visit", as_method(&walk_method<"generic_visit", &generic_visit>), kWalkFlags,
     "generic_visit($self, /, node)\n--\n\nA node without a handler of its own: visit_node."},
    {"visit_node", as_method(&visit_node_method), kWalkFlags,
     "visit_node($self, /, node, visit_children=True)\n--\n\nRecords the options in force at "
     "the node and walks its children."},
    {"visit_FunctionDef", as_method(&walk_method<"visit_FunctionDef", &visit_function_def>),
     kWalkFlags,
     "visit_FunctionDef($self, /, node)\n--\n\nThe function's own options; its body is not "
     "walked."},
    {"visit_Expr", as_method(&walk_method<"visit_Expr", &visit_expr>), kWalkFlags,
     "visit_Expr($self, /, node)\n--\n\nOpens or closes an option group at a marker call."},
    {"visit_Constant", as_method(&walk_method<"visit_Constant", &visit_constant>), kWalkFlags,
     "visit_Constant($self, /, node)\n--\n\ngeneric_visit."},
    {"visit_If", as_method(&walk_method<"visit_If", &visit_if>), kWalkFlags,
     "visit_If($self, /, node)\n--\n\nThe main guard carries no_reload."},
};

void add_walk_methods(const py::object& visitor) {
    auto* type = reinterpret_cast<PyTypeObject*>(visitor.ptr());
    for (PyMethodDef& def : walk_method_defs)
        visitor.attr(def.ml_name) = common::steal(PyDescr_NewMethod(type, &def));
}

py::object make_visitor(py::module_& m, py::object option_scope) {
    py::object builtins = py::module_::import("builtins");
    py::object ast = py::module_::import("ast");
    py::object directive_set = typing("Set")[m.attr("Directive")];
    py::object error_type = common::import_attr(kDirectiveErrorsModule, "DirectiveError");
    py::object visitor =
        common::ClassBuilder(m, "DirectiveVisitor", py::make_tuple(ast.attr("NodeVisitor")))
            .field("lines", typing("List")[builtins.attr("str")])
            .field("node_directives",
                   typing("Dict")[py::make_tuple(ast.attr("AST"), directive_set)],
                   empty_field(node_map_factory()))
            .field("errors", typing("List")[error_type], empty_field(builtins.attr("list")))
            .field("active", directive_set, empty_field(builtins.attr("set")))
            .field("group_stack", typing("Deque")[directive_set],
                   empty_field(common::import_attr("collections", "deque")))
            .attr("OptionScope", option_scope)
            .method("run", &run, py::arg("node"))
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
    add_walk_methods(visitor);
    return visitor;
}

}  // namespace

void add_directive_visitor(py::module_& m) {
    m.attr("DirectiveVisitor") = make_visitor(m, make_option_scope(m));
}

}  // namespace tamberlox::keldro::analysis
