// The standard-error proxy of the module common: while the system does work that makes other
// code print (compiler warnings, the debugger's reports), text written on behalf of the system
// is dropped and everything else goes on to the interpreter's own standard error stream.
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/utils/common/common.hpp"

namespace tamberlox::keldro::utils {

namespace {

// Entries by thread identity, guarded by the GIL; held for the life of the process, since a
// scope may end after interpreter shutdown began.
std::unordered_map<unsigned long, int>& system_code_depths() {
    static auto* depths = new std::unordered_map<unsigned long, int>();
    return *depths;
}

py::object real_stderr() {
    return py::module_::import("sys").attr("__stderr__");
}

// A frame of the system's own files counts unless it runs a patched namespace: those are the
// system's replacements of other modules' functions, called by the developer's program.
bool is_system_frame(py::handle frame) {
    py::object code = frame.attr(common::interned<"f_code">());
    if (!is_in_product_dir(code.attr(common::interned<"co_filename">()))) return false;
    return !is_patched_frame(frame);
}

// Text written with no Python frame at all (the interpreter on its own) has no system code
// below it, so it goes through.
bool written_for_the_system() {
    if (SystemCodeScope::is_active_on_this_thread()) return true;
    PyFrameObject* current = PyEval_GetFrame();  // borrowed; null without a Python frame
    py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(current));
    while (frame && !frame.is_none()) {
        if (is_system_frame(frame)) return true;
        frame = frame.attr(common::interned<"f_back">());
    }
    return false;
}

py::object none_result(py::object) {
    return py::none();
}

py::object make_stderr_proxy_class(py::module_& m) {
    using Self = py::object;
    py::tuple bases = py::make_tuple(py::module_::import("typing").attr("TextIO"));
    common::ClassBuilder builder(m, "StderrProxy", bases);
    builder
        .method(
            "write",
            [](Self, py::object text) -> py::object {
                if (written_for_the_system()) return py::int_(0);
                return real_stderr().attr("write")(text);
            },
            py::arg("text"))
        // Lines go through the same filter as write, so a traceback printed line by line is
        // passed on or dropped as a whole.
        .method(
            "writelines",
            [](Self, py::iterable lines) {
                if (written_for_the_system()) return;
                py::object stream = real_stderr();
                for (py::handle line : lines) stream.attr("write")(line);
            },
            py::arg("lines"))
        // The program's own text passes through: flushing it must reach the real stream.
        .method("flush", [](Self) { real_stderr().attr("flush")(); })
        .property("buffer", [](Self) { return real_stderr().attr("buffer"); })
        .property("encoding", [](Self) { return real_stderr().attr("encoding"); })
        .property("line_buffering",
                  [](Self) { return py::bool_(real_stderr().attr("line_buffering")); })
        .property("newlines", [](Self) { return real_stderr().attr("newlines"); })
        .property("errors", none_result)
        .property("mode", [](Self) { return py::str(""); })
        .property("name", [](Self) { return py::str("std"); })
        .property("closed", [](Self) { return false; })
        // Code that writes to the descriptor directly (faulthandler, subprocess) must reach
        // standard error, not standard input.
        .method("fileno", [](Self) { return real_stderr().attr("fileno")(); })
        .method("isatty", [](Self) { return false; })
        .method("writable", [](Self) { return true; })
        .method("close", none_result)
        .method(
            "read", [](Self, py::object) { return py::none(); }, py::arg("n") = -1)
        .method("readable", none_result)
        .method(
            "readline", [](Self, py::object) { return py::none(); }, py::arg("limit") = -1)
        .method(
            "readlines", [](Self, py::object) { return py::none(); }, py::arg("hint") = -1)
        .method(
            "seek", [](Self, py::object, py::object) { return py::none(); }, py::arg("offset"),
            py::arg("whence") = 0)
        .method("seekable", none_result)
        .method("tell", none_result)
        .method(
            "truncate", [](Self, py::object) { return py::none(); }, py::arg("size") = py::none())
        .method("__enter__", none_result)
        .method("__exit__", [](Self, py::args) { return py::none(); })
        .method("__iter__", none_result)
        .method("__next__", none_result);
    return builder.build();
}

py::object install_stderr_proxy_context(py::object proxy_class) {
    // The block itself is the system's work on the entering thread, whose code leaves no
    // Python frame behind: count the thread for the block.
    auto scope = std::make_shared<std::optional<SystemCodeScope>>();
    return attribute_swap_context(
        py::module_::import("sys"), py::str("stderr"), [proxy_class] { return proxy_class(); },
        [scope] { scope->emplace(); }, [scope] { scope->reset(); });
}

}  // namespace

SystemCodeScope::SystemCodeScope() : thread_(PyThread_get_thread_ident()) {
    ++system_code_depths()[thread_];
}

SystemCodeScope::~SystemCodeScope() {
    auto& depths = system_code_depths();
    auto entry = depths.find(thread_);
    if (entry != depths.end() && --entry->second <= 0) depths.erase(entry);
}

bool SystemCodeScope::is_active_on_this_thread() {
    const auto& depths = system_code_depths();
    return !depths.empty() && depths.contains(PyThread_get_thread_ident());
}

void bind_stderr_proxy(py::module_& m) {
    py::object proxy_class = make_stderr_proxy_class(m);
    m.attr("StderrProxy") = proxy_class;
    m.def("install_stderr_proxy",
          [proxy_class] { return install_stderr_proxy_context(proxy_class); });
    m.def("restore_stderr", [] {
        py::module_ sys = py::module_::import("sys");
        return attribute_swap_context(sys, py::str("stderr"),
                                      [sys] { return sys.attr("__stderr__"); });
    });
}

}  // namespace tamberlox::keldro::utils
