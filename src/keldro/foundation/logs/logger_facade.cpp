// LoggerFacade: the per-module logger that every module of the core logs through. It holds no
// state besides its name and manager; each call goes to the manager's `log`. The facade is
// called from everywhere, so a record below the manager's level is dropped before anything is
// built.
#include "common/pyclass.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

// debug and info: no traceback, no call-stack report.
auto plain_level(py::object manager_class, int level) {
    return [manager_class, level](py::object self, py::object msg, py::object data,
                                  py::object markdown, py::object tags) {
        py::object manager = self.attr("manager");
        if (below_manager_level(manager, manager_class, level)) return;
        manager.attr("log")(self.attr("name"), level, msg, py::arg("data") = data,
                            py::arg("markdown") = markdown, py::arg("tags") = tags);
    };
}

// warning, error and critical may attach a traceback and a call-stack report.
auto upper_level(py::object manager_class, int level) {
    return [manager_class, level](py::object self, py::object msg, py::object data,
                                  py::object markdown, py::object exc_info, py::object frame,
                                  py::object tags) {
        py::object manager = self.attr("manager");
        if (below_manager_level(manager, manager_class, level)) return;
        manager.attr("log")(self.attr("name"), level, msg, py::arg("data") = data,
                            py::arg("markdown") = markdown, py::arg("exc_info") = exc_info,
                            py::arg("frame") = frame, py::arg("tags") = tags);
    };
}

// The text is printed as passed, before the level test, so the developer always sees it.
auto message_level(py::object manager_class) {
    return [manager_class](py::object self, py::object msg, py::object data, py::object markdown,
                           py::object error, py::object tags) {
        if (py::bool_(error)) {
            print_error(msg);
        } else {
            builtins_module().attr("print")(msg);
        }
        py::object manager = self.attr("manager");
        if (below_manager_level(manager, manager_class, kMsg)) return;
        manager.attr("log")(self.attr("name"), kMsg, msg, py::arg("data") = data,
                            py::arg("markdown") = markdown, py::arg("tags") = tags);
    };
}

}  // namespace

py::object make_logger_facade(py::module_& m) {
    py::object manager_class = m.attr("LogManager");
    auto plain_args = [](auto& builder, const char* name, auto body) {
        builder.method(name, body, py::arg("self"), py::arg("msg"), py::arg("data") = py::none(),
                       py::arg("markdown") = py::none(), py::arg("tags") = py::none());
    };
    auto upper_args = [](auto& builder, const char* name, auto body) {
        builder.method(name, body, py::arg("self"), py::arg("msg"), py::arg("data") = py::none(),
                       py::arg("markdown") = py::none(), py::arg("exc_info") = false,
                       py::arg("frame") = py::none(), py::arg("tags") = py::none());
    };
    common::ClassBuilder builder(m, "LoggerFacade");
    builder.field("name", builtins_module().attr("str"));
    builder.field("manager", manager_class);
    plain_args(builder, "debug", plain_level(manager_class, kDebug));
    plain_args(builder, "info", plain_level(manager_class, kInfo));
    builder.method("message", message_level(manager_class), py::arg("self"), py::arg("msg"),
                   py::arg("data") = py::none(), py::arg("markdown") = py::none(),
                   py::arg("error") = false, py::arg("tags") = py::none());
    upper_args(builder, "warning", upper_level(manager_class, kWarning));
    upper_args(builder, "error", upper_level(manager_class, kError));
    upper_args(builder, "critical", upper_level(manager_class, kCritical));
    builder.method("flush", [](py::object self) { self.attr("manager").attr("flush")(); });
    return builder.build_dataclass();
}

}  // namespace tamberlox::keldro::logs
