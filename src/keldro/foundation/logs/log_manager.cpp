// LogManager: the single owner of the system's logger and its two handlers. It filters records
// by level, enriches them (traceback, call-stack report, pure-ASCII message) and schedules the
// timed flush of the buffered handler.
#include "common/module_entry.hpp"
#include "common/pyclass.hpp"
#include "keldro/foundation/logs/kept_reads.hpp"
#include "keldro/foundation/logs/known_methods.hpp"
#include "keldro/foundation/logs/logger_for.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

constexpr const char kPackagePrefix[] = "tamberlox.keldro.";
constexpr py::ssize_t kPackagePrefixLength = sizeof kPackagePrefix - 1;

py::object short_logger_name(py::object name) {
    static PyObject* const prefix = PyUnicode_InternFromString(kPackagePrefix);
    if (!PyUnicode_Check(name.ptr())) return name;
    if (PyUnicode_Tailmatch(name.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1) != 1) return name;
    if (PyUnicode_CheckExact(name.ptr())) {
        // A str slices as its own substring; a subclass may slice its own way.
        PyObject* rest =
            PyUnicode_Substring(name.ptr(), kPackagePrefixLength, PyUnicode_GET_LENGTH(name.ptr()));
        if (rest == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(rest);
    }
    return name[py::slice(kPackagePrefixLength, py::len(name), 1)];
}

// The module and get_logger as this file made them, held for the life of the interpreter.
PyObject* logs_module = nullptr;
PyObject* own_get_logger = nullptr;

// `module.<name>`, from the module's dict where the interpreter's read would find it there.
py::object module_value(py::handle module, PyObject* name) {
    if (PyObject* value = common::plain_module_entry(module.ptr(), name)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return attribute(module, name);
}

py::object get_logger(py::handle module, py::handle self, py::object name) {
    static PyObject* const facade_name = PyUnicode_InternFromString("LoggerFacade");
    return new_logger_facade(module_value(module, facade_name), short_logger_name(std::move(name)),
                             self);
}

// Drops every character outside ASCII; an ASCII text is used as it is.
py::object ascii_message(py::handle msg) {
    if (PyUnicode_Check(msg.ptr()) && PyUnicode_IS_ASCII(msg.ptr())) {
        return py::reinterpret_borrow<py::object>(msg);
    }
    return msg.attr("encode")("ascii", "ignore").attr("decode")("ascii");
}

// `value or {}` and `value or []`; None, the usual value, needs no truth test.
py::object or_new_dict(py::object value) {
    return !value.is_none() && truthy(value) ? value : py::dict();
}
py::object or_new_list(py::object value) {
    return !value.is_none() && truthy(value) ? value : py::list();
}

[[gnu::cold]] py::object sanitized_traceback() {
    py::object text = py::module_::import("traceback").attr("format_exc")();
    text = text.attr("replace")("\"", "'");
    return sanitizer().attr("text")(text);
}

py::handle item(const py::tuple& caller, Py_ssize_t index) {
    if (index >= PyTuple_GET_SIZE(caller.ptr())) throw py::index_error("tuple index out of range");
    return PyTuple_GET_ITEM(caller.ptr(), index);
}

// logger.makeRecord(...) of a logger or record factory that is not the library's own.
[[gnu::cold]] py::object record_through_logger(py::handle logger, const RecordRequest& request,
                                               const py::tuple& caller, py::handle msg,
                                               py::handle data, py::handle tags,
                                               py::handle markdown) {
    const RecordNames& names = record_names();
    py::dict extra;
    extra[names.data] = data;
    extra[names.tags] = tags;
    extra[names.markdown] = markdown;
    return logger.attr("makeRecord")(request.name, request.level, caller[0], caller[1], msg,
                                     py::tuple(), py::none(), caller[2], extra, caller[3]);
}

// Logger.findCaller, makeRecord and handle, each in C++ while the logger uses the one this module
// or the logging library gave it.
void hand_to_logger(py::handle logger, const RecordRequest& request, py::object msg,
                    py::handle data, py::handle tags, py::handle markdown) {
    if (!logger_enabled_for(logger, request.level)) return;
    py::tuple caller =
        kept_resolves_to<LoggerReads>(logger, &LoggerReads::stock_find_caller,
                                      record_names().find_caller, known_methods().find_caller)
            ? record_caller()
            : py::tuple(logger.attr("findCaller")(false, 1));
    py::object record;
    if (standard_record_factory(logger)) {
        record =
            build_record(RecordFields{request.name, request.level, item(caller, 0), item(caller, 1),
                                      msg, item(caller, 2), item(caller, 3), data, tags, markdown});
    } else {
        record = record_through_logger(logger, request, caller, msg, data, tags, markdown);
    }
    handle_record(logger, record);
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

}  // namespace

bool below_manager_level(py::handle manager, py::handle manager_class, int level) {
    int is_manager = PyObject_IsInstance(manager.ptr(), manager_class.ptr());
    if (is_manager < 0) throw py::error_already_set();
    if (is_manager == 0) return false;
    return level < manager_level(manager);
}

void log_record(py::handle manager, RecordRequest request) {
    if (request.level < manager_level(manager)) return;
    py::object data = or_new_dict(request.data);
    py::object markdown = or_new_list(request.markdown);
    py::object tags = or_new_list(request.tags);
    if (request.exc_info) data["traceback"] = sanitized_traceback();
    if (!request.frame.is_none()) markdown.attr("append")(call_stack_report(request.frame));
    const RecordNames& names = record_names();
    hand_to_logger(kept_value<ManagerReads>(manager, &ManagerReads::logger, names.logger), request,
                   ascii_message(request.msg), data, tags, markdown);
    schedule_timed_flush(manager);
}

py::object get_logger_of(py::handle manager, py::handle name) {
    static PyObject* const method_name = PyUnicode_InternFromString("get_logger");
    if (own_get_logger != nullptr && resolves_to(manager, method_name, own_get_logger)) {
        return get_logger(logs_module, manager, py::reinterpret_borrow<py::object>(name));
    }
    PyObject* arguments[] = {manager.ptr(), name.ptr()};
    PyObject* logger = PyObject_VectorcallMethod(method_name, arguments,
                                                 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (logger == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(logger);
}

py::object make_log_manager(py::module_& m) {
    py::object module = m;
    py::object builtins = py::reinterpret_borrow<py::object>(builtins_module());
    py::object optional = py::module_::import("typing").attr("Optional");
    py::object manager_class =
        common::ClassBuilder(m, "LogManager")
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
    known_methods().manager_log = take_own_method(manager_class, "log");
    own_get_logger = take_own_method(manager_class, "get_logger");
    logs_module = module.inc_ref().ptr();
    known_methods().manager_class = manager_class.inc_ref().ptr();
    return manager_class;
}

}  // namespace tamberlox::keldro::logs
