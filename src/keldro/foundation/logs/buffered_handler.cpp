// Delivery of records to the telemetry service in batches: BufferedHandler keeps records until
// the buffer is full, a warning arrives or a timed flush comes, and LogForwarder hands each batch
// to the Core's current telemetry run as one log event.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/with_context.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

void grow_capacity(py::handle handler) {
    py::handle capacity_name = common::interned<"capacity">();
    py::object capacity = handler.attr(capacity_name);
    py::object largest = dev_options().attr("log_tuning").attr("buffer_capacity");
    if (capacity < largest) handler.attr(capacity_name) = capacity + py::int_(kCapacityStep);
}

// Takes the whole buffer and leaves a new empty one.
py::object take_buffer(py::handle handler) {
    py::handle buffer_name = common::interned<"buffer">();
    py::object batch = handler.attr(buffer_name);
    handler.attr(buffer_name) = py::list();
    return batch;
}

// Runs `work` holding the handler's own lock, taken and given back through the handler's
// acquire and release as Handler.handle takes it around emit.
template <typename Work>
void holding_handler_lock(py::handle handler, Work&& work) {
    handler.attr(common::interned<"acquire">())();
    try {
        work();
    } catch (...) {
        handler.attr(common::interned<"release">())();
        throw;
    }
    handler.attr(common::interned<"release">())();
}

void flush_buffer(py::handle handler) {
    if (reporting_failure()) return;  // keep records while a failed delivery is being reported
    if (!core_is_ready()) return;
    // The handler's own lock is the one emit holds while it appends, so no record can slip in
    // between taking the buffer and emptying it. It is always taken before flush_lock, on every
    // path (emit, the timed flush, shutdown): one order keeps two flushing threads from
    // deadlocking.
    holding_handler_lock(handler, [&] {
        common::with_context(handler.attr(common::interned<"flush_lock">()), [&] {
            grow_capacity(handler);
            py::object batch = take_buffer(handler);
            handler.attr(common::interned<"forwarder">())(batch);
        });
    });
}

bool should_flush(py::handle handler, py::handle record) {
    using common::interned;
    py::int_ size(py::len(handler.attr(interned<"buffer">())));
    if (size >= handler.attr(interned<"capacity">())) return true;
    return record.attr(interned<"levelno">()) >= handler.attr(interned<"flush_level">());
}

}  // namespace

py::object make_log_forwarder(py::module_& m) {
    return common::ClassBuilder(m, "LogForwarder")
        .method("__call__",
                [](py::object, py::object records) {
                    py::object event = make_log_telemetry_event(records);
                    running_core().attr("telemetry").attr("run").attr("send_event")(event);
                })
        .build();
}

py::object make_buffered_handler(py::module_& m) {
    py::object base = py::module_::import("logging.handlers").attr("BufferingHandler");
    py::object forwarder_class = m.attr("LogForwarder");
    return common::ClassBuilder(m, "BufferedHandler", py::make_tuple(base))
        .method("__init__",
                [base, forwarder_class](py::object self) {
                    py::object tuning = dev_options().attr("log_tuning");
                    base.attr("__init__")(self, tuning.attr("initial_capacity"));
                    self.attr("flush_level") = kWarning;
                    self.attr("forwarder") = forwarder_class();
                    self.attr("flush_lock") = common::cached_import<"threading", "RLock">()();
                })
        .method("shouldFlush",
                [](py::object self, py::object record) { return should_flush(self, record); })
        .method("flush", [](py::object self) { contain_failure([&] { flush_buffer(self); }); })
        .build();
}

}  // namespace tamberlox::keldro::logs
