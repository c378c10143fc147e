// The logging system of the core: the log manager and its per-module facades, the system's
// logger, the console formatter and the buffered delivery of records to the telemetry service.
// The pieces live in foundation/logs/; this file puts them together in import order.
#include "common/facade_drops_capsule.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

// For the other extension module, which cannot catch this one's exceptions: 1 when
// `logger.<method>(...)` on a LoggerFacade would be dropped by its manager's level test, 0 when
// not, -1 with the error set.
int facade_drops_entry(PyObject* method, PyObject* logger) noexcept {
    common::assert_gil_held();
    try {
        py::handle name(method);
        int level = name.equal(common::interned<"debug">())  ? logs::kDebug
                    : name.equal(common::interned<"info">()) ? logs::kInfo
                                                             : 0;
        if (level == 0) return 0;
        const py::object& module = common::cached_import<"tamberlox.keldro.foundation.logs">();
        if (!py::isinstance(logger, module.attr(common::interned<"LoggerFacade">()))) return 0;
        py::object manager = py::handle(logger).attr(common::interned<"manager">());
        return logs::below_manager_level(manager, module.attr(common::interned<"LogManager">()),
                                         level)
                   ? 1
                   : 0;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::exception& failure) {
        PyErr_SetString(PyExc_RuntimeError, failure.what());
    }
    return -1;
}

}  // namespace

void init_foundation_logs(py::module_& m) {
    m.attr("CoreLogger") = logs::make_core_logger(m);
    m.attr("CoreFormatter") = logs::make_core_formatter(m);
    m.attr("LogForwarder") = logs::make_log_forwarder(m);
    m.attr("BufferedHandler") = logs::make_buffered_handler(m);
    m.attr("LogManager") = logs::make_log_manager(m);
    m.attr("LoggerFacade") = logs::make_logger_facade(m);
    m.def(
        "call_stack_report", [](py::object frame) { return logs::call_stack_report(frame); },
        py::arg("frame"));
    // Until the other module asks the facade itself.
    m.attr("_facade_drops") =
        py::capsule(reinterpret_cast<void*>(&facade_drops_entry), common::kFacadeDropsCapsule);
    logs::end_timed_flushes_at_exit();
    m.attr("log_manager") = m.attr("LogManager")();
}

}  // namespace tamberlox::keldro
