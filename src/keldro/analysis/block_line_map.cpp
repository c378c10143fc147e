// Filling line maps. A file's lines are mapped again for every block that holds them, right
// after the tree was parsed: the integers are made fresh rather than shared, since a shared
// integer far from the last ones used costs a trip to memory, and a fresh one comes from the
// allocator's warm pool. The map is sized once for all of its lines.
#include "keldro/analysis/block_line_map.hpp"

#include <algorithm>

#include "common/pyref.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

void check(bool done) {
    if (!done) throw py::error_already_set();
}

Py_ssize_t length_of(PyObject* line) {
    if (PyUnicode_CheckExact(line)) return PyUnicode_GET_LENGTH(line);
    // Held while measured: measuring runs Python code, which may drop it from the list.
    common::OwnedRef held = common::OwnedRef::borrow(line);
    Py_ssize_t length = PyObject_Length(held.get());
    check(length >= 0);
    return length;
}

// The lines from `begin` up to `past` or the end of the list, whichever comes first; the end is
// read again after each line, since measuring a line that is no exact text runs Python code.
void fill_from(const py::dict& line_map, PyObject* lines, Py_ssize_t begin, Py_ssize_t past,
               Py_ssize_t first) {
    common::OwnedRef position(PyLong_FromSsize_t(0));
    check(static_cast<bool>(position));
    Py_ssize_t offset = 0;
    for (Py_ssize_t index = begin; index < std::min(past, PyList_GET_SIZE(lines)); ++index) {
        offset += length_of(PyList_GET_ITEM(lines, index));
        common::OwnedRef after(PyLong_FromSsize_t(offset));
        check(static_cast<bool>(after));
        common::OwnedRef span(PyTuple_New(2));
        check(static_cast<bool>(span));
        PyTuple_SET_ITEM(span.get(), 0, position.release());
        PyTuple_SET_ITEM(span.get(), 1, Py_NewRef(after.get()));
        common::OwnedRef number(PyLong_FromSsize_t(first + index - begin));
        check(static_cast<bool>(number));
        check(PyDict_SetItem(line_map.ptr(), span.get(), number.get()) == 0);
        position = std::move(after);
    }
}

}  // namespace

py::dict sized_line_map(Py_ssize_t line_count) {
    PyObject* map = _PyDict_NewPresized(line_count);
    if (map == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(map);
}

void fill_line_map(const py::dict& line_map, const py::list& lines, Py_ssize_t first) {
    fill_from(line_map, lines.ptr(), 0, PY_SSIZE_T_MAX, first);
}

std::optional<LineRange> plain_line_range(py::handle lines, Py_ssize_t begin, Py_ssize_t past) {
    if (!PyList_CheckExact(lines.ptr()) || begin < 0 || past < 0) return std::nullopt;
    // The bounds PyList_GetSlice would take.
    Py_ssize_t size = PyList_GET_SIZE(lines.ptr());
    LineRange range{std::min(begin, size), std::min(past, size)};
    range.past = std::max(range.past, range.begin);
    for (Py_ssize_t index = range.begin; index < range.past; ++index) {
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(lines.ptr(), index))) return std::nullopt;
    }
    return range;
}

void fill_line_map(const py::dict& line_map, py::handle lines, LineRange range, Py_ssize_t first) {
    fill_from(line_map, lines.ptr(), range.begin, range.past, first);
}

}  // namespace tamberlox::keldro::analysis::model
