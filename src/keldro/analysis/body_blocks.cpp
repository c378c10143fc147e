// Body blocks: the blocks of statements with an indented body, of function and class
// definitions and of the whole module. Beyond its span, a body block knows where its body
// begins and on which file line each character of its body text lies.
#include <pybind11/gil_safe_call_once.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/kept_class_tag.hpp"
#include "common/plain_store.hpp"
#include "common/pyclass.hpp"
#include "keldro/analysis/block_line_map.hpp"
#include "keldro/analysis/block_node_reads.hpp"
#include "keldro/analysis/block_steps.hpp"
#include "keldro/analysis/module_model.hpp"
#include "keldro/analysis/native_dataclass_init.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

struct Tokenizer {
    py::object generate_tokens;
    py::object string_io;
    py::object indent;
};

const Tokenizer& tokenizer() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Tokenizer> storage;
    return storage
        .call_once_and_store_result([] {
            return Tokenizer{common::import_attr("tokenize", "generate_tokens"),
                             common::import_attr("io", "StringIO"),
                             common::import_attr("tokenize", "INDENT")};
        })
        .get_stored();
}

struct BodyNames {
    PyObject* source_node = block_name("source_node");
    PyObject* lines = block_name("lines");
    PyObject* start_line = block_name("start_line");
    PyObject* end_line = block_name("end_line");
    PyObject* body_start_line = block_name("body_start_line");
    PyObject* line_map = block_name("line_map");
    PyObject* inline_body = block_name("inline_body");
    PyObject* end_lineno = block_name("end_lineno");
    PyObject* decorator_list = block_name("decorator_list");
    PyObject* lineno = block_name("lineno");
    PyObject* name = block_name("name");
};

const BodyNames& names() {
    static const BodyNames* held = new BodyNames();
    return *held;
}

struct BodySteps {
    BlockStep<BlockMethod> compute_end_line{"compute_end_line"};
    BlockStep<BlockMethod> find_body_start{"find_body_start"};
    BlockStep<BlockMethod> build_line_map{"build_line_map"};
    BlockStep<BlockMethod> compute_inline_body{"compute_inline_body"};
    BlockStep<BlockMethod> collect_arguments{"collect_arguments"};
    BlockStep<BlockProperty> body_lines{"body_lines"};
};

// Leaked on purpose: the steps hold the classes' methods for the interpreter's life.
BodySteps& steps() {
    static BodySteps* held = new BodySteps();
    return *held;
}

Py_ssize_t line_number(py::handle self, PyObject* name) {
    return block_line(self, name);
}

py::object stored_node(py::object self) {
    return self.attr("source_node");
}

// Defined with the steps below.
bool builds_as_stock(py::handle self, PyTypeObject* stock_class);
py::object stock_body_steps(py::handle self);

// Each stock class's tag when it was last found to hold every step as built here: while it
// stands, the class lookups answer the same, and only the instance's own attributes are left to
// look at.
struct StockClasses {
    PyTypeObject* function = nullptr;
    PyTypeObject* cls = nullptr;
    PyTypeObject* module = nullptr;
    common::KeptClassTag checked_function;
    common::KeptClassTag checked_cls;

    common::KeptClassTag& checked(PyTypeObject* type) {
        return type == function ? checked_function : checked_cls;
    }
};

// Filled when the classes are built; they live as long as the module.
StockClasses& stock_classes() {
    static StockClasses held;
    return held;
}

void body_construction_steps(py::handle self) {
    if (builds_as_stock(self, stock_classes().cls)) {
        stock_body_steps(self);
        return;
    }
    BodySteps& body = steps();
    complete_text_block(self);
    run_step(body.compute_end_line, self);
    run_step(body.find_body_start, self);
    run_step(body.build_line_map, self);
    run_step(body.compute_inline_body, self);
}

py::list body_lines(py::handle self) {
    const BodyNames& n = names();
    return line_slice(block_field(self, n.lines), line_number(self, n.body_start_line) - 1,
                      line_number(self, n.end_line));
}

py::str body_text(py::object self) {
    py::list lines = read_step(steps().body_lines, self);
    return trimmed_lines(lines, 0, PY_SSIZE_T_MAX);
}

