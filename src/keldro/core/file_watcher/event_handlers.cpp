// The watcher's handler operations: each hands one path to one of the Core's callbacks on an
// "event-handler" thread.
//
// The thread stays for the next callback, so a save does not wait for a thread to start; a
// callback handed over while one runs gets a new thread, which waits for the one before it for
// at most 5.0 seconds, so reloads do not overlap unless one hangs. The threads and their waits
// are Python's (tamberlox.watcher_threads): the queue processor goes on routing meanwhile, and
// no C++ frame lies below a blocking call on a daemon thread.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/with_context.hpp"
#include "keldro/core/file_watcher/file_watcher_internal.hpp"

namespace tamberlox::keldro::core::watcher {

namespace {

using common::interned;

void run_handler(py::object self, py::object hook, py::object path) {
    common::with_context(self.attr(interned<"handler_lock">()), [&] {
        // The program is ending: threading's exit step waits only for the thread it has seen.
        if (draining_stopped()) return;
        self.attr(interned<"handler_thread">()) =
            common::cached_import<"tamberlox.watcher_threads", "hand_over">()(
                self.attr(interned<"handler_thread">()), hook, path,
                common::cached_import<"tamberlox.keldro.utils.thread_names", "thread_name">()(
                    "event-handler"));
    });
}

template <const char* text, const char* hook_name>
void handle(py::object self, py::object path) {
    logger().attr(interned<"info">())(py::str(text) + sanitized_path(path) + py::str("."));
    self.attr("run_handler")(self.attr(interned<"hooks">()).attr(hook_name), path);
}

constexpr char kDeletedText[] = "Handling delete event for ";
constexpr char kModifiedText[] = "Handling modify event for ";
constexpr char kNotLoadedText[] = "Handling not loaded modify event for ";
constexpr char kOtherText[] = "Handling other source modify event for ";
constexpr char kOnDeleted[] = "on_deleted";
constexpr char kOnModified[] = "on_modified";
constexpr char kOnNotLoaded[] = "on_not_loaded_modified";
constexpr char kOnOther[] = "on_other_file_modified";

}  // namespace

void add_event_handlers(common::ClassBuilder& watcher_class) {
    watcher_class.method("handle_deleted", &handle<kDeletedText, kOnDeleted>, py::arg("path"))
        .method("handle_modified", &handle<kModifiedText, kOnModified>, py::arg("path"))
        .method("handle_not_loaded_modified", &handle<kNotLoadedText, kOnNotLoaded>,
                py::arg("path"))
        .method("handle_other_modified", &handle<kOtherText, kOnOther>, py::arg("path"))
        .method("run_handler", &run_handler, py::arg("hook"), py::arg("path"));
}

}  // namespace tamberlox::keldro::core::watcher
