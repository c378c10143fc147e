// Body blocks: the blocks of statements with an indented body, of function and class
// definitions and of the whole module. Beyond its span, a body block knows where its body
// begins and on which file line each character of its body text lies.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/source_analysis/module_model/model_methods.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"

namespace tamberlox::keldro::analysis::model {

using common::interned;

namespace {

Py_ssize_t line_number(py::handle self, py::handle name) {
    return index_attribute(self, name);
}

py::list body_lines(py::handle self) {
    py::object lines = attribute(self, interned<"lines">());
    Py_ssize_t first = line_number(self, interned<"body_start_line">()) - 1;
    return line_slice(lines, first, line_number(self, interned<"end_line">()));
}

py::str body_text(py::handle self) {
    return trimmed_lines(self.attr(interned<"body_lines">()), 0, PY_SSIZE_T_MAX);
}

void compute_inline_body_from(py::handle self, py::handle start, py::handle body_start) {
    bool same = common::checked(PyObject_RichCompareBool(start.ptr(), body_start.ptr(), Py_EQ));
    store(self, interned<"inline_body">(), same ? Py_True : Py_False);
}

void compute_inline_body(py::handle self) {
    compute_inline_body_from(self, attribute(self, interned<"start_line">()),
                             attribute(self, interned<"body_start_line">()));
}

// The end line the node records, where it records a usable one.
std::optional<py::object> recorded_end_line(py::handle node) {
    auto recorded = attribute_if_present(node, interned<"end_lineno">());
    if (!recorded) return std::nullopt;
    auto end = int_value(*recorded);
    if (!end || *end == 0) return std::nullopt;
    if (PyLong_CheckExact(recorded->ptr())) return recorded;
    return py::int_(*end);
}

// The last line of the block that inspect.getblock finds from the start line.
py::object counted_end_line(py::handle lines, Py_ssize_t start) {
    py::object block = leading_block(lines, start - 1);
    return py::int_(start + static_cast<Py_ssize_t>(py::len(block)) - 1);
}

void compute_end_line_of(py::handle self, py::handle node) {
    if (auto recorded = recorded_end_line(node)) {
        store(self, interned<"end_line">(), *recorded);
        return;
    }
    Py_ssize_t start = line_number(self, interned<"start_line">());
    store(self, interned<"end_line">(),
          counted_end_line(attribute(self, interned<"lines">()), start));
}

void compute_end_line(py::handle self) {
    compute_end_line_of(self, attribute(self, interned<"source_node">()));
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
// that line's own indentation, by spaces or by tabs. Without one the body is on the header line.
Py_ssize_t tokenized_body_row(py::handle lines, Py_ssize_t start, Py_ssize_t end) {
    py::str text = joined_lines(lines, start - 1, end);
    py::object readline = common::cached_import<"io", "StringIO">()(text).attr("readline");
    const py::object& indent = common::cached_import<"tokenize", "INDENT">();
    for (py::handle token : common::cached_import<"tokenize", "generate_tokens">()(readline)) {
        py::object type = token[py::int_(0)];
        if (!type.equal(indent)) continue;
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

Py_ssize_t index_value(py::handle value) {
    Py_ssize_t number = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

void find_body_start_from(py::handle self, py::handle start_line) {
    py::object lines = attribute(self, interned<"lines">());
    Py_ssize_t start = index_value(start_line);
    Py_ssize_t end = line_number(self, interned<"end_line">());
    store(self, interned<"body_start_line">(),
          common::steal(PyLong_FromSsize_t(body_start_of(lines, start, end))));
}

void find_body_start(py::handle self) {
    find_body_start_from(self, attribute(self, interned<"start_line">()));
}

// A line's length in characters, as len() gives it.
Py_ssize_t line_length(PyObject* line) {
    if (PyUnicode_CheckExact(line)) return PyUnicode_GET_LENGTH(line);
    Py_ssize_t length = PyObject_Length(line);
    if (length < 0) throw py::error_already_set();
    return length;
}

// The entry of one line: its span of offsets, starting at `start`, mapped to its file line.
// Gives the end of the span, where the next line's starts.
py::object map_line(PyObject* line_map, py::handle start, PyObject* line, Py_ssize_t& offset,
                    Py_ssize_t number) {
    offset += line_length(line);
    py::object past = common::steal(PyLong_FromSsize_t(offset));
    py::object span = common::steal(PyTuple_Pack(2, start.ptr(), past.ptr()));
    py::object file_line = common::steal(PyLong_FromSsize_t(number));
    common::checked(PyDict_SetItem(line_map, span.ptr(), file_line.ptr()));
    return past;
}

// Each line's span of character offsets in the lines joined, mapped to its file line. The map
// is in place, as a new dict, before the body lines are read through the object's own
// body_lines (the module block's are all its lines).
void build_line_map_from(py::handle self, py::handle body_start_line) {
    py::object line_map = common::steal(PyDict_New());
    store(self, interned<"line_map">(), line_map);
    Py_ssize_t number = index_value(body_start_line);
    py::object lines = attribute(self, interned<"body_lines">());
    py::object start = common::steal(PyLong_FromSsize_t(0));
    Py_ssize_t offset = 0;
    if (PyList_Check(lines.ptr())) {
        // As the list's iterator goes: the length is read again at every step, and each line
        // is held while it is measured, which may run its class's own code.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.ptr()); ++i) {
            py::object line = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lines.ptr(), i));
            start = map_line(line_map.ptr(), start, line.ptr(), offset, number++);
        }
        return;
    }
    for (py::handle line : lines)
        start = map_line(line_map.ptr(), start, line.ptr(), offset, number++);
}

void build_line_map(py::handle self) {
    build_line_map_from(self, attribute(self, interned<"body_start_line">()));
}

// The span through the object's own compute_span (a definition block's finds its first
// decorator), then the steps that only this construction runs, in order. Gives the block's
// node, which the function block's own steps read too.
py::object body_steps(py::handle self) {
    complete_text_block(self);
    py::object node = attribute(self, interned<"source_node">());
    compute_end_line_of(self, node);
    // Each line field is read once after the step that stores it, for every step after it.
    py::object start = attribute(self, interned<"start_line">());
    find_body_start_from(self, start);
    py::object body_start = attribute(self, interned<"body_start_line">());
    build_line_map_from(self, body_start);
    compute_inline_body_from(self, start, body_start);
    return node;
}

void body_construction_steps(py::handle self) {
    body_steps(self);
}

// A line is in the range when the midpoint of its characters is: above the start, up to and
// including the end.
py::list lines_in_range(py::handle self, double start_offset, double end_offset) {
    py::list found;
    py::dict line_map = self.attr(interned<"line_map">());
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
    py::object node = attribute(self, interned<"source_node">());
    py::list decorators = attribute(node, interned<"decorator_list">());
    if (decorators.empty()) {
        compute_source_span(self, node);
        return;
    }
    Py_ssize_t expression_line = index_attribute(decorators[0], interned<"lineno">());
    Py_ssize_t line = decorator_line(attribute(self, interned<"lines">()), expression_line);
    store(self, interned<"start_line">(), common::steal(PyLong_FromSsize_t(line)));
}

py::object decorators(py::handle self) {
    return self.attr(interned<"source_node">()).attr(interned<"decorator_list">());
}

// Each parameter's name, appended in order.
void append_names(py::list& names, py::handle parameters) {
    auto append = [&](py::handle parameter) {
        common::checked(PyList_Append(names.ptr(), attribute(parameter, interned<"arg">()).ptr()));
    };
    if (PyList_Check(parameters.ptr())) {
        // As the list's iterator goes: the length is read again at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parameters.ptr()); ++i) {
            append(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parameters.ptr(), i)));
        }
        return;
    }
    for (py::handle parameter : parameters) append(parameter);
}