void compute_inline_body(py::handle self) {
    const BodyNames& n = names();
    bool same = block_field(self, n.start_line).equal(block_field(self, n.body_start_line));
    set_block_field(self, n.inline_body, py::bool_(same));
}

// The end line the node records, where it records a usable one.
std::optional<py::object> recorded_end_line(py::handle node) {
    auto recorded = node_field_if_present(node, names().end_lineno);
    if (!recorded) return std::nullopt;
    auto end = int_value(*recorded);
    if (!end || *end == 0) return std::nullopt;
    // The node's own number where it is a plain int: the same value, nothing to make.
    return PyLong_CheckExact(recorded->ptr()) ? *recorded : py::int_(*end);
}

// The last line of the block that inspect.getblock finds from the start line.
py::object counted_end_line(py::handle lines, Py_ssize_t start) {
    py::object block = leading_block(lines, start - 1);
    return py::int_(start + static_cast<Py_ssize_t>(py::len(block)) - 1);
}

void compute_end_line(py::handle self) {
    const BodyNames& n = names();
    if (auto recorded = recorded_end_line(block_field(self, n.source_node))) {
        set_block_field(self, n.end_line, *recorded);
        return;
    }
    Py_ssize_t start = line_number(self, n.start_line);
    set_block_field(self, n.end_line, counted_end_line(block_field(self, n.lines), start));
}

// Blank and comment lines between the header and the first statement belong to the body.
Py_ssize_t include_lines_above(py::handle lines, Py_ssize_t body_start) {
    while (body_start > 1) {
        py::object above = lines[py::int_(body_start - 2)];
        if (!is_blank_or_comment(above)) break;
        --body_start;
    }
    return body_start;
}

// What the tokenizer would report for a block, read from its lines without running it.
enum class Scan { body_at_row, no_indent, unsure };

struct ScanResult {
    Scan outcome = Scan::unsure;
    Py_ssize_t row = 0;
};

