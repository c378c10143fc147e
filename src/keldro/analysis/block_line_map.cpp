// Filling line maps. Every block of a file maps its lines again, and class bodies hold method
// bodies, so the same offsets and line numbers come up over and over: the integers below a
// bound are made once and shared, as the interpreter shares its small integers.
#include "keldro/analysis/block_line_map.hpp"

#include <vector>

namespace tamberlox::keldro::analysis::model {

namespace {

constexpr Py_ssize_t kSharedBound = 1 << 16;

py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Leaked on purpose: the integers live as long as the interpreter.
std::vector<PyObject*>& shared_integers() {
    static auto* held = new std::vector<PyObject*>();
    return *held;
}

py::object integer(Py_ssize_t value) {
    if (value < 0 || value >= kSharedBound) return checked(PyLong_FromSsize_t(value));
    std::vector<PyObject*>& shared = shared_integers();
    if (shared.empty()) shared.resize(kSharedBound, nullptr);
    PyObject*& slot = shared[static_cast<size_t>(value)];
    if (slot == nullptr) slot = checked(PyLong_FromSsize_t(value)).release().ptr();
    return py::reinterpret_borrow<py::object>(slot);
}

Py_ssize_t length_of(PyObject* line) {
    if (PyUnicode_CheckExact(line)) return PyUnicode_GET_LENGTH(line);
    Py_ssize_t length = PyObject_Length(line);
    if (length < 0) throw py::error_already_set();
    return length;
}

}  // namespace

void fill_line_map(const py::dict& line_map, const py::list& lines, Py_ssize_t first) {
    py::object position = integer(0);
    Py_ssize_t offset = 0;
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(lines.ptr()); ++index) {
        offset += length_of(PyList_GET_ITEM(lines.ptr(), index));
        py::object past = integer(offset);
        py::object span = checked(PyTuple_Pack(2, position.ptr(), past.ptr()));
        py::object number = integer(first + index);
        if (PyDict_SetItem(line_map.ptr(), span.ptr(), number.ptr()) < 0)
            throw py::error_already_set();
        position = std::move(past);
    }
}

}  // namespace tamberlox::keldro::analysis::model
