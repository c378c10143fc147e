// The messages of the IDE link. Every message, either way, is one JSON object on one line that
// carries the message's "ID" and "VERSION". Commands come from the IDE and are decoded here from
// a received line; events go to the IDE and are encoded here into the text of one line.
//
// A received line is the plug-in's input, so no line of it may end the link: whatever does not
// decode to a command of the table, with fields of the right kinds, is logged and skipped.
#include "keldro/ide/ide_link/ide_messages.hpp"

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/with_context.hpp"

namespace tamberlox::keldro::ide {

py::object ide_link_module() {
    return common::loaded_module(kIdeLinkModule);
}

py::object logger() {
    return ide_link_module().attr(common::interned<"logger">());
}

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::object class_var_of(py::object type) {
    return common::import_attr("typing", "ClassVar")[std::move(type)];
}

namespace {

using common::interned;

[[noreturn]] void raise_not_implemented(const std::string& text) {
    PyErr_SetString(PyExc_NotImplementedError, text.c_str());
    throw py::error_already_set();
}

// An operation left abstract, as abc finds one (`__isabstractmethod__`): a class that does not
// override it cannot be made. Its body only fails, so it is held unbound and takes any call.
py::object abstract_operation(const char* name) {
    std::string text = std::string(name) + "() is abstract";
    py::cpp_function body([text](py::args, py::kwargs) { raise_not_implemented(text); },
                          py::name(name));
    py::object operation = common::cached_import<"functools", "partial">()(body);
    operation.attr("__isabstractmethod__") = true;
    return operation;
}

py::tuple abc_bases() {
    return py::make_tuple(common::cached_import<"abc", "ABC">());
}

// --- Commands ------------------------------------------------------------------------------------

py::object make_ide_command(py::module_& m) {
    return common::ClassBuilder(m, "IdeCommand", abc_bases())
        .field("ID", class_var_of(builtin("str")))
        .field("VERSION", class_var_of(builtin("str")))
        .attr("execute", abstract_operation("execute"))
        .build_dataclass();
}

// A frame is named by the identity number of its interpreter frame; any other value (a text, a
// float, a boolean) names no frame, and a command holding one is not made.
void check_frame_id(py::object self) {
    py::object frame_id = self.attr(interned<"frame_id">());
    if (PyLong_Check(frame_id.ptr()) && !PyBool_Check(frame_id.ptr())) return;
    std::string text = "frame_id must be an integer, not " +
                       py::str(py::type::of(frame_id).attr("__name__")).cast<std::string>();
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw py::error_already_set();
}

py::object make_frame_command(py::module_& m) {
    return common::ClassBuilder(m, "FrameCommand", py::make_tuple(m.attr("IdeCommand")))
        .field("frame_id", builtin("int"))
        .method("__post_init__", &check_frame_id)
        .build_dataclass();
}

// What a frame command does is the live frame reloading's to give; until it does, carrying one
// out raises NotImplementedError, which the client logs as not supported.
py::object make_frame_command_kind(py::module_& m, const char* id) {
    std::string text = std::string(id) + " is not supported yet";
    return common::ClassBuilder(m, id, py::make_tuple(m.attr("FrameCommand")))
        .field("ID", class_var_of(builtin("str")), py::str(id))
        .field("VERSION", class_var_of(builtin("str")), py::str("0.1.0"))
        .method("execute", [text](py::object) { raise_not_implemented(text); })
        .build_dataclass();
}

// --- Events --------------------------------------------------------------------------------------

// The standard JSON text: keys in insertion order, ", " and ": ", every character outside ASCII
// escaped; a value that JSON cannot hold (a path) is written as the string of its text.
py::object to_json(py::object, py::object message) {
    return common::cached_import<"json", "dumps">()(message, py::arg("default") = builtin("str"));
}

py::dict to_dict(py::object self) {
    py::dict message;
    message["ID"] = self.attr(interned<"ID">());
    message["VERSION"] = self.attr(interned<"VERSION">());
    for (auto entry : py::dict(self.attr(interned<"payload">())()))
        message[entry.first] = entry.second;
    return message;
}

py::object payload_of_base(py::object self) {
    raise_not_implemented(py::str(py::type::of(self).attr("__name__")).cast<std::string>() +
                          " does not give its payload");
}

py::object make_ide_event(py::module_& m) {
    return common::ClassBuilder(m, "IdeEvent", abc_bases())
        .field("ID", class_var_of(builtin("str")))
        .field("VERSION", class_var_of(builtin("str")))
        .field("logged", class_var_of(builtin("bool")), py::bool_(true))
        .method("to_json", &to_json, py::arg("message"))
        .method("to_dict", &to_dict)
        .method("payload", &payload_of_base)
        .method("describe", [](py::object) { return py::dict(); })
        .build_dataclass();
}

py::dict path_payload(py::object self) {
    py::dict payload;
    payload["path"] = self.attr(interned<"path">());
    return payload;
}

// The event's own payload (a subclass's included), with the path in its anonymised form.
py::dict path_describe(py::object self) {
    py::dict described(self.attr(interned<"payload">())());
    const py::object& sanitizer =
        common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
    described["path"] = sanitizer.attr(interned<"path">())(described["path"]);
    return described;
}

py::object make_path_event(py::module_& m) {
    return common::ClassBuilder(m, "PathEvent", py::make_tuple(m.attr("IdeEvent")))
        .field("path", common::import_attr("os", "PathLike"))
        .method("payload", &path_payload)
        .method("describe", &path_describe)
        .build_dataclass();
}

// --- Decoding a received line --------------------------------------------------------------------

py::dict payload_data(py::handle line) {
    py::dict data;
    data["payload"] = line;
    return data;
}

void log_malformed(py::handle line, py::error_already_set& error) {
    common::HandledException handled(error);
    logger().attr(interned<"error">())("Malformed cmd", py::arg("data") = payload_data(line),
                                       py::arg("exc_info") = true);
}

void log_malformed(py::handle line) {
    logger().attr(interned<"error">())("Malformed cmd", py::arg("data") = payload_data(line));
}

std::string text_of(py::handle value) {
    return py::str(value).cast<std::string>();
}

py::object parse_command(py::object line) {
    py::object message;
    try {
        message = common::cached_import<"json", "loads">()(line);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        log_malformed(line, error);
        return py::none();
    }
    // Only an object with a textual ID and a VERSION can name a command.
    if (!PyDict_Check(message.ptr())) {
        log_malformed(line);
        return py::none();
    }
    py::dict entries(message);
    if (!entries.contains("ID") || !entries.contains("VERSION") ||
        !PyUnicode_Check(entries["ID"].ptr())) {
        log_malformed(line);
        return py::none();
    }
    py::object id = entries.attr("pop")("ID");
    py::object version = entries.attr("pop")("VERSION");
    py::object table = ide_link_module().attr(interned<"IdeClient">()).attr(interned<"COMMANDS">());
    py::object command_class = table.attr("get")(id);
    if (command_class.is_none()) {
        py::dict data;
        data["version"] = version;
        logger().attr(interned<"error">())("Unknown IDE command \"" + text_of(id) + "\"",
                                           py::arg("data") = data);
        return py::none();
    }
    py::object expected = command_class.attr(interned<"VERSION">());
    if (!expected.equal(version)) {
        logger().attr(interned<"warning">())("Incompatible " + text_of(id) +
                                             " command version. Expecting \"" + text_of(expected) +
                                             "\" got \"" + text_of(version) + "\".");
        return py::none();
    }
    try {
        return command_class(**entries);
    } catch (py::error_already_set& error) {
        // Entries that are no fields of the command, a missing field, a field of the wrong kind.
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        log_malformed(line, error);
        return py::none();
    }
}

}  // namespace

void add_ide_messages(py::module_& m) {
    m.attr("IdeCommand") = make_ide_command(m);
    m.attr("FrameCommand") = make_frame_command(m);
    for (const char* id : {"RestartFrame", "RestartFunctionFrames", "DropFrame"})
        m.attr(id) = make_frame_command_kind(m, id);
    m.attr("IdeEvent") = make_ide_event(m);
    m.attr("PathEvent") = make_path_event(m);
    m.def("parse_command", &parse_command, py::arg("line"),
          "The command that one received line carries, or None when the line is rejected.");
}

}  // namespace tamberlox::keldro::ide