// One line as the tokenizer's readline would hand it over: ASCII controls other than tabs and
// the final "\n" (or "\r\n") would change how it splits or indents, so such lines are left to it.
std::optional<std::string_view> plain_line(py::handle line) {
    if (!PyUnicode_Check(line.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::string_view text(data, static_cast<size_t>(size));
    if (text.empty() || text.back() != '\n') return std::nullopt;
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
    }
    return text;
}

// The tokenizer's indentation column: tabs advance to the next multiple of 8.
std::pair<size_t, Py_ssize_t> indentation(std::string_view text) {
    size_t position = 0;
    Py_ssize_t column = 0;
    for (; position < text.size(); ++position) {
        if (text[position] == ' ') {
            ++column;
        } else if (text[position] == '\t') {
            column = (column / 8 + 1) * 8;
        } else {
            break;
        }
    }
    return {position, column};
}

// Skips a string that opens at `position` and closes on the same line; none when it does not.
std::optional<size_t> past_string(std::string_view text, size_t position) {
    char quote = text[position];
    bool triple = text.substr(position, 3) == std::string(3, quote);
    size_t i = position + (triple ? 3 : 1);
    while (i < text.size()) {
        char c = text[i];
        if (c == '\\') {
            i += 2;
        } else if (c == quote && (!triple || text.substr(i, 3) == std::string(3, quote))) {
            return i + (triple ? 3 : 1);
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

struct LogicalState {
    Py_ssize_t brackets = 0;
    bool continued = false;
};

// Follows brackets, strings, comments and backslash continuations through the rest of a line;
// false for anything the tokenizer would treat in a way this reading does not follow.
bool scan_tokens(std::string_view text, size_t position, LogicalState& state) {
    state.continued = false;
    while (position < text.size()) {
        char c = text[position];
        if (c == '#') return true;
        if (c == '\'' || c == '"') {
            auto past = past_string(text, position);
            if (!past) return false;
            position = *past;
            continue;
        }
        if (c == '\\') {
            if (position + 1 != text.size()) return false;
            state.continued = true;
            return true;
        }
        if (c == '(' || c == '[' || c == '{') ++state.brackets;
        if (c == ')' || c == ']' || c == '}') {
            if (--state.brackets < 0) return false;
        }
        ++position;
    }
    return true;
}

// Reads the block's lines as the tokenizer would, up to the first INDENT after the first line.
ScanResult scan_for_body(py::handle lines, Py_ssize_t start, Py_ssize_t end) {
    if (start < 1) return {};
    LogicalState state;
    std::optional<Py_ssize_t> first_column;
    for (Py_ssize_t row = 1; start + row - 1 <= end; ++row) {
        py::object line =
            py::reinterpret_steal<py::object>(PySequence_GetItem(lines.ptr(), start + row - 2));
        if (!line) {
            PyErr_Clear();
            return {};
        }
        auto text = plain_line(line);
        if (!text) return {};
        size_t position = 0;
        if (state.brackets == 0 && !state.continued) {
            auto [at, column] = indentation(*text);
            position = at;
            bool blank_or_comment = at == text->size() || (*text)[at] == '#';
            if (!blank_or_comment) {
                if (!first_column) {
                    // The first real line's own indentation is an INDENT too; it is not the body.
                    if (row != 1 && column > 0) return {Scan::body_at_row, row};
                    first_column = column;
                } else if (column > *first_column) {
                    return {Scan::body_at_row, row};
                } else if (column < *first_column) {
                    return {};
                }
            }
        }
        if (!scan_tokens(*text, position, state)) return {};
    }
    if (state.brackets != 0 || state.continued) return {};
    return {Scan::no_indent, 0};
}

// The first INDENT after the block's first line opens the body. An INDENT on the first line is
// that line's own indentation, by spaces or by tabs. Without one the body stands on the header.
Py_ssize_t tokenized_body_row(py::handle lines, Py_ssize_t start, Py_ssize_t end) {
    py::str text = joined_lines(lines, start - 1, end);
    const Tokenizer& tokens = tokenizer();
    py::object readline = tokens.string_io(text).attr("readline");
    for (py::handle token : tokens.generate_tokens(readline)) {
        py::object type = token[py::int_(0)];
        if (!type.equal(tokens.indent)) continue;
        Py_ssize_t row = token[py::int_(2)][py::int_(0)].cast<Py_ssize_t>();
        if (row == 1) continue;
        return row;
    }
    return 0;
}

Py_ssize_t body_start_of(py::handle lines, Py_ssize_t start, Py_ssize_t end) {
    ScanResult scan = scan_for_body(lines, start, end);
    Py_ssize_t row = 0;
    if (scan.outcome == Scan::body_at_row) {
        row = scan.row;
    } else if (scan.outcome == Scan::unsure) {
        row = tokenized_body_row(lines, start, end);
    }
    return row == 0 ? start : include_lines_above(lines, start + row - 1);
}

void find_body_start(py::handle self) {
    const BodyNames& n = names();
    py::object lines = block_field(self, n.lines);
    Py_ssize_t start = line_number(self, n.start_line);
    Py_ssize_t end = line_number(self, n.end_line);
    set_block_field(self, n.body_start_line, py::int_(body_start_of(lines, start, end)));
}

py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::list all_lines(py::handle self);
py::object all_lines_object(py::handle self);

// The body lines that `direct` gives; a module block's are all of its lines, read in place
// where they are a list already, since the map only reads them.
py::list whole_file_lines(BlockProperty direct, py::handle self) {
    if (direct == &all_lines_object) {
        py::object lines = block_field(self, names().lines);
        if (PyList_CheckExact(lines.ptr())) return py::reinterpret_steal<py::list>(lines.release());
    }
    return direct(self);
}

// The map is in place before the body lines are read, as a fresh dict. The built body lines
// read no map, so there the map is made after them, sized for them.
void build_line_map(py::handle self) {
    const BodyNames& n = names();
    BodySteps& body = steps();
    if (BlockProperty direct = body.body_lines.direct(self)) {
        Py_ssize_t first = line_number(self, n.body_start_line);
        py::list lines = whole_file_lines(direct, self);
        py::dict line_map = sized_line_map(PyList_GET_SIZE(lines.ptr()));
        set_block_field(self, n.line_map, line_map);
        fill_line_map(line_map, lines, first);
        return;
    }
    py::dict line_map;
    set_block_field(self, n.line_map, line_map);
    Py_ssize_t first = line_number(self, n.body_start_line);
    py::object lines = read_step(body.body_lines, self);
    if (!PyList_Check(lines.ptr())) lines = checked(PySequence_List(lines.ptr()));
    fill_line_map(line_map, py::reinterpret_borrow<py::list>(lines), first);
}

// A line is in the range when the midpoint of its characters is: above the start, up to and
// including the end.
py::list lines_in_range(py::object self, double start_offset, double end_offset) {
    py::list found;
    py::dict line_map = self.attr("line_map");
    for (auto [span, line] : line_map) {
        auto first = span[py::int_(0)].cast<long long>();
        auto past = span[py::int_(1)].cast<long long>();
        double middle = std::floor(static_cast<double>(past + first) / 2.0);
        if (start_offset < middle && middle <= end_offset) found.append(line);
    }
    return found;
}

// The line of the first decorator's `@`. The tree gives the line of the decorator's expression,
// which lies below the `@` when the expression is continued onto a later line (`@(` then
// `dec)`, or a backslash): a span from there would begin inside the decorator.
Py_ssize_t decorator_line(py::handle lines, Py_ssize_t expression_line) {
    if (!PyList_Check(lines.ptr())) return expression_line;
    for (Py_ssize_t line = expression_line; line >= 1; --line) {
        if (line > PyList_GET_SIZE(lines.ptr())) return expression_line;
        PyObject* text = PyList_GET_ITEM(lines.ptr(), line - 1);
        if (!PyUnicode_Check(text)) return expression_line;
        Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        Py_ssize_t at = 0;
        while (at < length && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text, at))) ++at;
        if (at < length && PyUnicode_READ_CHAR(text, at) == '@') return line;
    }
    return expression_line;
}

void compute_definition_span(py::handle self) {
    const BodyNames& n = names();
    py::list decorators = node_field(block_field(self, n.source_node), n.decorator_list);
    if (decorators.empty()) {
        compute_source_span(self);
        return;
    }
    set_block_field(
        self, n.start_line,
        py::int_(decorator_line(block_field(self, n.lines),
                                node_field(decorators[0], n.lineno).cast<Py_ssize_t>())));
}

py::object decorators(py::object self) {
    return self.attr("source_node").attr("decorator_list");
}

// Appends item.arg for each item of `items` to `found`. A list is walked as its iterator walks
// it, by index against its current size, without the iterator.
void append_arg_names(py::list& found, const py::object& items, PyObject* arg) {
    if (!PyList_CheckExact(items.ptr())) {
        for (py::handle item : items) found.append(node_field(item, arg));
        return;
    }
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(items.ptr()); ++index) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), index));
        py::object name = node_field(item, arg);
        if (PyList_Append(found.ptr(), name.ptr()) < 0) throw py::error_already_set();
    }
}

