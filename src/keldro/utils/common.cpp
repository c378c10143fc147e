// The module common: console output, process exit, sleeping, block guards and the own-path
// test of the system.
#include "keldro/utils/common.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "keldro/modules.hpp"
#include "keldro/utils/ansi_color.hpp"

namespace tamberlox::keldro {

namespace utils {

namespace {

constexpr const char* kModuleName = "tamberlox.keldro.utils.common";
constexpr const char* kLogsModule = "tamberlox.keldro.foundation.logs";

const py::object& time_sleep() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return py::module_::import("time").attr("sleep"); })
        .get_stored();
}

const py::object& path_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return py::module_::import("pathlib").attr("Path"); })
        .get_stored();
}

py::module_ sys_module() {
    return py::module_::import("sys");
}

// A module that is already loaded, or none: used where importing it here would be wrong
// (during exit, or where the modules depend on each other).
py::object loaded_module(const char* name) {
    PyObject* found = PyDict_GetItemString(sys_module().attr("modules").ptr(), name);
    return found == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(found);
}

// The unit self-tests capture error lines through a replaced sys.stderr; every other run
// writes to the stream that the interpreter opened, whatever the program put in its place.
py::object error_stream() {
    py::object options =
        py::module_::import("tamberlox.keldro.foundation.dev_options").attr("get_dev_options")();
    py::object kind = options.attr("test_kind");
    if (!kind.is_none() && kind.equal(py::str("unit"))) return sys_module().attr("stderr");
    return sys_module().attr("__stderr__");
}

// Logging may not be set up yet (an exit during start-up): then the line is skipped.
void log_exit(int code) {
    py::object logs = loaded_module(kLogsModule);
    if (logs.is_none() || !py::hasattr(logs, "log_manager")) return;
    py::object logger = logs.attr("log_manager").attr("get_logger")(kModuleName);
    logger.attr("info")("Exiting with code " + std::to_string(code));
}

void call_quietly(const py::object& target, const char* method) {
    try {
        if (!target.is_none()) target.attr(method)();
    } catch (py::error_already_set&) {
        // A closed stream or a broken handler must not keep the process alive.
    }
}

// The process ends without the interpreter's shutdown, so nothing else would flush what is
// still buffered: the last log records and the program's own output would be lost.
void flush_before_exit() {
    py::object logs = loaded_module(kLogsModule);
    if (!logs.is_none() && py::hasattr(logs, "log_manager")) {
        call_quietly(logs.attr("log_manager"), "flush");
    }
    py::module_ sys = sys_module();
    for (const char* stream : {"stdout", "stderr", "__stdout__", "__stderr__"}) {
        call_quietly(py::getattr(sys, stream, py::none()), "flush");
    }
    std::fflush(nullptr);
}

// True when pathlib would keep the text as it is: no empty or "." components, no trailing
// slash, no doubled leading slash. Such texts can be compared as texts.
bool is_plain_path(std::string_view text) {
    if (text.empty() || text.starts_with("//")) return false;
    std::string_view rest = text.front() == '/' ? text.substr(1) : text;
    if (rest.empty()) return false;
    while (true) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == ".") return false;
        if (slash == std::string_view::npos) return true;
        rest = rest.substr(slash + 1);
    }
}

bool has_parts(std::string_view text, std::string_view first, std::string_view second) {
    bool found_first = false;
    bool found_second = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        std::string_view part = text.substr(start, slash - start);
        found_first = found_first || part == first;
        found_second = found_second || part == second;
        start = slash + 1;
    }
    return found_first && found_second;
}

// The own-path test without pathlib for the common case of plain texts (the code files of
// frames); none when pathlib must decide. The frame walks of logging run it for every frame.
std::optional<bool> plain_own_path_test(py::handle path, py::handle product_file) {
    if (!PyUnicode_Check(path.ptr()) || !PyUnicode_Check(product_file.ptr())) return {};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
    const char* file_data = data == nullptr ? nullptr : PyUnicode_AsUTF8(product_file.ptr());
    if (file_data == nullptr) {
        PyErr_Clear();
        return {};
    }
    std::string_view text(data, static_cast<size_t>(size));
    std::string_view file(file_data);
    if (!is_plain_path(text) || !is_plain_path(file) || file.front() != '/') return {};
    std::string_view product_dir = file.substr(0, file.rfind('/'));
    if (product_dir.empty()) return {};
    bool below_product = text.size() > product_dir.size() + 1 && text.starts_with(product_dir) &&
                         text[product_dir.size()] == '/';
    return below_product || has_parts(text, "__obfuscated__", "tamberlox");
}

}  // namespace

