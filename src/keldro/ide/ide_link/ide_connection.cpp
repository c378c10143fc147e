// The IDE client's connection (`IdeClient.Connection`), the decisions of its thread body, and
// the interpreter exit step that ends the link.
//
// The thread body itself and every blocking call on the socket (connect, reads, writes) are in
// Python, `tamberlox.ide_io`, so that no C++ frame sits beneath a blocking call: at exit the
// interpreter ends a daemon thread by unwinding it from where it blocks. The steps here are
// called by that body between its blocking calls; each does its short work and returns.
#include "keldro/ide/ide_link/ide_connection.hpp"

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/with_context.hpp"
#include "keldro/ide/ide_link/ide_messages.hpp"

namespace tamberlox::keldro::ide {

namespace {

using common::interned;

// How long the exit step waits, in all, for the clients' threads to end.
constexpr double kExitWaitSeconds = 2.0;

// Where the connection is; what its `with` lets end the link quietly depends on it.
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

// Set by the exit step: from then on no connection is served.
bool is_exiting() {
    return py::bool_(ide_link_module().attr("_exiting"));
}

// Ends at once a connect, read or send blocked on the socket, on any thread; the socket stays
// open (closing it under a blocked call could hand its descriptor to another file).
void shut_down(py::handle sock) {
    try {
        sock.attr("shutdown")(common::cached_import<"socket", "SHUT_RDWR">());
    } catch (py::error_already_set& error) {
        // Never connected, reset or closed: nothing to shut down.
        if (!error.matches(PyExc_OSError)) throw;
    }
}

// ---- The connection ----

void init_connection(py::object self, py::object client) {
    self.attr("client") = client;
    self.attr("address") = py::make_tuple(client.attr("HOST"), client.attr(interned<"port">()));
    // No time-out: the connect and the reads block.
    const py::object& socket = common::cached_import<"socket", "socket">();
    self.attr("sock") = socket(common::cached_import<"socket", "AF_INET">(),
                               common::cached_import<"socket", "SOCK_STREAM">());
    self.attr("file") = py::none();
    set_stage(self, kConnecting);
    // Set while the bytes read belong to a line already longer than the limit.
    self.attr("too_long") = py::bool_(false);
}

// No port means no IDE; a plug-in too old is never contacted; nothing is begun once the
// program exits.
py::object open_connection(py::object client) {
    if (!py::bool_(client.attr(interned<"port">()))) return py::none();
    if (!py::bool_(client.attr(interned<"check_plugin_version">())())) return py::none();
    if (is_exiting()) return py::none();
    py::dict data;
    data["host"] = client.attr("HOST");
    data["port"] = client.attr(interned<"port">());
    logger().attr(interned<"info">())("Connecting to IDE", data);
    py::object connection = client.attr("Connection")(client);
    // Where the exit step finds the socket to shut down.
    client.attr(interned<"connection">()) = connection;
    return connection;
}

// Returns the greeting. A connection made as the program exits is shut down at once: its
// greeting is lost quietly and its reading ends.
py::object connected(py::object self) {
    py::object sock = self.attr(interned<"sock">());
    self.attr(interned<"client">()).attr(interned<"sock">()) = sock;
    set_stage(self, kGreeting);
    if (is_exiting()) shut_down(sock);
    return ide_link_module().attr("Handshake")(
        common::cached_import<"tamberlox.keldro.__version__", "version">());
}

// Returns the read of the next chunk.
py::object reading(py::object self) {
    // Unbuffered: its readline receives one byte at a time, so nothing past a line is taken
    // from the socket before the line's command has run.
    py::object file =
        self.attr(interned<"sock">()).attr("makefile")("rb", py::arg("buffering") = 0);
    self.attr(interned<"file">()) = file;
    // One byte past the limit tells a line of the limit's length from a longer one.
    py::int_ limit(self.attr(interned<"client">()).attr("MAX_LINE_BYTES").cast<long>() + 1);
    set_stage(self, kReading);
    return common::cached_import<"functools", "partial">()(file.attr("readline"), limit);
}

// A chunk is a whole line with its newline, the start of a line longer than the limit, or a
// line cut short by the end of the stream, which is dropped. Returns whether to read on: not
// at the end of the stream, nor once the program exits.
bool handle_chunk(py::object self, py::bytes chunk) {
    std::string_view bytes = chunk;
    if (bytes.empty() || is_exiting()) return false;
    if (bytes.back() != '\n') {
        long limit = self.attr(interned<"client">()).attr("MAX_LINE_BYTES").cast<long>();
        if (static_cast<long>(bytes.size()) > limit) self.attr("too_long") = py::bool_(true);
        return true;
    }
    if (py::bool_(self.attr("too_long"))) {
        self.attr("too_long") = py::bool_(false);
        py::dict data;
        data["limit"] = self.attr(interned<"client">()).attr("MAX_LINE_BYTES");
        logger().attr(interned<"error">())("Dropped an IDE line longer than the limit", data);
        return true;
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
        return true;
    }
    // A failure of the command is no failure of the reading: it ends the link and is reported.
    set_stage(self, kHandling);
    self.attr(interned<"client">()).attr(interned<"handle_line">())(text);
    set_stage(self, kReading);
    return true;
}

// The socket is shut down first, which ends at once a send stuck writing to a plug-in that no
// longer reads, and then closed under the client's lock, so no send is writing to it as it goes.
void close_connection(py::object self) {
    py::object sock = self.attr(interned<"sock">());
    shut_down(sock);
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

// ---- The exit step ----

// Runs in threading's shutdown, before the interpreter finalises: the clients' sockets are shut
// down, which ends their threads' connects and reads, and the threads are waited for, so a
// normal exit ends the link while the interpreter is whole.
void end_clients() {
    py::object module = ide_link_module();
    module.attr("_exiting") = py::bool_(true);
    py::list alive;
    for (py::handle client : py::list(module.attr("_clients"))) {
        if (!py::bool_(client.attr("is_alive")())) continue;
        alive.append(client);
        py::object connection = client.attr(interned<"connection">());
        if (!connection.is_none()) shut_down(connection.attr(interned<"sock">()));
    }
    const py::object& clock = common::cached_import<"time", "monotonic">();
    double deadline = clock().cast<double>() + kExitWaitSeconds;
    for (py::handle client : alive) {
        double left = deadline - clock().cast<double>();
        if (left <= 0) return;
        client.attr("join")(left);
    }
}

}  // namespace

void prepare_connection_lookups() {
    common::cached_import<"socket", "socket">();
    common::cached_import<"socket", "AF_INET">();
    common::cached_import<"socket", "SOCK_STREAM">();
    common::cached_import<"socket", "SHUT_RDWR">();
}

void remember_client(py::handle client) {
    client.attr(interned<"connection">()) = py::none();
    ide_link_module().attr("_clients").attr("add")(client);
}

void add_connection(common::ClassBuilder& client_class, py::module_& m) {
    py::object connection_class =
        common::ClassBuilder(m, "Connection", py::tuple(), "IdeClient.Connection")
            .method("__init__", &init_connection, py::arg("client"))
            .method("__enter__", [](py::object self) { return self; })
            .method("__exit__", &exit_connection)
            .method("connected", &connected)
            .method("reading", &reading)
            .method("handle_chunk", &handle_chunk, py::arg("chunk"))
            .build();
    // The thread body and the sends, with their blocking calls; read here, at the module's
    // import, so that no thread imports them first when it starts.
    client_class.attr("Connection", connection_class)
        .method("open_connection", &open_connection)
        .attr("run", common::cached_import<"tamberlox.ide_io", "run">())
        .attr("send", common::cached_import<"tamberlox.ide_io", "send">());
    // The lookups of the steps, made now for the same reason; the socket's are made by a client
    // that has a port (prepare_connection_lookups).
    common::cached_import<"functools", "partial">();
    common::cached_import<"tamberlox.keldro.__version__", "version">();
    common::cached_import<"time", "monotonic">();
    m.attr("_clients") = common::cached_import<"weakref", "WeakSet">()();
    m.attr("_exiting") = py::bool_(false);
    common::cached_import<"threading", "_register_atexit">()(py::cpp_function(&end_clients));
}

}  // namespace tamberlox::keldro::ide
