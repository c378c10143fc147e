// Texts added in order; see text_sum.hpp.
#include "keldro/analysis/text_sum.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace tamberlox::keldro::analysis {

namespace {

py::object owned_text(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

bool all_exact_texts(std::span<const py::handle> parts) {
    return std::all_of(parts.begin(), parts.end(),
                       [](py::handle part) { return PyUnicode_CheckExact(part.ptr()); });
}

// Most descriptions have a handful of parts: those are joined without a heap array.
constexpr std::size_t kPartsOnStack = 16;

py::object joined(std::span<const py::handle> parts) {
    static PyObject* const empty = PyUnicode_FromStringAndSize("", 0);  // kept for the process
    if (empty == nullptr) throw py::error_already_set();
    std::array<PyObject*, kPartsOnStack> on_stack{};
    std::vector<PyObject*> on_heap;
    PyObject** items = on_stack.data();
    if (parts.size() > kPartsOnStack) {
        on_heap.resize(parts.size());
        items = on_heap.data();
    }
    for (std::size_t i = 0; i < parts.size(); ++i) items[i] = parts[i].ptr();
    return owned_text(_PyUnicode_JoinArray(empty, items, static_cast<Py_ssize_t>(parts.size())));
}

py::object added_one_by_one(std::span<const py::handle> parts) {
    py::object sum = py::reinterpret_borrow<py::object>(parts.front());
    for (py::handle part : parts.subspan(1)) {
        sum = owned_text(PyNumber_Add(sum.ptr(), part.ptr()));
    }
    return sum;
}

}  // namespace

py::object text_sum(std::span<const py::handle> parts) {
    if (parts.empty()) return py::str("");
    if (all_exact_texts(parts)) return joined(parts);
    return added_one_by_one(parts);
}

}  // namespace tamberlox::keldro::analysis
