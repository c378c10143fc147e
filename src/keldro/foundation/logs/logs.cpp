// The logging system of the core: the log manager and its per-module facades, the system's
// logger, the console formatter and the buffered delivery of records to the telemetry service.
// The pieces live in foundation/logs/; this file puts them together in import order.
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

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
    logs::end_timed_flushes_at_exit();
    m.attr("log_manager") = m.attr("LogManager")();
}

}  // namespace tamberlox::keldro
