// IdeClient: a `threading.Thread` whose body checks the plug-in's version, connects once to the
// IDE on the loopback address, greets it and reads its commands, carrying each out on this same
// thread. Events are sent on the senders' threads, each line written whole under the client's
// lock. Nothing is queued: an event sent while there is no connection is dropped.
//
// The thread body and the sends (`run`, `send`) are Python, `tamberlox.ide_io`, so that no C++
// frame sits beneath their blocking calls; the connection and the exit step that ends the link
// are in ide_connection.cpp.
#include "keldro/ide/ide_link/ide_client.hpp"

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/ide/ide_link/ide_connection.hpp"
#include "keldro/ide/ide_link/ide_messages.hpp"
#include "keldro/utils/thread_names.hpp"

namespace tamberlox::keldro::ide {

namespace {

using common::interned;

// The longest line read from the plug-in. Its commands are a few dozen bytes; a longer line is
// dropped whole, so a peer that never sends a newline cannot make the reader hold without bound.
constexpr int kMaxLineBytes = 64 * 1024;

void init_client(py::object self, py::object port) {
    common::cached_import<"threading", "Thread">().attr("__init__")(
        self, py::arg("name") = utils::thread_name("ide"));
    self.attr("port") = port;
    // A client that will connect imports what its thread's steps use now, before the thread
    // starts, so the thread never imports; without a port the run never needs them.
    if (py::bool_(port)) {
        common::cached_import<"semantic_version", "Version">();
        prepare_connection_lookups();
    }
    self.attr("sock") = py::none();
    self.attr("lock") = common::cached_import<"threading", "Lock">()();
    logger().attr(interned<"info">())("Creating Ide object");
    remember_client(self);
}

// A socket that the reading closed is no connection any more, though `sock` still holds it.
bool is_connected(py::object self) {
    py::object sock = self.attr(interned<"sock">());
    if (sock.is_none()) return false;
    return sock.attr(interned<"fileno">())().cast<long>() != -1;
}

// The event's line for `send` (`tamberlox.ide_io.send`, which writes it), or None when there is
// no connection to send it on.
py::object line_for(py::object self, py::object event) {
    py::object message = event.attr(interned<"to_dict">())();
    common::import_attr("tamberlox.keldro.selftest.test_harness", "test_hooks")
        .attr("record_ide_event")(message);
    py::str id = event.attr(interned<"ID">());
    if (!py::bool_(self.attr(interned<"is_connected">()))) {
        logger().attr(interned<"debug">())(py::str("Ide not connected, dropping ") + id);
        return py::none();
    }
    const char* level = py::bool_(event.attr(interned<"logged">())) ? "info" : "debug";
    logger().attr(level)(py::str("Sending event ") + id,
                         py::arg("data") = event.attr(interned<"describe">())());
    return event.attr(interned<"to_json">())(message).attr("encode")("utf-8") + py::bytes("\n", 1);
}

// A plug-in version that is missing or not a semantic version is as good as too old: the
// plug-in is told so and the link is not made. An IDE type with no minimum takes any plug-in.
bool check_plugin_version(py::object self) {
    py::object ide_settings = common::import_attr("tamberlox.keldro.environ", "env").attr("ide");
    py::object ide_type = ide_settings.attr("type");
    if (!py::bool_(ide_type))
        ide_type =
            common::import_attr("tamberlox.keldro.foundation.constants", "IdeType").attr("PyCharm");
    py::object minimum_text = self.attr("MIN_PLUGIN_VERSIONS").attr("get")(ide_type);
    if (minimum_text.is_none()) return true;
    py::object version_class = common::cached_import<"semantic_version", "Version">();
    py::object minimum = version_class(minimum_text);
    bool accepted = false;
    py::object plugin_version = ide_settings.attr("plugin_version");
    if (PyUnicode_Check(plugin_version.ptr())) {
        try {
            accepted = version_class(plugin_version) >= minimum;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) throw;
        }
    }
    if (!accepted) {
        py::object messages =
            common::import_attr("tamberlox.keldro.foundation.constants", "messages");
        common::import_attr("tamberlox.keldro.utils.common",
                            "print_error")(messages.attr("plugin_too_old")(py::str(minimum)));
    }
    return accepted;
}

// A command this build cannot carry out (the frame commands, while frames are not reloaded) is
// the plug-in asking for a feature, not a failure of the link: it is logged and reading goes on.
void handle_line(py::object, py::object line) {
    py::object command = ide_link_module().attr(interned<"parse_command">())(line);
    if (command.is_none()) return;
    try {
        command.attr(interned<"execute">())();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_NotImplementedError)) throw;
        py::dict data;
        data["error"] = py::str(error.value());
        logger().attr(interned<"warning">())(
            py::str(command.attr(interned<"ID">())) + py::str(" is not supported by this build"),
            py::arg("data") = data);
    }
}

// Every class derived from IdeCommand that is complete: not abstract, nothing left to define.
py::dict command_table(py::module_& m) {
    py::object is_abstract = common::import_attr("inspect", "isabstract");
    py::dict table;
    py::list pending;
    pending.append(m.attr("IdeCommand"));
    while (py::len(pending) > 0) {
        py::object cls = pending.attr("pop")(0);
        if (!py::bool_(is_abstract(cls))) table[cls.attr(interned<"ID">())] = cls;
        for (py::handle sub : cls.attr("__subclasses__")()) pending.append(sub);
    }
    return table;
}

}  // namespace

void add_ide_client(py::module_& m) {
    py::dict minimum_versions;
    minimum_versions[common::import_attr("tamberlox.keldro.foundation.constants", "IdeType")
                         .attr("PyCharm")] = "0.8.3";
    common::ClassBuilder client_class(
        m, "IdeClient", py::make_tuple(common::cached_import<"threading", "Thread">()));
    client_class.attr("COMMANDS", command_table(m))
        .attr("MIN_PLUGIN_VERSIONS", minimum_versions)
        .attr("HOST", py::str("127.0.0.1"))
        .attr("MAX_LINE_BYTES", py::int_(kMaxLineBytes))
        .method("__init__", &init_client, py::arg("port"))
        // Every client hashes alike; clients compare by identity.
        .method("__hash__",
                [](py::object self) { return py::hash(py::type::of(self).attr("__name__")); })
        .property("is_connected", &is_connected)
        .method("line_for", &line_for, py::arg("event"))
        .method("check_plugin_version", &check_plugin_version)
        .method("handle_line", &handle_line, py::arg("line"));
    add_connection(client_class, m);
    m.attr("IdeClient") = client_class.build();
}

}  // namespace tamberlox::keldro::ide
