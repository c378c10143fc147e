// The event queue: the events the watcher lets through are collected, and a "queue-processor"
// thread started by the first of a burst waits the merge period, groups them by path, newest
// first, and hands each path whose change matters to the watcher's handler operations.
//
// The processor is a threading.Timer, so its wait is the Timer's own (a Python frame); the
// routing after it does not block. The pending list is swapped out under the queue lock, so an
// event added while a batch is routed waits for the next drain, which the freeing of the slot
// starts when events are left.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/with_context.hpp"
#include "keldro/core/file_watcher/file_watcher_internal.hpp"

namespace tamberlox::keldro::core::watcher {

namespace {

using common::interned;

py::object builtin(const char* name) {
    return common::cached_import<"builtins">().attr(name);
}

py::object dataclass_field(const py::dict& options) {
    return common::cached_import<"dataclasses", "field">()(**options);
}

py::object make_path(py::handle text) {
    return common::cached_import<"pathlib", "Path">()(text);
}

py::object reloader_errors() {
    return common::cached_import<"tamberlox.keldro.foundation.errors", "reloader_errors">()();
}

bool is_moved(py::handle event) {
    py::object event_type = event.attr(interned<"event_type">());
    return event_type.equal(common::cached_import<"watchdog.events", "EVENT_TYPE_MOVED">());
}

// Set by threading's exit step: no drain starts once the program is ending.
bool program_ending = false;

}  // namespace

py::list event_paths(py::handle event) {
    py::list paths;
    paths.append(event.attr(interned<"src_path">()));
    if (is_moved(event)) paths.append(event.attr(interned<"dest_path">()));
    return paths;
}

void stop_draining() {
    program_ending = true;
}

bool draining_stopped() {
    return program_ending;
}

namespace {

py::dict event_key(py::handle event) {
    py::dict key;
    key["event_type"] = event.attr(interned<"event_type">());
    key["src_path"] = sanitized_path(event.attr(interned<"src_path">()));
    return key;
}

void ensure_processor(py::object self) {
    common::with_context(self.attr(interned<"lock">()), [&] {
        if (program_ending || !self.attr(interned<"processor">()).is_none()) return;
        py::object timer = common::cached_import<"threading", "Timer">()(
            self.attr(interned<"merge_events_period">()), self.attr(interned<"drain">()));
        timer.attr(interned<"name">()) =
            common::cached_import<"tamberlox.keldro.utils.thread_names", "thread_name">()(
                "queue-processor");
        timer.attr(interned<"daemon">()) = true;
        // Set before it starts, so a drain that ends at once frees its own slot.
        self.attr(interned<"processor">()) = timer;
        try {
            timer.attr(interned<"start">())();
        } catch (py::error_already_set&) {
            self.attr(interned<"processor">()) = py::none();
            throw;
        }
    });
}

void add(py::object self, py::object event) {
    std::string kind = py::str(py::type::of(event).attr(interned<"__name__">()));
    logger().attr(interned<"info">())("Enqueuing \"" + kind + "\" event", event_key(event));
    common::with_context(self.attr(interned<"lock">()),
                         [&] { self.attr(interned<"pending">()).attr("insert")(0, event); });
    self.attr(interned<"ensure_processor">())();
    // The handler threads' module is first needed when the drain hands its path on; imported
    // here, while the processor waits out the merge period, the first save does not wait for it.
    common::cached_import<"tamberlox.watcher_threads">();
}

// The groups of a batch, newest first: each path's events, newest first. A move counts for
// each of its two paths that the watcher selects, so a save that renames a temporary file over
// the watched one is a change of the watched file.
py::dict group_batch(py::object self, py::handle batch) {
    py::object watcher = self.attr(interned<"file_watcher">());
    py::dict groups;
    for (py::handle event : batch) {
        bool moved = is_moved(event);
        for (py::handle path : event_paths(event)) {
            if (moved && !py::bool_(watcher.attr("is_selected")(make_path(path)))) continue;
            if (!groups.contains(path)) groups[path] = py::list();
            py::list(groups[path]).append(event);
        }
    }
    return groups;
}

void drain(py::object self) {
    py::handle lock = self.attr(interned<"lock">());
    try {
        py::object batch;
        common::with_context(lock, [&] {
            batch = self.attr(interned<"pending">());
            self.attr(interned<"pending">()) = py::list();
        });
        if (!program_ending) {
            py::dict groups;
            common::with_context(reloader_errors(), [&] { groups = group_batch(self, batch); });
            // Every path is handed on: a save of several files, a branch switch or a formatter
            // run changes them all. One path that fails to route does not stop the others.
            for (auto [path, events] : groups) {
                common::with_context(reloader_errors(), [&] {
                    if (py::bool_(self.attr("route_deleted")(events, path))) return;
                    self.attr("route_modified")(events, path);
                });
            }
        }
    } catch (...) {
        common::with_context(lock, [&] { self.attr(interned<"processor">()) = py::none(); });
        throw;
    }
    bool left = false;
    common::with_context(lock, [&] {
        self.attr(interned<"processor">()) = py::none();
        left = py::len(self.attr(interned<"pending">())) > 0;
    });
    if (left) self.attr(interned<"ensure_processor">())();
}

py::object route_path(py::handle events, py::object path) {
    if (path.is_none()) {
        path = py::reinterpret_borrow<py::object>(events)[py::int_(0)].attr(interned<"src_path">());
    }
    return make_path(path).attr("absolute")();
}

bool route_deleted(py::object self, py::object events, py::object path_text) {
    py::object path = route_path(events, path_text);
    if (py::bool_(path.attr("exists")())) return false;
    if (py::bool_(self.attr(interned<"module_info">()).attr("has_model")(path))) {
        self.attr(interned<"file_watcher">()).attr("handle_deleted")(path);
    }
    return true;
}

bool route_modified(py::object self, py::object events, py::object path_text) {
    py::object path = route_path(events, path_text);
    py::object watcher = self.attr(interned<"file_watcher">());
    py::object module_info = self.attr(interned<"module_info">());
    if (py::bool_(module_info.attr("has_model")(path))) {
        py::object model = module_info.attr("get_model")(path);
        if (!py::bool_(model.attr("is_stale"))) return false;
        watcher.attr("handle_modified")(path);
        return true;
    }
    py::str key(path);
    py::object text;
    try {
        text = path.attr("read_text")(py::arg("encoding") = "utf-8").attr("strip")();
    } catch (py::error_already_set& error) {
        // Gone between the test for its existence and the read: nothing to hand on.
        if (error.matches(PyExc_FileNotFoundError)) return false;
        throw;
    }
    py::object suffix = path.attr("suffix");
    bool is_py = suffix.equal(py::str(".py"));
    py::object last_texts = self.attr(interned<"last_texts">());
    if (text.equal(last_texts[key])) return false;
    last_texts[key] = text;
    watcher.attr(is_py ? "handle_not_loaded_modified" : "handle_other_modified")(path);
    return true;
}

void join_processor(py::object self) {
    py::object processor = self.attr(interned<"processor">());
    if (processor.is_none()) {
        PyErr_SetString(PyExc_AssertionError, "no queue processor runs");
        throw py::error_already_set();
    }
    processor.attr("join")(2.0);
}

py::object make_event_queue(py::module_& m) {
    py::object any = common::cached_import<"typing", "Any">();
    py::object new_list = dataclass_field(
        py::dict(py::arg("init") = false, py::arg("default_factory") = builtin("list")));
    py::object no_processor =
        dataclass_field(py::dict(py::arg("init") = false, py::arg("default") = py::none()));
    py::object shared_lock = dataclass_field(
        py::dict(py::arg("init") = false,
                 py::arg("default") = common::cached_import<"threading", "Lock">()(),
                 py::arg("repr") = false));
    py::object empty_texts = dataclass_field(
        py::dict(py::arg("init") = false,
                 py::arg("default_factory") = common::cached_import<"functools", "partial">()(
                     common::cached_import<"collections", "defaultdict">(), builtin("str"))));
    py::object period =
        common::cached_import<"tamberlox.keldro.environ", "env">().attr("merge_events_period");
    return common::ClassBuilder(m, "EventQueue")
        .field("file_watcher", py::str("FileWatcher"))
        .field("pending", any, new_list)
        .field("processor", any, no_processor)
        .field("module_info", any)
        // Read once, when the module is imported; a class attribute, not a field.
        .attr("merge_events_period", period)
        .field("lock", any, shared_lock)
        .field("last_texts", any, empty_texts)
        .method("add", &add, py::arg("event"))
        .method("ensure_processor", &ensure_processor)
        .method("drain", &drain)
        .method("route_deleted", &route_deleted, py::arg("events"), py::arg("path") = py::none())
        .method("route_modified", &route_modified, py::arg("events"), py::arg("path") = py::none())
        .method("join_processor", &join_processor)
        // The queue holds its watcher, whose fields hold the queue: the generated text would
        // never end.
        .build_dataclass(py::dict(py::arg("repr") = false, py::arg("eq") = false));
}

}  // namespace

void bind_event_queue(py::module_& m) {
    m.def("event_key", &event_key, py::arg("event"),
          "The data logged with a queued event: its type and its sanitised source path.");
    m.attr("EventQueue") = make_event_queue(m);
}

}  // namespace tamberlox::keldro::core::watcher
