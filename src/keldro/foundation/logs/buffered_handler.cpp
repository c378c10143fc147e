// Delivery of records to the telemetry service in batches: BufferedHandler keeps records until
// the buffer is full, a warning arrives or a timed flush comes, and LogForwarder hands each batch
// to the Core's current telemetry run as one log event.
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/foundation/logs/kept_reads.hpp"
#include "keldro/foundation/logs/known_methods.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"
#include "keldro/foundation/logs/record_field.hpp"

namespace tamberlox::keldro::logs {

namespace {

// Holds a Python lock (threading.Lock/RLock or anything with acquire/release) for a scope.
class HeldLock {
  public:
    explicit HeldLock(py::object lock) : lock_(std::move(lock)) {
        if (!lock_.is_none()) lock_.attr(common::interned<"acquire">())();
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() {
        if (lock_.is_none()) return;
        try {
            lock_.attr(common::interned<"release">())();
        } catch (py::error_already_set& error) {
            // A lock that cannot be released was not ours to hold; nothing sensible remains.
            error.discard_as_unraisable("releasing a log handler lock");
        }
    }

  private:
    py::object lock_;
};

void grow_capacity(py::handle handler) {
    py::handle capacity_name = common::interned<"capacity">();
    int capacity = handler.attr(capacity_name).cast<int>();
    int largest = dev_options().attr("log_tuning").attr("buffer_capacity").cast<int>();
    if (capacity < largest) handler.attr(capacity_name) = capacity + kCapacityStep;
}

// Takes the whole buffer and leaves a new empty one. The caller holds the handler's own lock,
// which `emit` holds while it appends, so no record can slip in between taking and emptying.
py::object take_buffer(py::handle handler) {
    py::handle buffer_name = common::interned<"buffer">();
    py::object batch = handler.attr(buffer_name);
    handler.attr(buffer_name) = py::list();
    return batch;
}

void flush_buffer(py::handle handler) {
    if (reporting_failure()) return;  // keep records while a failed delivery is being reported
    if (!core_is_ready()) return;
    // The handler's own lock is always taken before flush_lock, on every path (emit, the timed
    // flush, shutdown): taking them in one order keeps two flushing threads from deadlocking.
    HeldLock handler_lock(handler.attr(common::interned<"lock">()));
    HeldLock flush_lock(handler.attr(common::interned<"flush_lock">()));
    grow_capacity(handler);
    py::object batch = take_buffer(handler);
    handler.attr(common::interned<"forwarder">())(batch);
}

bool at_least(py::handle value, py::handle bound) {
    int result = PyObject_RichCompareBool(value.ptr(), bound.ptr(), Py_GE);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool should_flush(py::handle handler, py::handle record) {
    const RecordNames& names = record_names();
    py::object buffer = kept_value<HandlerReads>(handler, &HandlerReads::buffer, names.buffer);
    py::int_ size(py::len(buffer));
    py::object capacity =
        kept_value<HandlerReads>(handler, &HandlerReads::capacity, names.capacity);
    if (at_least(size, capacity)) return true;
    py::object level = record_field(record, names.levelno);
    return at_least(
        level, kept_value<HandlerReads>(handler, &HandlerReads::flush_level, names.flush_level));
}

}  // namespace

bool buffer_should_flush(py::handle handler, py::handle record) {
    return should_flush(handler, record);
}

void flush_buffered_handler(py::handle handler) {
    contain_failure([&] { flush_buffer(handler); });
}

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
    py::object handler_class =
        common::ClassBuilder(m, "BufferedHandler", py::make_tuple(base))
            .method("__init__",
                    [base, forwarder_class](py::object self) {
                        py::object tuning = dev_options().attr("log_tuning");
                        base.attr("__init__")(self, tuning.attr("initial_capacity"));
                        self.attr("flush_level") = kWarning;
                        self.attr("forwarder") = forwarder_class();
                        self.attr("flush_lock") = py::module_::import("threading").attr("RLock")();
                    })
            .method("shouldFlush",
                    [](py::object self, py::object record) { return should_flush(self, record); })
            .method("flush", [](py::object self) { flush_buffered_handler(self); })
            .build();
    known_methods().should_flush = take_own_method(handler_class, "shouldFlush");
    known_methods().flush = take_own_method(handler_class, "flush");
    return handler_class;
}

}  // namespace tamberlox::keldro::logs
