// Line correction between two versions of a body: where a line at which code is running in the
// old text lands in the new text. The two body texts are compared character by character; the
// old block tells which of its lines a stretch of characters covers.
#include <pybind11/gil_safe_call_once.h>

#include <string_view>

#include "common/cached_import.hpp"
#include "fast/modules/source_processor/source_processor.hpp"

namespace tamberlox::fast::source_processor {

namespace {

struct Opcode {
    std::string_view tag;
    Py_ssize_t old_start;
    Py_ssize_t old_end;
    Py_ssize_t new_start;
    Py_ssize_t new_end;
};

[[noreturn]] void type_error(const std::string& what) {
    throw py::type_error(what);
}

Py_ssize_t whole_number(py::handle value, const char* what) {
    if (!PyLong_Check(value.ptr())) type_error(std::string(what) + " must be int");
    Py_ssize_t number = PyLong_AsSsize_t(value.ptr());
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

py::str body_text(py::handle block) {
    py::object text = block.attr("body_text");
    if (!PyUnicode_Check(text.ptr())) type_error("body_text must be str");
    return py::reinterpret_borrow<py::str>(text);
}

py::str stripped(const py::str& text) {
    return text.attr("rstrip")();
}

Py_ssize_t count_line_ends(const py::str& text, Py_ssize_t start, Py_ssize_t end) {
    static const char kNewline[] = "\n";
    py::str newline(kNewline);
    Py_ssize_t count = PyUnicode_Count(text.ptr(), newline.ptr(), start, end);
    if (count < 0) throw py::error_already_set();
    return count;
}

// Where the given number of leading lines ends. Lines end at "\n" only, as the line ends that
// the correction counts do.
Py_ssize_t position_after_lines(const py::str& text, Py_ssize_t lines) {
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    Py_ssize_t position = 0;
    for (Py_ssize_t line = 0; line < lines; ++line) {
        Py_ssize_t found = PyUnicode_FindChar(text.ptr(), '\n', position, length, 1);
        if (found == -2) throw py::error_already_set();
        if (found == -1) return length;
        position = found + 1;
    }
    return position;
}

Opcode read_opcode(py::handle item) {
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 5) {
        type_error("an opcode must be a tuple of a str and four ints");
    }
    py::handle tag = PyTuple_GET_ITEM(item.ptr(), 0);
    if (!PyUnicode_Check(tag.ptr())) type_error("an opcode's tag must be str");
    const char* tag_text = PyUnicode_AsUTF8(tag.ptr());
    if (tag_text == nullptr) throw py::error_already_set();
    auto position = [&](Py_ssize_t index) {
        return whole_number(PyTuple_GET_ITEM(item.ptr(), index), "an opcode's position");
    };
    return Opcode{tag_text, position(1), position(2), position(3), position(4)};
}

// Line ends are junk, so no match is anchored on a bare newline.
const py::object& newline_is_junk() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            return py::object(py::cpp_function(
                [](py::handle element) {
                    return PyUnicode_Check(element.ptr()) &&
                           PyUnicode_CompareWithASCIIString(element.ptr(), "\n") == 0;
                },
                py::arg("element")));
        })
        .get_stored();
}

py::list opcodes_of(const py::str& old_text, const py::str& new_text) {
    py::object matcher = common::cached_import<"difflib", "SequenceMatcher">()(
        py::arg("isjunk") = newline_is_junk(), py::arg("a") = old_text, py::arg("b") = new_text);
    py::object opcodes = matcher.attr("get_opcodes")();
    if (!PyList_Check(opcodes.ptr())) type_error("opcodes must be a list");
    return py::reinterpret_borrow<py::list>(opcodes);
}

py::list covered_lines(py::handle old_block, const Opcode& opcode) {
    py::object lines = old_block.attr("lines_in_range")(opcode.old_start, opcode.old_end);
    if (!PyList_Check(lines.ptr())) type_error("lines_in_range must return a list");
    return py::reinterpret_borrow<py::list>(lines);
}

bool contains(const py::list& lines, const py::object& line) {
    int found = PySequence_Contains(lines.ptr(), line.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// Lines of the covered list that come after `line`.
Py_ssize_t lines_after(const py::list& lines, const py::object& line) {
    Py_ssize_t index = PySequence_Index(lines.ptr(), line.ptr());
    if (index < 0) throw py::error_already_set();
    return static_cast<Py_ssize_t>(lines.size()) - index - 1;
}

struct Versions {
    py::str old_stripped;
    py::str new_stripped;
    Py_ssize_t line_position;
};

// A deleted line lands where the deletion is. Newlines never anchor a match, so the line end
// before a deleted stretch of whole lines often goes with the stretch; the point of deletion
// then is the start of the next line, which holds the first line that followed the stretch.
Py_ssize_t deletion_offset(const Opcode& opcode, const Versions& texts) {
    bool takes_line_end_before =
        count_line_ends(texts.old_stripped, opcode.old_start, opcode.old_start + 1) == 1;
    return takes_line_end_before ? 1 : 0;
}

// How far into the opcode that holds `line` the line lies, in lines of the new text.
Py_ssize_t offset_within(const Opcode& opcode, const Versions& texts, const py::list& covered,
                         const py::object& line) {
    if (opcode.tag == "equal") {
        return count_line_ends(texts.old_stripped, opcode.old_start, texts.line_position);
    }
    if (opcode.tag == "replace") {
        return count_line_ends(texts.new_stripped, opcode.new_start, opcode.new_end) -
               lines_after(covered, line);
    }
    if (opcode.tag == "delete") return deletion_offset(opcode, texts);
    return 0;  // "insert" covers no old line
}

bool advances(const Opcode& opcode) {
    return opcode.tag == "insert" || opcode.tag == "replace" || opcode.tag == "equal";
}

py::int_ correct_line(py::object old_block, py::object new_block, py::object line) {
    py::str old_text = body_text(old_block);
    py::str new_text = body_text(new_block);
    Py_ssize_t old_start = whole_number(old_block.attr("body_start_line"), "body_start_line");
    Py_ssize_t new_start = whole_number(new_block.attr("body_start_line"), "body_start_line");
    Py_ssize_t target = whole_number(line, "line");

    py::list opcodes = opcodes_of(old_text, new_text);
    Versions texts{stripped(old_text), stripped(new_text), 0};
    Py_ssize_t lines_before = target > old_start ? target - old_start : 0;
    texts.line_position = position_after_lines(texts.old_stripped, lines_before);

    Py_ssize_t result = old_start;
    for (py::handle item : opcodes) {
        Opcode opcode = read_opcode(item);
        py::list covered = covered_lines(old_block, opcode);
        if (contains(covered, line)) {
            result += offset_within(opcode, texts, covered, line);
            break;
        }
        if (advances(opcode)) {
            result += count_line_ends(texts.new_stripped, opcode.new_start, opcode.new_end);
        }
    }
    // A deletion at the end of the body has no line after it: it lands on the last line.
    Py_ssize_t last = old_start + count_line_ends(texts.new_stripped, 0, PY_SSIZE_T_MAX);
    if (result > last) result = last;
    return py::int_(result + new_start - old_start);
}

}  // namespace

void bind_line_correction(py::module_& m) {
    m.def("correct_line", &correct_line, py::arg("old"), py::arg("new"), py::arg("line"),
          "The line of the new version of a body that corresponds to `line` of the old one.");
}

}  // namespace tamberlox::fast::source_processor