// Positional-only parameters are not recorded.
void collect_arguments_of(py::handle self, py::handle node) {
    static PyObject* const args = block_name("args");
    static PyObject* const arg_names = block_name("arg_names");
    static PyObject* const vararg_name = block_name("vararg");
    static PyObject* const arg = block_name("arg");
    static PyObject* const kwonly_names = block_name("kwonly_names");
    static PyObject* const kwonlyargs = block_name("kwonlyargs");
    static PyObject* const kwarg_name = block_name("kwarg");
    static PyObject* const kwarg_field = block_name("kwarg_name");
    py::object arguments = node_field(node, args);
    py::list found = block_field(self, arg_names);
    py::object vararg = node_field(arguments, vararg_name);
    if (!vararg.is_none()) found.append(py::str("*") + node_field(vararg, arg));
    append_arg_names(found, node_field(arguments, args), arg);
    py::list keyword_only = block_field(self, kwonly_names);
    append_arg_names(keyword_only, node_field(arguments, kwonlyargs), arg);
    py::object kwarg = node_field(arguments, kwarg_name);
    if (!kwarg.is_none()) set_block_field(self, kwarg_field, node_field(kwarg, arg));
}

void collect_arguments(py::handle self) {
    collect_arguments_of(self, block_field(self, names().source_node));
}

