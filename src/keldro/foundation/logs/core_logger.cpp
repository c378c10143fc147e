// CoreLogger: the one logging.Logger that carries every record of the system. It is made
// directly, outside the logging library's registry, and never propagates to the root logger.
// Its findCaller names the code that called the facade, not the logging front end or the
// logging library.
#include <frameobject.h>
#include <pybind11/gil_safe_call_once.h>
#include "common/cached_import.hpp"

#include "common/pyclass.hpp"
#include "keldro/foundation/logs/known_methods.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

py::handle normcase() {
    return common::cached_import<"os.path", "normcase">();
}

// The POSIX normcase gives a text path back as it is, so a file name needs no call.
bool normcase_keeps_text() {
    static const bool keeps =
        normcase().ptr() == common::cached_import<"posixpath", "normcase">().ptr();
    return keeps;
}

py::object normcased(py::handle file) {
    if (normcase_keeps_text() && PyUnicode_Check(file.ptr())) {
        return py::reinterpret_borrow<py::object>(file);
    }
    return normcase()(file);
}

py::object frame_back(py::handle frame) {
    PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    return back ? py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(back)) : py::none();
}

py::object code_field(py::handle frame, PyObject* PyCodeObject::*field) {
    PyCodeObject* code = PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()));
    py::object value = py::reinterpret_borrow<py::object>(code->*field);
    Py_DECREF(code);
    return value;
}

py::object code_file(py::handle frame) {
    return code_field(frame, &PyCodeObject::co_filename);
}

bool same_text(py::handle left, py::handle right) {
    int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The frames of the logging front end are native and never appear on the Python stack, so the
// walk starts at the innermost Python frame: the caller of the facade, or the logging library
// when a record comes in through the standard Logger methods.
py::object innermost_frame() {
    PyFrameObject* frame = PyEval_GetFrame();  // Borrowed reference
    return frame ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(frame))
                 : py::none();
}

py::object skip_frames_of_file(py::object frame, py::handle file) {
    py::object start = frame;
    while (!frame.is_none() && !file.is_none() && same_text(code_file(frame), file)) {
        frame = frame_back(frame);
    }
    return frame.is_none() ? start : frame;
}

py::object stack_text(py::handle frame) {
    py::object buffer = py::module_::import("io").attr("StringIO")();
    py::module_::import("traceback").attr("print_stack")(frame, py::arg("file") = buffer);
    py::object text = buffer.attr("getvalue")().attr("removesuffix")("\n");
    return py::str("Stack (most recent call last):\n") + text;
}

// (file, line, function, stack), as the tuple of findCaller.
py::tuple caller_of(const py::object& file, int line, const py::object& function,
                    const py::object& stack) {
    PyObject* number = PyLong_FromLong(line);
    if (number == nullptr) throw py::error_already_set();
    PyObject* made = PyTuple_Pack(4, file.ptr(), number, function.ptr(), stack.ptr());
    Py_DECREF(number);
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(made);
}

py::tuple find_caller(py::handle logs_module, bool stack_info) {
    const RecordNames& names = record_names();
    py::object own_file = py::getattr(logs_module, names.file, py::none());
    py::object frame = skip_frames_of_file(innermost_frame(), own_file);
    py::object library_file = attribute(logging_module(), names.srcfile);
    while (!frame.is_none()) {
        py::object file = code_file(frame);
        if (same_text(normcased(file), library_file)) {
            frame = frame_back(frame);
            continue;
        }
        int line = PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame.ptr()));
        py::object stack = stack_info ? stack_text(frame) : py::none();
        return caller_of(file, line, code_field(frame, &PyCodeObject::co_name), stack);
    }
    return py::make_tuple("(unknown file)", 0, "(unknown function)", py::none());
}

PyObject* logs_module_object = nullptr;  // set while `logs` loads, kept for the process

}  // namespace

py::tuple record_caller() {
    return find_caller(logs_module_object, false);
}

py::object make_core_logger(py::module_& m) {
    py::object logs_module = m;
    logs_module_object = logs_module.inc_ref().ptr();
    take_library_methods();
    py::object logger_class =
        common::ClassBuilder(m, "CoreLogger", py::make_tuple(logging_module().attr("Logger")))
            .method(
                "__init__",
                [](py::object self, py::object name, py::object level) {
                    logging_module().attr("Logger").attr("__init__")(self, name, level);
                    self.attr("propagate") = false;
                },
                py::arg("self"), py::arg("name") = "tamberlox", py::arg("level") = 0)
            .method(
                "findCaller",
                [logs_module](py::object, py::object stack_info, py::args, py::kwargs) {
                    return find_caller(logs_module, py::bool_(stack_info));
                },
                py::arg("self"), py::arg("stack_info") = false)
            .build();
    known_methods().find_caller = take_own_method(logger_class, "findCaller");
    return logger_class;
}

}  // namespace tamberlox::keldro::logs
