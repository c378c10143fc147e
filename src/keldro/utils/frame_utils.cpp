// The module frame_utils: stateless helpers over the interpreter's frames and threads.
#include "keldro/utils/frame_utils.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"
#include "keldro/utils/common/common.hpp"

namespace tamberlox::keldro {

namespace utils {

namespace {

constexpr const char* kDebuggerBridgeModule = "tamberlox.keldro.debugger.debugger_bridge";
constexpr const char* kSanitizerModule = "tamberlox.keldro.telemetry.sanitizer";

py::object code_of(py::handle frame) {
    return frame.attr(common::interned<"f_code">());
}

py::object back_of(py::handle frame) {
    return frame.attr(common::interned<"f_back">());
}

py::object code_file(py::handle frame) {
    return code_of(frame).attr(common::interned<"co_filename">());
}
py::object code_name(py::handle frame) {
    return code_of(frame).attr(common::interned<"co_name">());
}

bool equals(py::handle left, py::handle right) {
    return common::checked(PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_EQ)) == 1;
}

std::string text_of(const py::object& value) {
    return py::str(value).cast<std::string>();
}

bool has_component(std::string_view path, std::string_view wanted) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(start, slash - start) == wanted) return true;
        start = slash + 1;
    }
    return false;
}

// The bridge is looked up, never imported: a process without it has no bridge frames.
bool is_debugger_bridge_file(const py::object& file) {
    py::object bridge =
        common::cached_import<"sys">().attr("modules").attr("get")(kDebuggerBridgeModule);
    if (bridge.is_none()) return false;
    py::object bridge_file = py::getattr(bridge, "__file__", py::none());
    return !bridge_file.is_none() && bridge_file.equal(file);
}

std::string sanitized_name(const py::object& name) {
    try {
        py::object sanitizer = py::module_::import(kSanitizerModule).attr("sanitizer");
        return text_of(sanitizer.attr("name")(name));
    } catch (py::error_already_set&) {
        // Without the anonymiser no name of the developer's code may leave the process.
        return "<sanitize_fail>";
    }
}

bool walk_holds(py::object top, py::handle frame) {
    FrameWalk walk(std::move(top), false, true);
    for (py::object walked = walk.next(); !walked.is_none(); walked = walk.next()) {
        if (walked.is(frame)) return true;
    }
    return false;
}

py::object thread_with_ident(py::handle ident) {
    py::list all = py::module_::import("threading").attr("enumerate")();
    for (py::handle thread : all) {
        if (equals(thread.attr("ident"), ident)) return py::reinterpret_borrow<py::object>(thread);
    }
    // The stack holds the frame but the threading module does not know the thread.
    throw py::index_error("list index out of range");
}

py::object thread_of_frame(py::handle frame) {
    py::dict frames = py::module_::import("sys").attr("_current_frames")();
    for (auto [ident, top] : frames) {
        if (walk_holds(py::reinterpret_borrow<py::object>(top), frame)) {
            return thread_with_ident(ident);
        }
    }
    throw std::runtime_error("Could not retrieve thread from frame \"" +
                             sanitized_name(code_name(frame)) + "\"");
}

// The walk's first frame of the module body is the first frame of the module body that the walk
// would not skip, so the skip tests, which cost far more than the match, run only on a frame
// that matches.
py::object module_frame(py::handle path) {
    using common::interned;
    py::str wanted = py::str(path);
    for (py::object frame = main_thread_frame(); !frame.is_none(); frame = back_of(frame)) {
        py::object code = code_of(frame);
        if (equals(code.attr(interned<"co_filename">()), wanted) &&
            equals(code.attr(interned<"co_name">()), interned<"<module>">()) &&
            !FrameWalk::skips(frame, true, true)) {
            return frame;
        }
    }
    return py::none();
}

py::dict caller_scope(std::string_view function_name) {
    PyFrameObject* current = PyEval_GetFrame();  // borrowed: the frame that made the call
    if (current == nullptr) throw std::runtime_error("No calling frame");
    return frame_scope(reinterpret_cast<PyObject*>(current), function_name);
}

}  // namespace

bool is_own_frame(py::handle frame) {
    return is_own_path(code_file(frame));
}

bool is_debugger_frame(py::handle frame) {
    py::object file = code_file(frame);
    std::string path = text_of(file);
    return has_component(path, "pydev") || has_component(path, "pydevd") ||
           is_debugger_bridge_file(file);
}

