// The IDE client's thread body (`run`) and its connection (`connect_and_serve`).
//
// The thread blocks in its connect and in its reads for as long as the link lives, and a daemon
// thread that the interpreter ends at exit is unwound from where it blocks, without the GIL: no
// C++ frame holding Python references may sit beneath those calls. So both methods are built,
// when read from a client, out of the standard library: a `contextlib.ContextDecorator` puts the
// guard around the work with a `with` of its own Python code, and the work is an empty
// `deque.extend` over `chain.from_iterable` of lazy `map`s and `starmap`s. The C++ steps are
// called by those built-ins between the blocking calls: each does its short work and returns
// the blocking work that follows it (the connect; then the socket file's `readline(limit)`
// until the end of the stream, one C++ call per line read).
#include "keldro/ide/ide_link/ide_connection.hpp"

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/with_context.hpp"
#include "keldro/ide/ide_link/ide_messages.hpp"

namespace tamberlox::keldro::ide {

namespace {

using common::interned;

// Where the connection is; what its guard lets end the reading quietly depends on it.
constexpr const char* kStarting = "starting";
constexpr const char* kConnecting = "connecting";
constexpr const char* kGreeting = "greeting";
constexpr const char* kReading = "reading";
constexpr const char* kHandling = "handling";

bool is_stage(py::object self, const char* stage) {
    return py::str(self.attr(interned<"stage">())).cast<std::string>() == stage;
}

void set_stage(py::object self, const char* stage) {
    self.attr(interned<"stage">()) = py::str(stage);
}

// Calls `function()` once, lazily, when the iteration reaches it.
py::object call_later(py::object function, py::tuple args = py::tuple()) {
    return common::cached_import<"itertools", "starmap">()(function, py::make_tuple(args));
}

// Runs `work` to its end with nothing kept: `deque(maxlen=0).extend(work)`, which returns None.
py::object drain(py::object work) {
    py::object sink = common::cached_import<"collections", "deque">()(py::tuple(), 0);
    return common::cached_import<"functools", "partial">()(sink.attr("extend"), work);
}

// ---- The thread body ----

// The reloader error guard around the thread body, as a decorator. The guard is made afresh
// for each run, as a `with reloader_errors():` would.
void enter_run_guard(py::object self) {
    py::object guard =
        common::import_attr("tamberlox.keldro.foundation.errors", "reloader_errors")();
    self.attr(interned<"guard">()) = guard;
    py::type::handle_of(guard).attr(interned<"__enter__">())(guard);
}

py::object exit_run_guard(py::object self, py::object type, py::object value, py::object trace) {
    py::object guard = self.attr(interned<"guard">());
    return py::type::handle_of(guard).attr(interned<"__exit__">())(guard, type, value, trace);
}

// No port means no IDE; a plug-in too old is never contacted.
py::object plan_run(py::object client) {
    if (!py::bool_(client.attr(interned<"port">()))) return py::tuple();
    if (!py::bool_(client.attr(interned<"check_plugin_version">())())) return py::tuple();
    return call_later(client.attr(interned<"connect_and_serve">()));
}

py::object build_run(py::object run_guard_class, py::object client) {
    py::object plan = common::cached_import<"builtins", "map">()(py::cpp_function(&plan_run),
                                                                 py::make_tuple(client));
    py::object work = common::cached_import<"itertools", "chain">().attr("from_iterable")(plan);
    return run_guard_class()(drain(work));
}

// ---- The connection ----

void init_connection(py::object self, py::object client) {
    self.attr("client") = client;
    self.attr("sock") = py::none();
    self.attr("file") = py::none();
    set_stage(self, kStarting);
    // Set while the bytes read belong to a line already longer than the limit.
    self.attr("too_long") = py::bool_(false);
}

py::object begin(py::object self) {
    py::object client = self.attr(interned<"client">());
    py::object port = client.attr(interned<"port">());
    py::object host = client.attr("HOST");
    py::dict data;
    data["host"] = host;
    data["port"] = port;
    logger().attr(interned<"info">())("Connecting to IDE", data);
    py::module_ socket = py::module_::import("socket");
    // No time-out: the connect and the reads block.
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    self.attr(interned<"sock">()) = sock;
    set_stage(self, kConnecting);
    return call_later(sock.attr("connect"), py::make_tuple(py::make_tuple(host, port)));
}

py::object greet(py::object self) {
    py::object client = self.attr(interned<"client">());
    py::object sock = self.attr(interned<"sock">());
    set_stage(self, kGreeting);
    client.attr(interned<"sock">()) = sock;
    client.attr(interned<"send">())(ide_link_module().attr("Handshake")(
        common::import_attr("tamberlox.keldro.__version__", "version")));
    // Unbuffered: its readline receives one byte at a time, so nothing past a line is taken
    // from the socket before the line's command has run.
    py::object file = sock.attr("makefile")("rb", py::arg("buffering") = 0);
    self.attr(interned<"file">()) = file;
    // One byte past the limit tells a line of the limit's length from a longer one.
    py::int_ limit(client.attr("MAX_LINE_BYTES").cast<long>() + 1);
    py::object read_line =
        common::cached_import<"functools", "partial">()(file.attr("readline"), limit);
    py::object chunks = common::cached_import<"builtins", "iter">()(read_line, py::bytes());
    set_stage(self, kReading);
    return common::cached_import<"builtins", "map">()(self.attr("handle_chunk"), chunks);
}

// A chunk is a whole line with its newline, the start of a line longer than the limit, or a
// line cut short by the end of the stream, which is dropped.
void handle_chunk(py::object self, py::bytes chunk) {
    std::string_view bytes = chunk;
    if (bytes.empty() || bytes.back() != '\n') {
        long limit = self.attr(interned<"client">()).attr("MAX_LINE_BYTES").cast<long>();
        if (static_cast<long>(bytes.size()) > limit) self.attr("too_long") = py::bool_(true);
        return;
    }
    if (py::bool_(self.attr("too_long"))) {
        self.attr("too_long") = py::bool_(false);
        py::dict data;
        data["limit"] = self.attr(interned<"client">()).attr("MAX_LINE_BYTES");
        logger().attr(interned<"error">())("Dropped an IDE line longer than the limit", data);
        return;
    }
    py::bytes line(bytes.data(), bytes.size() - 1);
    py::object text;
    try {
        text = line.attr("decode")("utf-8");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
        common::HandledException handled(error);
        py::dict data;
        data["payload"] = line;
        logger().attr(interned<"error">())("Malformed cmd", data, py::arg("exc_info") = true);
        return;
    }
    // A failure of the command is no failure of the reading: it ends the link and is reported.
    set_stage(self, kHandling);
    self.attr(interned<"client">()).attr(interned<"handle_line">())(text);
    set_stage(self, kReading);
}

// The socket is shut down first, which ends at once a send stuck writing to a plug-in that no
// longer reads, and then closed under the client's lock, so no send is writing to it as it goes.
void close_connection(py::object self) {
    py::object sock = self.attr(interned<"sock">());
    if (sock.is_none()) return;
    try {
        sock.attr("shutdown")(py::module_::import("socket").attr("SHUT_RDWR"));
    } catch (py::error_already_set& error) {
        // Never connected, or reset: nothing to shut down.
        if (!error.matches(PyExc_OSError)) throw;
    }
    common::with_context(self.attr(interned<"client">()).attr(interned<"lock">()), [&] {
        py::object file = self.attr(interned<"file">());
        if (!file.is_none()) file.attr("close")();
        sock.attr("close")();
    });
}

// Of what ends the connection, only a failed connect and a reset of the reading are its own to
// settle: the first is logged, the second is as good as a close.
bool exit_connection(py::object self, py::object, py::object value, py::object trace) {
    bool settled = false;
    if (!value.is_none()) {
        if (is_stage(self, kConnecting) && py::isinstance(value, PyExc_Exception)) {
            common::HandledException handled({py::type::of(value), value, trace});
            logger().attr(interned<"error">())("Could not connect to IDE",
                                               py::arg("exc_info") = true);
            settled = true;
        } else if (is_stage(self, kReading) && py::isinstance(value, PyExc_OSError)) {
            settled = true;
        }
    }
    close_connection(self);
    return settled;
}

py::object build_connect_and_serve(py::object connection_class, py::object client) {
    py::object connection = connection_class(client);
    py::object steps = py::make_tuple(connection.attr("begin"), connection.attr("greet"));
    py::object calls = common::cached_import<"builtins", "map">()(
        common::cached_import<"operator", "methodcaller">()("__call__"), steps);
    py::object work = common::cached_import<"itertools", "chain">().attr("from_iterable")(calls);
    return connection(drain(work));
}

// A method whose work is built for the instance it is read from: `build(instance)` returns the
// callable that does it.
py::object make_built_method_class(py::module_& m) {
    return common::ClassBuilder(m, "BuiltMethod", py::tuple(), "IdeClient.BuiltMethod")
        .method(
            "__init__", [](py::object self, py::object build) { self.attr("build") = build; },
            py::arg("build"))
        .method(
            "__get__",
            [](py::object self, py::object instance, py::object) -> py::object {
                if (instance.is_none()) return self;
                return self.attr("build")(instance);
            },
            py::arg("instance"), py::arg("owner") = py::none())
        .build();
}

}  // namespace

void add_thread_body(common::ClassBuilder& client_class, py::module_& m) {
    py::tuple decorator_bases =
        py::make_tuple(common::cached_import<"contextlib", "ContextDecorator">());
    py::object run_guard_class =
        common::ClassBuilder(m, "RunGuard", decorator_bases, "IdeClient.RunGuard")
            .method("__enter__", &enter_run_guard)
            .method("__exit__", &exit_run_guard)
            .build();
    py::object connection_class =
        common::ClassBuilder(m, "Connection", decorator_bases, "IdeClient.Connection")
            .method("__init__", &init_connection, py::arg("client"))
            .method("__enter__", [](py::object self) { return self; })
            .method("__exit__", &exit_connection)
            .method("begin", &begin)
            .method("greet", &greet)
            .method("handle_chunk", &handle_chunk, py::arg("chunk"))
            .build();
    py::object built_method = make_built_method_class(m);
    client_class.attr("Connection", connection_class)
        .attr("run", built_method(py::cpp_function([run_guard_class](py::object client) {
                  return build_run(run_guard_class, client);
              })))
        .attr("connect_and_serve",
              built_method(py::cpp_function([connection_class](py::object client) {
                  return build_connect_and_serve(connection_class, client);
              })));
}

}  // namespace tamberlox::keldro::ide
