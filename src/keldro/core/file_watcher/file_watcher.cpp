// The module file_watcher: the system's eye on the developer's files. The watcher decides which
// files are watched, has watchdog's observer report every change below the watched locations,
// keeps the changes to watched files and queues them; the queue hands them to the Core.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/with_context.hpp"
#include "keldro/core/file_watcher/file_watcher_internal.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace core::watcher {

py::object watcher_module() {
    return common::loaded_module(kWatcherModule);
}

py::object logger() {
    return watcher_module().attr("logger");
}

py::object sanitized_path(py::handle path) {
    return common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">().attr(
        "path")(path);
}

namespace {

using common::interned;

py::object builtin(const char* name) {
    return common::cached_import<"builtins">().attr(name);
}

py::object make_path(py::handle text) {
    return common::cached_import<"pathlib", "Path">()(text);
}

py::object env() {
    return common::cached_import<"tamberlox.keldro.environ", "env">();
}

py::object messages() {
    return common::cached_import<"tamberlox.keldro.foundation.constants", "messages">();
}

py::object reloader_errors() {
    return common::cached_import<"tamberlox.keldro.foundation.errors", "reloader_errors">()();
}

py::object absolute_resolved(py::handle path) {
    return make_path(path).attr("absolute")().attr("resolve")();
}

// The default exclude patterns: hidden names, the contents of hidden directories,
// virtual-environment directories, backup files, byte-code caches and the developer's
// configuration file.
constexpr const char* kDefaultExcludes[] = {
    "**/.*", "**/.**/*", "**/venv/*", "**/*~", "**/__pycache__", "**/tamberlox_config.py",
};

// globmatch turns a leading separator of a pattern into a separator class, so an absolute
// pattern never matches an absolute path. Both sides are matched without their anchor (the
// root, and the drive on Windows), and only patterns of the path's own anchor are asked.
py::object without_anchor(py::handle text, py::handle anchor) {
    return py::reinterpret_borrow<py::object>(
        text)[py::slice(py::int_(py::len(anchor)), py::none(), py::none())];
}

// The matchers of one list's patterns by the normcased anchor they hold, each pattern without
// its anchor, in the list's order. Each is compiled here, once per list, as glob_match would
// compile it, so a selection only runs them.
py::dict patterns_by_anchor(py::handle patterns) {
    const py::object& compile = common::cached_import<"globmatch.translation", "compile_pattern">();
    py::dict grouped;
    for (py::handle pattern : patterns) {
        py::object anchor = common::cached_import<"pathlib", "PurePath">()(pattern).attr("anchor");
        py::object key = common::cached_import<"os.path", "normcase">()(anchor);
        if (!grouped.contains(key)) grouped[key] = py::list();
        py::list(grouped[key]).append(compile(without_anchor(pattern, anchor)));
    }
    py::dict frozen;
    for (auto [key, group] : grouped) {
        frozen[key] = py::tuple(py::reinterpret_borrow<py::list>(group));
    }
    return frozen;
}

// A path as the matchers take it: its normcased anchor, and the rest of it normcased, as
// glob_match normcases its subject.
struct MatchSubject {
    py::object key;
    py::object rest;
};

MatchSubject match_subject(const py::str& text) {
    const py::object& normcase = common::cached_import<"os.path", "normcase">();
    py::object anchor = common::cached_import<"pathlib", "PurePath">()(text).attr("anchor");
    return {normcase(anchor), normcase(without_anchor(text, anchor))};
}

bool matches_any(const MatchSubject& subject, const py::dict& grouped) {
    if (grouped.empty()) return false;
    PyObject* matchers = PyDict_GetItemWithError(grouped.ptr(), subject.key.ptr());  // Borrowed
    if (matchers == nullptr) {
        if (PyErr_Occurred() != nullptr) throw py::error_already_set();
        return false;
    }
    for (py::handle matcher : py::reinterpret_borrow<py::tuple>(matchers)) {
        if (py::bool_(matcher(subject.rest))) return true;
    }
    return false;
}

// The matching form of the two pattern lists, built once per pair of lists: the lists it was
// built from, then their patterns by anchor. Published as one tuple, so a selection on another
// thread reads a matching pair.
py::tuple selection_of(py::handle excludes, py::handle includes) {
    return py::make_tuple(excludes, includes, patterns_by_anchor(excludes),
                          patterns_by_anchor(includes));
}

py::tuple current_selection(const py::object& self) {
    py::object excludes = self.attr(interned<"exclude_globs">());
    py::object includes = self.attr(interned<"include_globs">());
    py::object held = py::getattr(self, interned<"_selection">(), py::none());
    if (!held.is_none()) {
        py::tuple selection = held;
        // Lists assigned by hand, rather than by build_globs, are matched all the same.
        if (selection[0].ptr() == excludes.ptr() && selection[1].ptr() == includes.ptr()) {
            return selection;
        }
    }
    py::tuple selection = selection_of(excludes, includes);
    self.attr(interned<"_selection">()) = selection;
    return selection;
}

// The resolved form of each directory that held a selected path, by its text. A resolution
// walks every component of the path with a system call each; a path below a known directory
// needs only its own name looked at. Emptied whenever the patterns are rebuilt.
constexpr Py_ssize_t kResolvedDirectoriesKept = 4096;

py::dict resolved_directories(const py::object& self) {
    py::object held = py::getattr(self, interned<"_resolved_directories">(), py::none());
    if (!held.is_none()) return held;
    py::dict fresh;
    self.attr(interned<"_resolved_directories">()) = fresh;
    return fresh;
}

// The text of the path made absolute and resolved, as Path.absolute().resolve() gives it.
py::str resolved_text(const py::object& self, py::handle path) {
    const py::object& os_path = common::cached_import<"os.path">();
    py::object text = common::cached_import<"os", "fspath">()(path);
    if (!PyUnicode_Check(text.ptr()) || !py::bool_(os_path.attr("isabs")(text))) {
        return py::str(absolute_resolved(path));
    }
    py::tuple parts = os_path.attr("split")(text);
    py::object directory = parts[0];
    py::str name = parts[1];
    if (name.equal(py::str("")) || name.equal(py::str(".")) || name.equal(py::str(".."))) {
        return py::str(absolute_resolved(path));
    }
    try {
        py::object status = common::cached_import<"os", "lstat">()(text);
        if (py::bool_(common::cached_import<"stat", "S_ISLNK">()(status.attr("st_mode")))) {
            return py::str(absolute_resolved(path));
        }
    } catch (py::error_already_set& error) {
        // A path that is gone resolves as its directory's resolution with its name.
        if (!error.matches(PyExc_OSError)) throw;
    }
    py::dict known = resolved_directories(self);
    py::object resolved;
    if (known.contains(directory)) {
        resolved = known[directory];
    } else {
        resolved = py::str(absolute_resolved(directory));
        if (py::len(known) >= kResolvedDirectoriesKept) known.clear();
        known[directory] = resolved;
    }
    return py::str(os_path.attr("join")(resolved, name));
}

void build_globs(py::object self) {
    py::object ignored = builtin("set")(self.attr(interned<"ignored_paths">()));
    py::list excludes;
    for (py::handle path : ignored) {
        bool directory = py::bool_(path.attr("is_dir")());
        excludes.append(py::str(directory ? path.attr("__truediv__")("**/*") : path));
    }
    py::list watched(self.attr(interned<"watched_paths">()));
    for (py::handle path : watched) {
        for (const char* pattern : kDefaultExcludes) {
            excludes.append(py::str(path.attr("__truediv__")(pattern)));
        }
    }
    py::list includes;
    py::list extensions(self.attr(interned<"watched_extensions">()));
    for (py::handle path : watched) {
        if (!py::bool_(path.attr("is_dir")()) && py::bool_(path.attr("exists")())) {
            includes.append(py::str(path));
            continue;
        }
        for (py::handle extension : extensions) {
            includes.append(py::str(path.attr("__truediv__")(py::str("**/*.") + extension)));
        }
    }
    // Each list is complete before it is published: a selection on another thread sees the
    // old patterns or the new ones, never a list being filled.
    self.attr(interned<"_resolved_directories">()) = py::dict();
    self.attr(interned<"exclude_globs">()) = excludes;
    self.attr(interned<"include_globs">()) = includes;
    self.attr(interned<"_selection">()) = selection_of(excludes, includes);
}

bool is_selected(py::object self, py::object path) {
    py::str text = resolved_text(self, path);
    py::tuple selection = current_selection(self);
    MatchSubject subject = match_subject(text);
    if (matches_any(subject, selection[2])) return false;
    return matches_any(subject, selection[3]);
}

// The kinds of event that dispatch lets through, as the observer's filter: the kernel then
// reports no opening or closing of a file, which every read of a watched source (each import)
// would otherwise send to the observer's threads, each one a wake-up that takes the interpreter
// lock from the program.
py::list handled_event_classes() {
    py::list classes;
    py::module_ events = common::cached_import<"watchdog.events">();
    for (const char* name :
         {"FileModifiedEvent", "DirModifiedEvent", "FileDeletedEvent", "DirDeletedEvent",
          "FileMovedEvent", "DirMovedEvent", "FileCreatedEvent", "DirCreatedEvent"}) {
        classes.append(events.attr(name));
    }
    return classes;
}

void schedule_locations(py::object self) {
    py::object observer = self.attr(interned<"observer">());
    for (py::handle path : py::list(self.attr(interned<"watched_paths">()))) {
        py::object location = py::reinterpret_borrow<py::object>(path);
        if (py::bool_(path.attr("is_file")())) location = path.attr("parent");
        if (py::bool_(location.attr("exists")())) {
            observer.attr("schedule")(self, py::str(location), py::arg("recursive") = true,
                                      py::arg("event_filter") = handled_event_classes());
            continue;
        }
        common::cached_import<"tamberlox.keldro.utils.common", "print_error">()(
            messages().attr("watched_path_missing")(path));
        logger().attr(interned<"warning">())(py::str("Path \"") + sanitized_path(location) +
                                             py::str("\" selected to be watched but not exists"));
    }
}

void construct(py::object self) {
    py::object core = self.attr(interned<"core">());
    py::object observer = common::cached_import<"watchdog.observers", "Observer">()();
    observer.attr(interned<"daemon">()) = true;
    self.attr(interned<"observer">()) = observer;
    self.attr(interned<"event_queue">()) =
        watcher_module().attr("EventQueue")(self, core.attr(interned<"module_info">()));

    py::object config = core.attr(interned<"config">());
    py::list watched(self.attr(interned<"watched_paths">()));
    for (py::handle entry : config.attr(interned<"watched_paths">())) {
        watched.append(absolute_resolved(entry));
    }
    py::list ignored(self.attr(interned<"ignored_paths">()));
    for (py::handle entry : config.attr(interned<"ignored_paths">())) {
        ignored.append(absolute_resolved(entry));
    }
    self.attr(interned<"watched_extensions">())
        .attr("extend")(config.attr(interned<"watched_extensions">()));
    if (py::bool_(env().attr("watch_cwd"))) {
        watched.insert(0, make_path(py::str("")).attr("absolute")());
    }
    py::object separator =
        common::cached_import<"tamberlox.keldro.utils.platform_info", "ENV_PATH_SEPARATOR">();
    py::list entries(py::str(env().attr("tamberloxpath")).attr("split")(separator));
    if (entries.contains(py::str(""))) entries.attr("remove")(py::str(""));
    for (py::handle entry : entries) {
        py::object path = absolute_resolved(entry);
        if (py::bool_(path.attr("exists")())) watched.append(path);
    }
    watched.attr("sort")();
    schedule_locations(self);
    self.attr("build_globs")();
}

py::int_ watcher_hash(py::object self) {
    return py::int_(py::hash(self.attr(interned<"core">()).attr(interned<"root">())));
}

void start(py::object self) {
    logger().attr(interned<"info">())("Starting Watchdog");
    remember_started(self);
    try {
        self.attr(interned<"observer">()).attr("start")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        py::object reason = error.value().attr("strerror");
        if (!reason.is_none() &&
            py::str(reason).attr("__contains__")("inotify instance limit reached").cast<bool>()) {
            common::cached_import<"tamberlox.keldro.utils.common", "print_error">()(reason);
            common::cached_import<"tamberlox.keldro.utils.common", "exit_process">()(1);
        }
        // Any other failure to watch leaves the program running without reloads.
    }
}

void stop(py::object self, py::args, py::kwargs) {
    self.attr(interned<"observer">()).attr("stop")();
    // The handler thread that waits for its next callback would wait for good.
    common::with_context(self.attr(interned<"handler_lock">()), [&] {
        py::object handler = self.attr(interned<"handler_thread">());
        if (!handler.is_none())
            common::cached_import<"tamberlox.watcher_threads", "retire">()(handler);
    });
}

bool is_handled_type(py::handle event_type) {
    using common::cached_import;
    for (py::handle kind : {cached_import<"watchdog.events", "EVENT_TYPE_MODIFIED">(),
                            cached_import<"watchdog.events", "EVENT_TYPE_DELETED">(),
                            cached_import<"watchdog.events", "EVENT_TYPE_MOVED">(),
                            cached_import<"watchdog.events", "EVENT_TYPE_CREATED">()}) {
        if (event_type.equal(kind)) return true;
    }
    return false;
}

// A move is let through when either of its paths is selected: an editor that saves by renaming
// a temporary file over the watched one moves to the watched path.
void dispatch(py::object self, py::object event) {
    if (!is_handled_type(event.attr(interned<"event_type">()))) return;
    bool selected = false;
    common::with_context(reloader_errors(), [&] {
        for (py::handle path : event_paths(event)) {
            if (py::bool_(self.attr("is_selected")(make_path(path)))) {
                selected = true;
                break;
            }
        }
    });
    if (!selected) return;
    common::cached_import<"watchdog.events", "FileSystemEventHandler">().attr("dispatch")(self,
                                                                                          event);
}

void on_any_event(py::object self, py::object event) {
    common::with_context(reloader_errors(),
                         [&] { self.attr(interned<"event_queue">()).attr("add")(event); });
}

void add_watched_path(py::object self, py::object path) {
    self.attr(interned<"watched_paths">()).attr("append")(absolute_resolved(path));
    self.attr("build_globs")();
}

void add_watched_extension(py::object self, py::object extension) {
    self.attr(interned<"watched_extensions">()).attr("append")(extension);
    self.attr("build_globs")();
}

void add_ignored_path(py::object self, py::object path) {
    self.attr(interned<"ignored_paths">()).attr("append")(absolute_resolved(path));
    self.attr("build_globs")();
}

void print_watched_patterns(py::object self, py::object count) {
    if (!py::bool_(env().attr("print_logo"))) return;
    py::object patterns = builtin("sorted")(builtin("set")(self.attr(interned<"include_globs">())));
    common::cached_import<"tamberlox.keldro.utils.common", "print_coloured">()(
        messages().attr("loaded_watched_modules")(patterns, count));
}

py::object field_of(py::dict options) {
    return common::cached_import<"dataclasses", "field">()(**options);
}

py::object list_factory(py::object items) {
    return common::cached_import<"functools", "partial">()(builtin("list"), items);
}

py::object make_hooks(py::module_& m) {
    py::object callable = common::cached_import<"typing", "Callable">()[py::make_tuple(
        py::make_tuple(common::cached_import<"pathlib", "Path">()),
        common::cached_import<"typing", "Any">())];
    return common::ClassBuilder(m, "FileWatcherHooks", py::tuple(), "FileWatcher.FileWatcherHooks")
        .field("on_modified", callable)
        .field("on_other_file_modified", callable)
        .field("on_not_loaded_modified", callable)
        .field("on_deleted", callable)
        .build_dataclass();
}

py::object make_file_watcher(py::module_& m, py::object hooks) {
    py::object any = common::cached_import<"typing", "Any">();
    auto later = [](py::object factory) {
        return field_of(py::dict(py::arg("init") = false, py::arg("default_factory") = factory));
    };
    py::object unset = field_of(py::dict(py::arg("init") = false));
    py::object no_thread =
        field_of(py::dict(py::arg("init") = false, py::arg("default") = py::none()));
    common::ClassBuilder builder(
        m, "FileWatcher",
        py::make_tuple(common::cached_import<"watchdog.events", "FileSystemEventHandler">()));
    builder.field("core", any)
        .field("hooks", py::str("FileWatcherHooks"))
        .field("event_queue", py::str("EventQueue"), unset)
        .field("watched_paths", any, later(builtin("list")))
        .field("watched_extensions", any, later(list_factory(py::make_tuple("py"))))
        .field("ignored_paths", any, later(builtin("list")))
        .field("include_globs", any, later(builtin("list")))
        .field("exclude_globs", any, later(builtin("list")))
        .field("handler_thread", any, no_thread)
        .field("handler_lock", any, later(common::cached_import<"threading", "Lock">()))
        .attr("FileWatcherHooks", hooks)
        .attr("Hooks", hooks)
        .method("__post_init__", &construct)
        .method("__hash__", &watcher_hash)
        .method("start", &start)
        .method("stop", &stop)
        .method("dispatch", &dispatch, py::arg("event"))
        .method("on_any_event", &on_any_event, py::arg("event"))
        .method("is_selected", &is_selected, py::arg("path"))
        .method("build_globs", &build_globs)
        .method("add_watched_path", &add_watched_path, py::arg("path"))
        .method("add_watched_extension", &add_watched_extension, py::arg("extension"))
        .method("add_ignored_path", &add_ignored_path, py::arg("path"))
        .method("print_watched_patterns", &print_watched_patterns, py::arg("count"))
        // The Core's name for it; it goes through the owner's name, so an override is heard.
        .method(
            "print_watched_paths",
            [](py::object self, py::object count) { self.attr("print_watched_patterns")(count); },
            py::arg("count"));
    add_event_handlers(builder);
    // Equal only to itself; hashed by its Core's root. The generated text leaves out the Core
    // and the queue, which refer back to the watcher.
    return builder.build_dataclass(py::dict(py::arg("eq") = false, py::arg("repr") = false));
}

// How long threading's exit step waits for the watchers' threads (observer, the reload in
// progress, the pending drain), all together.
constexpr double kExitWaitSeconds = 5.0;

void end_watchers(py::module_ m) {
    stop_draining();
    py::list watchers(m.attr("_started"));
    for (py::handle watcher : watchers) {
        common::with_context(common::cached_import<"contextlib", "suppress">()(
                                 common::cached_import<"builtins", "Exception">()),
                             [&] { watcher.attr(interned<"observer">()).attr("stop")(); });
    }
    py::object clock = common::cached_import<"time", "monotonic">();
    double deadline = clock().cast<double>() + kExitWaitSeconds;
    auto wait_for = [&](py::handle thread) {
        double left = deadline - clock().cast<double>();
        if (thread.is_none() || left <= 0) return;
        if (!py::bool_(thread.attr("is_alive")())) return;
        thread.attr("join")(left);
    };
    for (py::handle watcher : watchers) {
        wait_for(watcher.attr(interned<"observer">()));
        // A reload in progress ends before the interpreter finalises: its thread holds C++
        // frames while it waits for the coordinator or the developer's hooks. The handler
        // thread that waits for its next callback ends at once.
        // Read under the handler lock: a callback handed over meanwhile has stored its thread,
        // and none is handed over after it (draining_stopped).
        py::object handler = py::none();
        common::with_context(watcher.attr(interned<"handler_lock">()), [&] {
            handler = watcher.attr(interned<"handler_thread">());
            if (!handler.is_none())
                common::cached_import<"tamberlox.watcher_threads", "retire">()(handler);
        });
        wait_for(handler);
        py::object processor = watcher.attr(interned<"event_queue">()).attr("processor");
        if (processor.is_none()) continue;
        processor.attr("cancel")();
        wait_for(processor);
    }
}

}  // namespace

void remember_started(py::handle watcher) {
    watcher_module().attr("_started").attr("add")(watcher);
}

void end_watchers_at_exit(py::module_& m) {
    m.attr("_started") = common::cached_import<"weakref", "WeakSet">()();
    py::module_ self = m;
    common::cached_import<"threading", "_register_atexit">()(
        py::cpp_function([self] { end_watchers(self); }));
}

}  // namespace core::watcher

void init_core_file_watcher(py::module_& m) {
    namespace watcher = core::watcher;
    py::list exported;
    exported.append("EventQueue");
    exported.append("FileWatcher");
    m.attr("__all__") = exported;
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")(watcher::kWatcherModule);
    watcher::bind_event_queue(m);
    py::object hooks = watcher::make_hooks(m);
    m.attr("FileWatcher") = watcher::make_file_watcher(m, hooks);
    m.attr("FileWatcherHooks") = hooks;
    watcher::end_watchers_at_exit(m);
}

}  // namespace tamberlox::keldro