void function_construction_steps(py::handle self) {
    const BodyNames& n = names();
    if (builds_as_stock(self, stock_classes().function)) {
        py::object node = stock_body_steps(self);
        collect_arguments_of(self, node);
        set_block_field(self, n.name, node_field(node, n.name));
        return;
    }
    body_construction_steps(self);
    run_step(steps().collect_arguments, self);
    set_block_field(self, n.name, node_field(block_field(self, n.source_node), n.name));
}

// Defined with the stock construction below.
bool module_maps_as_stock(py::handle self, py::handle lines);

void module_construction_steps(py::handle self) {
    const BodyNames& n = names();
    py::int_ one(1);
    set_block_field(self, n.start_line, one);
    set_block_field(self, n.body_start_line, one);
    py::object lines = block_field(self, n.lines);
    set_block_field(self, n.end_line, py::int_(py::len(lines)));
    if (!module_maps_as_stock(self, lines)) {
        run_step(steps().build_line_map, self);
        return;
    }
    // build_line_map as it runs here: the body's first line is the 1 just stored, and its lines
    // are the file's list itself.
    py::list file_lines = py::reinterpret_borrow<py::list>(lines);
    py::dict line_map = sized_line_map(PyList_GET_SIZE(file_lines.ptr()));
    set_block_field(self, n.line_map, line_map);
    fill_line_map(line_map, file_lines, 1);
}

py::list all_lines(py::handle self) {
    return line_slice(block_field(self, names().lines), 0, PY_SSIZE_T_MAX);
}

py::str whole_text(py::object self) {
    return joined_lines(self.attr("lines"), 0, PY_SSIZE_T_MAX);
}

py::object line_map_type() {
    py::object span = typing_of("Tuple", py::make_tuple(builtin("int"), builtin("int")));
    return typing_of("Dict", py::make_tuple(span, builtin("int")));
}

py::object make_body_block(py::module_& m) {
    return common::ClassBuilder(m, "BodyBlock", py::make_tuple(m.attr("TextBlock")))
        .field("inline_body", builtin("bool"), computed_field(py::bool_(false)))
        .field("line_map", line_map_type(), fresh_field(builtin("dict")))
        .attr("__post_init__", raw_post_init<body_construction_steps>())
        .method("lines_in_range", &lines_in_range, py::arg("start_offset"), py::arg("end_offset"))
        .method("build_line_map", &build_line_map)
        .property("body_lines", &body_lines)
        .property("body_text", &body_text)
        .method("compute_inline_body", &compute_inline_body)
        .method("compute_end_line", &compute_end_line)
        .method("find_body_start", &find_body_start)
        .build_dataclass(model_options(false));
}

py::object make_definition_block(py::module_& m) {
    return common::ClassBuilder(m, "DefinitionBlock", py::make_tuple(m.attr("BodyBlock")))
        .property("node", &stored_node)
        .property("decorators", &decorators)
        .method("compute_span", &compute_definition_span)
        .build_dataclass(model_options(false));
}

py::object make_function_block(py::module_& m) {
    py::object names = typing_of("List", builtin("str"));
    return common::ClassBuilder(m, "FunctionBlock", py::make_tuple(m.attr("DefinitionBlock")))
        .field("arg_names", names, fresh_field(builtin("list")))
        .field("kwonly_names", names, fresh_field(builtin("list")))
        .field("kwarg_name", typing_of("Optional", builtin("str")), computed_field(py::none()))
        .field("name", builtin("str"), unset_field())
        .attr("__post_init__", raw_post_init<function_construction_steps>())
        .property("node", &stored_node)
        .method("collect_arguments", &collect_arguments)
        .build_dataclass(model_options(false));
}

py::object make_class_block(py::module_& m) {
    return common::ClassBuilder(m, "ClassBlock", py::make_tuple(m.attr("DefinitionBlock")))
        .property("node", &stored_node)
        .build_dataclass(model_options(false));
}

// The module's node has no position: the block is the whole file. Declaring the two line
// fields again keeps their places in the field order.
py::object make_module_block(py::module_& m) {
    return common::ClassBuilder(m, "ModuleBlock", py::make_tuple(m.attr("BodyBlock")))
        .field("end_line", builtin("int"), unset_field())
        .field("body_start_line", builtin("int"), computed_field(py::none()))
        .property("node", &stored_node)
        .property("text_lines", &all_lines)
        .property("text", &whole_text)
        .property("body_lines", &all_lines)
        .property("body_text", &whole_text)
        .attr("__post_init__", raw_post_init<module_construction_steps>())
        .build_dataclass(model_options(true));
}

