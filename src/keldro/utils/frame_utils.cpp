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
#include "keldro/utils/common.hpp"
#include "keldro/utils/stock_threading.hpp"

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

py::object module_frame(py::handle path) {
    py::str wanted = py::str(path);
    FrameWalk walk(main_thread_frame(), true, true);
    for (py::object frame = walk.next(); !frame.is_none(); frame = walk.next()) {
        py::object code = code_of(frame);
        if (equals(code.attr("co_filename"), wanted) &&
            equals(code.attr("co_name"), py::str("<module>"))) {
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

namespace {

// object.<name>, with the name made once rather than on each read.
py::object attribute_of(py::handle object, PyObject* name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// threading.main_thread().ident, read directly while threading's own function and property
// stand.
py::object main_thread_ident() {
    static PyObject* const main_thread_name = PyUnicode_InternFromString("main_thread");
    py::object function = attribute_of(common::cached_import<"threading">(), main_thread_name);
    PyObject* known = stock_threading::main_thread(function.ptr());  // Borrowed reference
    py::object thread = known != nullptr ? py::reinterpret_borrow<py::object>(known) : function();
    PyObject* ident = stock_threading::thread_ident(thread.ptr());  // Borrowed reference
    return ident != nullptr ? py::reinterpret_borrow<py::object>(ident) : thread.attr("ident");
}

// sys._current_frames as the sys module made it, taken when this module loads; null when what
// sys holds then is not that builtin.
PyObject* stock_current_frames = nullptr;

// Whether `function` is the builtin `name` of the sys module; read once, when this module loads.
bool is_builtin_of_sys(PyObject* function, const char* name) {
    if (!PyCFunction_CheckExact(function)) return false;
    PyObject* owner = PyCFunction_GetSelf(function);  // borrowed
    if (owner == nullptr || !PyModule_CheckExact(owner)) return false;
    py::object owner_name = py::reinterpret_steal<py::object>(PyModule_GetNameObject(owner));
    py::object own_name =
        py::reinterpret_steal<py::object>(PyObject_GetAttrString(function, "__name__"));
    if (!owner_name || !own_name) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CheckExact(owner_name.ptr()) && PyUnicode_CheckExact(own_name.ptr()) &&
           PyUnicode_CompareWithASCIIString(owner_name.ptr(), "sys") == 0 &&
           PyUnicode_CompareWithASCIIString(own_name.ptr(), name) == 0;
}

void take_stock_current_frames() {
    if (stock_current_frames != nullptr) return;
    PyObject* found = PySys_GetObject("_current_frames");  // borrowed
    if (found == nullptr || !is_builtin_of_sys(found, "_current_frames")) return;
    stock_current_frames = Py_NewRef(found);
}

// Whether `ident` names the thread that runs this call.
bool is_calling_thread(py::handle ident) {
    if (!PyLong_CheckExact(ident.ptr())) return false;
    unsigned long value = PyLong_AsUnsignedLong(ident.ptr());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return value == PyThread_get_thread_ident();
}

// The stock table holds, for the calling thread, the frame of its thread state when that is the
// only thread state that can file a frame under its number: one interpreter, and no older
// thread state of this one, since an older one's entry would win.
bool frame_entry_is_own(PyThreadState* thread) {
    PyInterpreterState* interpreter = PyThreadState_GetInterpreter(thread);
    if (PyInterpreterState_Next(PyInterpreterState_Head()) != nullptr) return false;
    PyThreadState* oldest = PyInterpreterState_ThreadHead(interpreter);
    while (oldest != nullptr && PyThreadState_Next(oldest) != nullptr) {
        oldest = PyThreadState_Next(oldest);
    }
    return oldest == thread;
}

// sys._current_frames()[ident] without building the table of every thread, while the function
// is the stock one and the main thread makes the call: its own frame is that entry. The audit
// event is raised as the function raises it. Nothing when only the table can tell.
std::optional<py::object> own_main_frame(py::handle current_frames, py::handle ident) {
    if (current_frames.ptr() != stock_current_frames || !is_calling_thread(ident)) return {};
    PyThreadState* thread = PyThreadState_Get();
    if (!frame_entry_is_own(thread)) return {};
    py::object frame = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyThreadState_GetFrame(thread)));
    if (!frame) return {};
    // A hook returns to this same frame, and whatever it starts is newer than this thread state.
    if (PySys_Audit("sys._current_frames", nullptr) < 0) throw py::error_already_set();
    return frame;
}

}  // namespace

py::object main_thread_frame() {
    py::object ident = main_thread_ident();
    if (ident.is_none() || ident.equal(py::int_(0))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    static PyObject* const current_frames_name = PyUnicode_InternFromString("_current_frames");
    py::object current_frames = attribute_of(common::cached_import<"sys">(), current_frames_name);
    if (std::optional<py::object> own = own_main_frame(current_frames, ident)) return *own;
    // Called and indexed straight through the interpreter: no argument tuple, no accessor.
    py::object frames =
        py::reinterpret_steal<py::object>(PyObject_CallNoArgs(current_frames.ptr()));
    if (!frames) throw py::error_already_set();
    PyObject* frame = PyObject_GetItem(frames.ptr(), ident.ptr());
    if (frame == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(frame);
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
    utils::stock_threading::take_stock();
    utils::take_stock_current_frames();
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