void print_error(std::string_view text) {
    py::object stream = error_stream();
    std::string line = colour_text(text, kErrorRed);
    line.append("\n");
    stream.attr("write")(line);
    stream.attr("flush")();
}

void exit_process(int code) {
    py::module_::import("tamberlox.keldro.selftest.test_harness")
        .attr("test_hooks")
        .attr("on_exit")();
    log_exit(code);
    flush_before_exit();
    ::_exit(code);
}

void sleep(double seconds) {
    time_sleep()(seconds);
}

bool is_own_path(py::handle path) {
    py::object product_file = py::module_::import("tamberlox").attr("__file__");
    if (auto answer = plain_own_path_test(path, product_file)) return *answer;
    py::object p = path_type()(path);
    py::object product_dir = path_type()(product_file).attr("parent");
    bool below_product = p.attr("parents").contains(product_dir);
    py::object parts = p.attr("parts");
    bool obfuscated = parts.contains("__obfuscated__") && parts.contains("tamberlox");
    return below_product || obfuscated;
}

StderrRestore::StderrRestore() {
    py::module_ sys = sys_module();
    saved_ = sys.attr("stderr");
    sys.attr("stderr") = sys.attr("__stderr__");
}

StderrRestore::~StderrRestore() {
    try {
        restore();
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("restoring sys.stderr");
    }
}

void StderrRestore::restore() {
    if (restored_) return;
    restored_ = true;
    sys_module().attr("stderr") = saved_;
}

TemporaryAttribute::TemporaryAttribute(py::object target, py::str name, py::object value)
    : target_(std::move(target)), name_(std::move(name)) {
    saved_ = py::getattr(target_, name_);
    py::setattr(target_, name_, value);
}

TemporaryAttribute::~TemporaryAttribute() {
    try {
        restore();
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("restoring a temporary attribute");
    }
}

void TemporaryAttribute::restore() {
    if (restored_) return;
    restored_ = true;
    py::setattr(target_, name_, saved_);
}

}  // namespace utils

namespace {

// The Python faces of the two guards: the C++ guard lives from __enter__ to __exit__.
struct StderrRestoreContext {
    std::optional<utils::StderrRestore> guard;
};

struct TemporaryAttributeContext {
    py::object target;
    py::str name;
    py::object value;
    std::optional<utils::TemporaryAttribute> guard;
};

template <typename Context>
bool leave(Context& context) {
    if (context.guard) {
        context.guard->restore();
        context.guard.reset();
    }
    return false;  // an exception of the block passes on
}

void bind_guards(py::module_& m) {
    py::class_<StderrRestoreContext>(m, "StderrRestoreContext")
        .def("__enter__", [](StderrRestoreContext& self) { self.guard.emplace(); })
        .def("__exit__", [](StderrRestoreContext& self, py::args) { return leave(self); });
    py::class_<TemporaryAttributeContext>(m, "TemporaryAttributeContext")
        .def("__enter__",
             [](TemporaryAttributeContext& self) {
                 self.guard.emplace(self.target, self.name, self.value);
             })
        .def("__exit__", [](TemporaryAttributeContext& self, py::args) { return leave(self); });

    m.def("restore_stderr", []() { return std::make_unique<StderrRestoreContext>(); });
    m.def(
        "temporary_attr",
        [](py::object obj, py::str name, py::object value) {
            auto context = std::make_unique<TemporaryAttributeContext>();
            context->target = std::move(obj);
            context->name = std::move(name);
            context->value = std::move(value);
            return context;
        },
        py::arg("obj"), py::arg("name"), py::arg("value"));
    m.attr("temporary_attribute") = m.attr("temporary_attr");
}

}  // namespace

void init_utils_common(py::module_& m) {
    m.attr("__all__") = py::make_tuple("exit_process", "sleep", "print_error", "is_own_path");
    m.def(
        "print_error", [](const std::string& text) { utils::print_error(text); }, py::arg("text"));
    m.def(
        "exit_process", [](int code) { utils::exit_process(code); }, py::arg("code"));
    m.def(
        "sleep", [](double seconds) { utils::sleep(seconds); }, py::arg("seconds"));
    m.def(
        "is_own_path", [](py::object path) { return utils::is_own_path(path); }, py::arg("path"));
    bind_guards(m);
    utils::bind_module_paths(m);
    utils::bind_signals(m);
}

}  // namespace tamberlox::keldro
