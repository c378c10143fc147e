// CoreLogger: the one logging.Logger that carries every record of the system. It is made
// directly, outside the logging library's registry, and never propagates to the root logger.
// Its findCaller names the code that called the facade, not the logging front end or the
// logging library.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

py::object code_file(py::handle frame) {
    return frame.attr(common::interned<"f_code">()).attr(common::interned<"co_filename">());
}

py::object frame_back(py::handle frame) {
    return frame.attr(common::interned<"f_back">());
}

// The frames of the logging front end are native and never appear on the Python stack, so the
// walk starts at the innermost Python frame: the caller of the facade, or the logging library
// when a record comes in through the standard Logger methods.
py::object innermost_frame() {
    PyFrameObject* frame = PyEval_GetFrame();  // Borrowed reference
    return frame != nullptr ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(frame))
                            : py::none();
}

py::object skip_frames_of_file(py::object frame, py::handle file) {
    py::object start = frame;
    while (!frame.is_none() && !file.is_none() && code_file(frame).equal(file)) {
        frame = frame_back(frame);
    }
    return frame.is_none() ? start : frame;
}

py::object stack_text(py::handle frame) {
    py::object buffer = common::cached_import<"io", "StringIO">()();
    common::cached_import<"traceback", "print_stack">()(frame, py::arg("file") = buffer);
    py::object text = buffer.attr("getvalue")().attr("removesuffix")("\n");
    return py::str("Stack (most recent call last):\n") + text;
}

py::tuple find_caller(py::handle logs_module, bool stack_info) {
    using common::interned;
    py::object own_file = py::getattr(logs_module, interned<"__file__">(), py::none());
    py::object frame = skip_frames_of_file(innermost_frame(), own_file);
    py::object library_file = logging_module().attr(interned<"_srcfile">());
    py::object os_path = common::cached_import<"os">().attr(interned<"path">());
    while (!frame.is_none()) {
        py::object file = code_file(frame);
        if (os_path.attr(interned<"normcase">())(file).equal(library_file)) {
            frame = frame_back(frame);
            continue;
        }
        py::object stack = stack_info ? stack_text(frame) : py::none();
        return py::make_tuple(file, frame.attr(interned<"f_lineno">()),
                              frame.attr(interned<"f_code">()).attr(interned<"co_name">()), stack);
    }
    return py::make_tuple("(unknown file)", 0, "(unknown function)", py::none());
}

}  // namespace

py::object make_core_logger(py::module_& m) {
    py::object logs_module = m;
    return common::ClassBuilder(m, "CoreLogger", py::make_tuple(logging_module().attr("Logger")))
        .method(
            "__init__",
            [](py::object self, py::object name, py::object level) {
                logging_module().attr("Logger").attr("__init__")(self, name, level);
                self.attr("propagate") = false;
            },
            py::arg("self"), py::arg("name") = "tamberlox", py::arg("level") = 0)
        .method(
            "setLevel",
            [](py::object self, py::object level) {
                logging_module().attr("Logger").attr("setLevel")(self, level);
                // The library forgets the answers of isEnabledFor only for the loggers of its
                // registry; this one forgets its own, or a level asked before the change would
                // keep its old answer and drop or keep records against the new level.
                self.attr("_cache").attr("clear")();
            },
            py::arg("self"), py::arg("level"))
        .method(
            "findCaller",
            [logs_module](py::object, py::object stack_info, py::args, py::kwargs) {
                return find_caller(logs_module, py::bool_(stack_info));
            },
            py::arg("self"), py::arg("stack_info") = false)
        .build();
}

}  // namespace tamberlox::keldro::logs