bool is_debugger_wait_frame(py::handle frame) {
    py::object code = code_of(frame);
    return text_of(code.attr("co_filename")).find("pydevd.py") != std::string::npos &&
           text_of(code.attr("co_name")).find("do_wait_suspend") != std::string::npos;
}

bool is_importlib_frame(py::handle frame) {
    py::object code = code_of(frame);
    return equals(code.attr("co_name"), py::str("_call_with_frames_removed")) ||
           equals(code.attr("co_filename"), py::str("<frozen importlib._bootstrap_external>"));
}

FrameWalk::FrameWalk(py::object frame, bool skip_debugger, bool skip_own)
    : pending_(std::move(frame)), skip_debugger_(skip_debugger), skip_own_(skip_own) {}

bool FrameWalk::skips(py::handle frame, bool skip_debugger, bool skip_own) {
    if (skip_debugger && is_debugger_frame(frame)) return true;
    return skip_own && is_own_frame(frame);
}

bool FrameWalk::skipped(py::handle frame) const {
    return skips(frame, skip_debugger_, skip_own_);
}

py::object FrameWalk::next() {
    while (!pending_.is_none()) {
        py::object frame = pending_;
        bool skip = skipped(frame);
        pending_ = back_of(frame);
        if (!skip) return frame;
    }
    return py::none();
}

py::object main_thread_frame() {
    py::object ident =
        common::cached_import<"threading">().attr(common::interned<"main_thread">())().attr(
            common::interned<"ident">());
    if (ident.is_none() || ident.equal(py::int_(0))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    return common::cached_import<"sys">().attr(common::interned<"_current_frames">())()[ident];
}

py::dict frame_scope(py::handle frame, std::string_view function_name) {
    py::dict scope = py::dict(frame.attr("f_globals")).attr("copy")();
    FrameWalk walk(py::reinterpret_borrow<py::object>(frame), false, true);
    for (py::object walked = walk.next(); !walked.is_none(); walked = walk.next()) {
        scope.attr("update")(walked.attr("f_locals"));
        if (text_of(code_name(walked)) == function_name) return scope;
    }
    py::dict own = py::dict(frame.attr("f_globals")).attr("copy")();
    own.attr("update")(frame.attr("f_locals"));
    return own;
}

void locals_to_fast(py::handle frame) {
    if (!PyFrame_Check(frame.ptr())) throw py::type_error("locals_to_fast expects a frame");
    PyFrame_LocalsToFast(reinterpret_cast<PyFrameObject*>(frame.ptr()), 1);
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
}

}  // namespace utils

namespace {

void bind_walk(py::module_& m) {
    py::class_<utils::FrameWalk>(m, "FrameWalk")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](utils::FrameWalk& self) {
            py::object frame = self.next();
            if (frame.is_none()) throw py::stop_iteration();
            return frame;
        });
    m.def(
        "first_user_frame",
        [](py::object frame, bool skip_debugger, bool skip_own) {
            return utils::FrameWalk(std::move(frame), skip_debugger, skip_own);
        },
        py::arg("frame"), py::arg("skip_debugger") = false, py::arg("skip_own") = true);
}

}  // namespace

void init_utils_frame_utils(py::module_& m) {
    m.attr("__all__") =
        py::make_tuple("first_user_frame", "main_thread_frame", "is_debugger_wait_frame",
                       "is_debugger_frame", "locals_to_fast");
    bind_walk(m);
    m.def("main_thread_frame", &utils::main_thread_frame);
    m.def("module_frame", &utils::module_frame, py::arg("path"));
    m.def("is_own_frame", &utils::is_own_frame, py::arg("frame"));
    m.def("is_debugger_frame", &utils::is_debugger_frame, py::arg("frame"));
    m.def("is_debugger_wait_frame", &utils::is_debugger_wait_frame, py::arg("frame"));
    m.def("is_importlib_frame", &utils::is_importlib_frame, py::arg("frame"));
    m.def(
        "frame_scope",
        [](py::object frame, const std::string& function_name) {
            return utils::frame_scope(frame, function_name);
        },
        py::arg("frame"), py::arg("function_name"));
    m.def(
        "caller_scope",
        [](const std::string& function_name) { return utils::caller_scope(function_name); },
        py::arg("function_name"));
    m.def("thread_of_frame", &utils::thread_of_frame, py::arg("frame"));
    m.def("locals_to_fast", &utils::locals_to_fast, py::arg("frame"));
}

}  // namespace tamberlox::keldro