// Positional-only parameters are not recorded.
void collect_arguments_of(py::handle self, py::handle node) {
    py::object arguments = attribute(node, interned<"args">());
    py::list found = attribute(self, interned<"arg_names">());
    py::object vararg = attribute(arguments, interned<"vararg">());
    if (!vararg.is_none()) {
        found.append(common::steal(
            PyNumber_Add(interned<"*">().ptr(), attribute(vararg, interned<"arg">()).ptr())));
    }
    append_names(found, attribute(arguments, interned<"args">()));
    py::list keyword_only = attribute(self, interned<"kwonly_names">());
    append_names(keyword_only, attribute(arguments, interned<"kwonlyargs">()));
    py::object kwarg = attribute(arguments, interned<"kwarg">());
    if (!kwarg.is_none())
        store(self, interned<"kwarg_name">(), attribute(kwarg, interned<"arg">()));
}

void collect_arguments(py::handle self) {
    collect_arguments_of(self, attribute(self, interned<"source_node">()));
}

void function_construction_steps(py::handle self) {
    py::object node = body_steps(self);
    collect_arguments_of(self, node);
    store(self, interned<"name">(), attribute(node, interned<"name">()));
}

void module_construction_steps(py::handle self) {
    py::object one = common::steal(PyLong_FromSsize_t(1));
    store(self, interned<"start_line">(), one);
    store(self, interned<"body_start_line">(), one);
    Py_ssize_t count = PyObject_Length(attribute(self, interned<"lines">()).ptr());
    if (count < 0) throw py::error_already_set();
    store(self, interned<"end_line">(), common::steal(PyLong_FromSsize_t(count)));
    build_line_map(self);
}

