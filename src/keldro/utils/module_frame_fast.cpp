// The module frame search by direct reads of frames: the skip test, which costs most, runs only
// on frames that already run the wanted file's module body.
#include "keldro/utils/module_frame_fast.hpp"

#include "common/cpy310.hpp"

namespace tamberlox::keldro::utils {

namespace {

// The file name can reach the skip test's text conversions without failing there.
bool is_plain_text(PyObject* text) {
    if (!PyUnicode_CheckExact(text)) return false;
    if (PyUnicode_AsUTF8AndSize(text, nullptr) != nullptr) return true;
    PyErr_Clear();
    return false;
}

}  // namespace

std::optional<py::object> native_module_frame(py::handle top, py::handle wanted,
                                              const std::function<bool(py::handle)>& skipped) {
    if (!PyUnicode_CheckExact(wanted.ptr())) return {};
    py::object frame = py::reinterpret_borrow<py::object>(top);
    while (!frame.is_none()) {
        if (!PyFrame_Check(frame.ptr())) return {};
        auto* raw = reinterpret_cast<PyFrameObject*>(frame.ptr());
        PyCodeObject* code = raw->f_code;
        if (!is_plain_text(code->co_filename) || !PyUnicode_CheckExact(code->co_name)) return {};
        bool runs_module = PyUnicode_Compare(code->co_filename, wanted.ptr()) == 0 &&
                           PyUnicode_CompareWithASCIIString(code->co_name, "<module>") == 0;
        if (runs_module && !skipped(frame)) return frame;
        PyObject* back = reinterpret_cast<PyObject*>(raw->f_back);
        frame = back == nullptr ? py::none() : py::reinterpret_borrow<py::object>(back);
    }
    return py::none();
}

}  // namespace tamberlox::keldro::utils
