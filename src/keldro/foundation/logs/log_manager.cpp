// LogManager: the single owner of the system's logger and its two handlers. It filters records
// by level, enriches them (traceback, call-stack report, pure-ASCII message) and hands them to
// the logger as Logger._log does, then schedules the timed flush of the buffered handler.
#include <array>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

constexpr const char kPackagePrefix[] = "tamberlox.keldro.";
constexpr py::ssize_t kPackagePrefixLength = sizeof kPackagePrefix - 1;

// A module name below the core package loses the package's prefix.
py::object short_logger_name(py::object name) {
    if (!py::isinstance<py::str>(name)) return name;
    if (!py::bool_(name.attr(common::interned<"startswith">())(kPackagePrefix))) return name;
    return name[py::slice(kPackagePrefixLength, py::len(name), 1)];
}

py::object get_logger(py::handle module, py::handle self, py::object name) {
    return module.attr(common::interned<"LoggerFacade">())(
        py::arg("name") = short_logger_name(std::move(name)), py::arg("manager") = self);
}

// Drops every character outside ASCII; a text of ASCII alone comes out as it went in.
py::object ascii_message(py::handle msg) {
    if (PyUnicode_CheckExact(msg.ptr()) && PyUnicode_IS_ASCII(msg.ptr())) {
        return py::reinterpret_borrow<py::object>(msg);
    }
    return msg.attr(common::interned<"encode">())("ascii", "ignore")
        .attr(common::interned<"decode">())("ascii");
}

// `value or {}` and `value or []`.
py::object or_new_dict(const py::object& value) {
    return py::bool_(value) ? value : py::dict();
}
py::object or_new_list(const py::object& value) {
    return py::bool_(value) ? value : py::list();
}

py::object sanitized_traceback() {
    py::object text = common::cached_import<"traceback", "format_exc">()();
    text = text.attr(common::interned<"replace">())("\"", "'");
    return sanitizer().attr(common::interned<"text">())(text);
}

// self.<name>(args...), called through the object as Python calls a method.
template <typename... Args>
py::object call_method(py::handle self, py::handle name, const Args&... args) {
    std::array<PyObject*, sizeof...(Args) + 1> vector{self.ptr(), py::handle(args).ptr()...};
    return common::steal(
        PyObject_VectorcallMethod(name.ptr(), vector.data(), vector.size(), nullptr));
}

// What Logger._log does with a message of the system's: the caller found by the logger, the
// record made by the logger with the facade's name and the extra fields, and the record handed
// to the logger's handlers.
void hand_to_logger(py::handle logger, const RecordRequest& request, const py::object& msg,
                    const py::object& data, const py::object& tags, const py::object& markdown) {
    using common::interned;
    py::object level = py::int_(request.level);
    py::object enabled = call_method(logger, interned<"isEnabledFor">(), level);
    if (common::checked(PyObject_IsTrue(enabled.ptr())) == 0) return;
    py::object one = py::int_(1);
    py::tuple caller = call_method(logger, interned<"findCaller">(), py::handle(Py_False), one);
    py::dict extra;
    common::checked(PyDict_SetItem(extra.ptr(), interned<"data">().ptr(), data.ptr()));
    common::checked(PyDict_SetItem(extra.ptr(), interned<"tags">().ptr(), tags.ptr()));
    common::checked(PyDict_SetItem(extra.ptr(), interned<"markdown">().ptr(), markdown.ptr()));
    py::tuple no_args;
    py::object record =
        call_method(logger, interned<"makeRecord">(), request.name, level, caller[0], caller[1],
                    msg, no_args, py::none(), caller[2], extra, caller[3]);
    call_method(logger, interned<"handle">(), record);
}