py::object as_object(py::list value) {
    return value;
}

py::object all_lines_object(py::handle self) {
    return as_object(all_lines(self));
}

py::object body_lines_object(py::handle self) {
    return as_object(body_lines(self));
}

// --- The stock construction ----------------------------------------------------------------
// A function or class block of the very classes built here, whose every step is the one built
// here, is built in one pass: its node and lines are read once, and what a step would read back
// from the block is the value the step before it stored. The fields are stored in the order, and
// with the values, that the steps one by one store them.

bool steps_are_stock(py::handle self, PyTypeObject* stock_class) {
    const BodySteps& body = steps();
    if (compute_span_step().direct(self) != &compute_definition_span ||
        body.compute_end_line.direct(self) != &compute_end_line ||
        body.find_body_start.direct(self) != &find_body_start ||
        body.build_line_map.direct(self) != &build_line_map ||
        body.compute_inline_body.direct(self) != &compute_inline_body ||
        body.body_lines.direct(self) != &body_lines_object) {
        return false;
    }
    return stock_class != stock_classes().function ||
           body.collect_arguments.direct(self) == &collect_arguments;
}

// steps_are_stock for a class whose entries are known to be the stock ones.
bool steps_kept_on(py::handle self, PyTypeObject* stock_class) {
    const BodySteps& body = steps();
    if (!compute_span_step().kept_on(self, &compute_definition_span) ||
        !body.compute_end_line.kept_on(self, &compute_end_line) ||
        !body.find_body_start.kept_on(self, &find_body_start) ||
        !body.build_line_map.kept_on(self, &build_line_map) ||
        !body.compute_inline_body.kept_on(self, &compute_inline_body) ||
        !body.body_lines.kept_on(self, &body_lines_object)) {
        return false;
    }
    return stock_class != stock_classes().function ||
           body.collect_arguments.kept_on(self, &collect_arguments);
}

bool builds_as_stock(py::handle self, PyTypeObject* stock_class) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type != stock_class || type->tp_setattro != PyObject_GenericSetAttr) return false;
    common::KeptClassTag& checked = stock_classes().checked(type);
    if (checked.stands_for(type)) return steps_kept_on(self, stock_class);
    if (!steps_are_stock(self, stock_class)) return false;
    checked.keep(type);
    return true;
}

// The module block's tag when its class was last found to build its map as built here, its line
// fields read back as stored.
common::KeptClassTag& checked_module() {
    static common::KeptClassTag held;
    return held;
}

bool module_steps_are_stock(py::handle self) {
    const BodyNames& n = names();
    PyTypeObject* type = Py_TYPE(self.ptr());
    return steps().build_line_map.direct(self) == &build_line_map &&
           steps().body_lines.direct(self) == &all_lines_object &&
           common::no_data_descriptor(type, n.end_line) &&
           common::no_data_descriptor(type, n.body_start_line) &&
           common::no_data_descriptor(type, n.lines);
}

// Whether self.build_line_map() would run build_line_map as built here, for a block of this very
// class whose line fields are plain, with `lines` an exact list: what the step would read back is
// then the 1 and the list just stored and read, and the map is made from the list in place.
bool module_maps_as_stock(py::handle self, py::handle lines) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type != stock_classes().module || !PyList_CheckExact(lines.ptr()) ||
        type->tp_getattro != PyObject_GenericGetAttr ||
        type->tp_setattro != PyObject_GenericSetAttr) {
        return false;
    }
    common::KeptClassTag& checked = checked_module();
    if (checked.stands_for(type)) return steps().build_line_map.kept_on(self, &build_line_map);
    if (!module_steps_are_stock(self)) return false;
    checked.keep(type);
    return true;
}

// start == body_start, `body_start` an exact int made from `first`.
bool same_line(const py::object& start, Py_ssize_t start_value, Py_ssize_t first,
               const py::int_& body_start) {
    if (PyLong_CheckExact(start.ptr())) return start_value == first;
    return start.equal(body_start);
}