py::list all_lines(py::handle self) {
    return line_slice(self.attr(interned<"lines">()), 0, PY_SSIZE_T_MAX);
}

py::str whole_text(py::handle self) {
    return joined_lines(self.attr(interned<"lines">()), 0, PY_SSIZE_T_MAX);
}

py::object line_map_type() {
    py::object span = typing_of("Tuple", py::make_tuple(builtin("int"), builtin("int")));
    return typing_of("Dict", py::make_tuple(span, builtin("int")));
}

py::object make_body_block(py::module_& m) {
    return model_dataclass(
        common::ClassBuilder(m, "BodyBlock", py::make_tuple(m.attr("TextBlock")))
            .field("inline_body", builtin("bool"), computed_field(py::bool_(false)))
            .field("line_map", line_map_type(), fresh_field(builtin("dict")))
            .attr("__post_init__",
                  raw_method<"__post_init__", &body_construction_steps>(model_module_name()))
            .method("lines_in_range", &lines_in_range, py::arg("start_offset"),
                    py::arg("end_offset"))
            .method("build_line_map", &build_line_map)
            .attr("body_lines", raw_property<"body_lines", &body_lines>(model_module_name()))
            .property("body_text", &body_text)
            .method("compute_inline_body", &compute_inline_body)
            .method("compute_end_line", &compute_end_line)
            .method("find_body_start", &find_body_start));
}

py::object make_definition_block(py::module_& m) {
    return model_dataclass(
        common::ClassBuilder(m, "DefinitionBlock", py::make_tuple(m.attr("BodyBlock")))
            .attr("node", field_property("source_node"))
            .property("decorators", &decorators)
            .attr("compute_span",
                  raw_method<"compute_span", &compute_definition_span>(model_module_name())));
}

py::object make_function_block(py::module_& m) {
    py::object names = typing_of("List", builtin("str"));
    py::object block = model_dataclass(
        common::ClassBuilder(m, "FunctionBlock", py::make_tuple(m.attr("DefinitionBlock")))
            .field("arg_names", names, fresh_field(builtin("list")))
            .field("kwonly_names", names, fresh_field(builtin("list")))
            .field("kwarg_name", typing_of("Optional", builtin("str")), computed_field(py::none()))
            .field("name", builtin("str"), unset_field())
            .attr("__post_init__",
                  raw_method<"__post_init__", &function_construction_steps>(model_module_name()))
            .attr("node", field_property("source_node"))
            .method("collect_arguments", &collect_arguments));
    read_empty_fields_lazily(block, {"arg_names", "kwonly_names"});
    return block;
}

py::object make_class_block(py::module_& m) {
    return model_dataclass(
        common::ClassBuilder(m, "ClassBlock", py::make_tuple(m.attr("DefinitionBlock")))
            .attr("node", field_property("source_node")));
}

// The module's node has no position: the block is the whole file. Declaring the two line
// fields again keeps their places in the field order.
py::object make_module_block(py::module_& m) {
    return model_dataclass(
        common::ClassBuilder(m, "ModuleBlock", py::make_tuple(m.attr("BodyBlock")))
            .field("end_line", builtin("int"), unset_field())
            .field("body_start_line", builtin("int"), computed_field(py::none()))
            .attr("node", field_property("source_node"))
            .property("text_lines", &all_lines)
            .attr("text", raw_property<"text", &whole_text>(model_module_name()))
            .attr("body_lines", raw_property<"body_lines", &all_lines>(model_module_name()))
            .property("body_text", &whole_text)
            .attr("__post_init__",
                  raw_method<"__post_init__", &module_construction_steps>(model_module_name())),
        true);
}

}  // namespace

void bind_body_blocks(py::module_& m) {
    m.attr("BodyBlock") = make_body_block(m);
    m.attr("DefinitionBlock") = make_definition_block(m);
    m.attr("FunctionBlock") = make_function_block(m);
    m.attr("ClassBlock") = make_class_block(m);
    m.attr("ModuleBlock") = make_module_block(m);
}

}  // namespace tamberlox::keldro::analysis::model