void init_manager(py::object self, py::handle m) {
    self.attr("buffered_handler") = py::none();
    self.attr("stream_handler") = py::none();
    self.attr("flush_thread") = py::none();
    self.attr("level") = kDebug;
    py::object logger = m.attr("CoreLogger")();
    logger.attr("propagate") = false;
    self.attr("logger") = logger;
    logging_module().attr("addLevelName")(kMsg, "MSG");
    if (buffered_delivery_wanted()) {
        py::object handler = m.attr("BufferedHandler")();
        self.attr("buffered_handler") = handler;
        logger.attr("addHandler")(handler);
    }
    py::object stream =
        logging_module().attr("StreamHandler")(py::module_::import("sys").attr("stderr"));
    stream.attr("setFormatter")(m.attr("CoreFormatter")());
    self.attr("stream_handler") = stream;
    logger.attr("addHandler")(stream);
    py::object options = dev_options();
    bool debug =
        py::bool_(options.attr("debug")) || py::bool_(options.attr("log_tuning").attr("debug"));
    self.attr("set_level")(debug ? kDebug : kInfo);
}

void set_level(py::handle self, py::object level) {
    self.attr("level") = level;
    self.attr("logger").attr("setLevel")(level);
    py::object stream = self.attr("stream_handler");
    if (stream.is_none()) return;
    bool console = py::bool_(dev_options().attr("console_logs"));
    if (console) {
        stream.attr("setLevel")(level);
    } else {
        stream.attr("setLevel")(kConsoleOff);
    }
}

void flush_handlers(py::handle self) {
    for (const char* name : {"buffered_handler", "stream_handler"}) {
        py::object handler = self.attr(name);
        if (!handler.is_none()) handler.attr("flush")();
    }
}

bool below_level(py::handle manager, int level) {
    py::object threshold = manager.attr(common::interned<"level">());
    return py::int_(level) < threshold;
}

}  // namespace

bool below_manager_level(py::handle manager, py::handle manager_class, int level) {
    return py::isinstance(manager, manager_class) && below_level(manager, level);
}

void log_record(py::handle manager, const RecordRequest& request) {
    if (below_level(manager, request.level)) return;
    py::object data = or_new_dict(request.data);
    py::object markdown = or_new_list(request.markdown);
    py::object tags = or_new_list(request.tags);
    if (request.exc_info) data[common::interned<"traceback">()] = sanitized_traceback();
    if (!request.frame.is_none()) {
        markdown.attr(common::interned<"append">())(call_stack_report(request.frame));
    }
    hand_to_logger(manager.attr(common::interned<"logger">()), request, ascii_message(request.msg),
                   data, tags, markdown);
    schedule_timed_flush(manager);
}

py::object make_log_manager(py::module_& m) {
    py::object module = m;
    py::object builtins = py::module_::import("builtins");
    py::object optional = py::module_::import("typing").attr("Optional");
    return common::ClassBuilder(m, "LogManager")
        .field("buffered_handler", optional[m.attr("BufferedHandler")])
        .field("stream_handler", optional[logging_module().attr("StreamHandler")])
        .field("flush_thread", optional[py::module_::import("threading").attr("Thread")])
        .field("level", builtins.attr("int"))
        .field("logger", m.attr("CoreLogger"))
        .method("__init__", [module](py::object self) { init_manager(self, module); })
        .method(
            "get_logger",
            [module](py::object self, py::object name) {
                return get_logger(module, self, std::move(name));
            },
            py::arg("name"))
        .method(
            "set_level", [](py::object self, py::object level) { set_level(self, level); },
            py::arg("level"))
        .method(
            "log",
            [](py::object self, py::object name, int level, py::object msg, py::object data,
               py::object markdown, py::object exc_info, py::object frame, py::object tags) {
                log_record(self, RecordRequest{name, level, msg, data, markdown,
                                               py::bool_(exc_info), frame, tags});
            },
            py::arg("self"), py::arg("name"), py::arg("level"), py::arg("msg"),
            py::arg("data") = py::none(), py::arg("markdown") = py::none(),
            py::arg("exc_info") = false, py::arg("frame") = py::none(),
            py::arg("tags") = py::none())
        .method("flush", [](py::object self) { flush_handlers(self); })
        .method("flush_loop", [](py::object self) { run_flush_loop(self); })
        .build();
}

}  // namespace tamberlox::keldro::logs