// self.line_map, the map of lines[first - 1:end]. Where those lines are plain texts it is filled
// from the file's list in place, which runs no Python code; otherwise from a copy of them, the
// map stored before it is filled.
void store_body_line_map(py::handle self, py::handle lines, Py_ssize_t first, Py_ssize_t end) {
    PyObject* line_map_name = names().line_map;
    if (auto range = plain_line_range(lines, first - 1, end)) {
        py::dict line_map = sized_line_map(range->size());
        fill_line_map(line_map, lines, *range, first);
        set_block_field(self, line_map_name, line_map);
        return;
    }
    py::list body = line_slice(lines, first - 1, end);
    py::dict line_map = sized_line_map(PyList_GET_SIZE(body.ptr()));
    set_block_field(self, line_map_name, line_map);
    fill_line_map(line_map, body, first);
}

// compute_span, compute_end_line, find_body_start, build_line_map and compute_inline_body; the
// block's node.
py::object stock_body_steps(py::handle self) {
    const BodyNames& n = names();
    py::object node = block_field(self, n.source_node);
    py::object lines = block_field(self, n.lines);
    py::list decorators = node_field(node, n.decorator_list);
    py::object start;
    std::optional<py::object> recorded;
    if (decorators.empty()) {
        start = node_field(node, n.lineno);
        set_block_field(self, n.start_line, start);
        // The span's end line is the recorded one where node_last_line reads that: it is then
        // stored once, with its final value.
        if (last_line_is_recorded(node)) recorded = recorded_end_line(node);
        if (!recorded) {
            set_block_field(self, n.end_line, node_last_line(node));
            recorded = recorded_end_line(node);
        }
    } else {
        Py_ssize_t expression_line = node_field(decorators[0], n.lineno).cast<Py_ssize_t>();
        start = py::int_(decorator_line(lines, expression_line));
        set_block_field(self, n.start_line, start);
        recorded = recorded_end_line(node);
    }
    py::object end = recorded ? *recorded : counted_end_line(lines, line_value(start));
    set_block_field(self, n.end_line, end);
    Py_ssize_t start_value = line_value(start);
    Py_ssize_t end_value = line_value(end);

    Py_ssize_t first = body_start_of(lines, start_value, end_value);
    py::int_ body_start(first);
    set_block_field(self, n.body_start_line, body_start);

    store_body_line_map(self, lines, first, end_value);
    set_block_field(self, n.inline_body,
                    py::bool_(same_line(start, start_value, first, body_start)));
    return node;
}

void remember_steps(py::module_& m) {
    BodySteps& body = steps();
    py::object body_block = m.attr("BodyBlock");
    body.compute_end_line.remember(body_block, &compute_end_line);
    body.find_body_start.remember(body_block, &find_body_start);
    body.build_line_map.remember(body_block, &build_line_map);
    body.compute_inline_body.remember(body_block, &compute_inline_body);
    body.body_lines.remember(body_block, &body_lines_object);
    body.body_lines.remember(m.attr("ModuleBlock"), &all_lines_object);
    body.collect_arguments.remember(m.attr("FunctionBlock"), &collect_arguments);
    compute_span_step().remember(m.attr("DefinitionBlock"), &compute_definition_span);
    StockClasses& stock = stock_classes();
    stock.function = reinterpret_cast<PyTypeObject*>(m.attr("FunctionBlock").ptr());
    stock.cls = reinterpret_cast<PyTypeObject*>(m.attr("ClassBlock").ptr());
    stock.module = reinterpret_cast<PyTypeObject*>(m.attr("ModuleBlock").ptr());
}

}  // namespace

void bind_body_blocks(py::module_& m) {
    m.attr("BodyBlock") = make_body_block(m);
    m.attr("DefinitionBlock") = make_definition_block(m);
    m.attr("FunctionBlock") = make_function_block(m);
    m.attr("ClassBlock") = make_class_block(m);
    m.attr("ModuleBlock") = make_module_block(m);
    remember_steps(m);
    install_native_init(m.attr("ModuleBlock"));
}

}  // namespace tamberlox::keldro::analysis::model
