// Telemetry events: small facts about the developer's use of the system, each sent to one
// endpoint of the usage service by the run that receives it. Each send builds the payload record
// of its endpoint, keys in the order the service documents them, and hands it to that endpoint
// of the module's `server_api`. The log event carries a batch of log records and sends one entry
// per record.
#include <initializer_list>
#include <utility>

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/telemetry/telemetry_internal.hpp"

namespace tamberlox::keldro::telemetry {

namespace {

constexpr const char* kSchema = "tamberlox.keldro.telemetry.service_api.schema";

py::object utc() {
    return common::import_attr("datetime", "timezone").attr("utc");
}

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// The run's id as a UUID: the service gets the canonical lower-case text whatever case it used
// when it made the run, and an id that is no UUID fails before anything is sent.
py::object run_id(const py::object& run) {
    return common::import_attr("uuid", "UUID")(run.attr("uuid"));
}

// A payload record of the schema: a dictionary holding the keys in the order given.
py::object payload(const char* record, py::kwargs keys) {
    return common::import_attr(kSchema, record)(**keys);
}

py::object endpoint(const py::module_& m, const char* name) {
    return m.attr("server_api").attr(name);
}

py::object make_telemetry_event(py::module_& m) {
    py::object not_an_argument =
        common::import_attr("dataclasses", "field")(py::arg("init") = false);
    return common::ClassBuilder(m, "TelemetryEvent")
        .field("timestamp", common::import_attr("datetime", "datetime"), not_an_argument)
        .method("__post_init__",
                [](py::object self) {
                    self.attr("timestamp") =
                        common::import_attr("datetime", "datetime").attr("now")(utc());
                })
        .method(
            "send", [](py::object, py::object) { not_implemented(); }, py::arg("run"))
        .build_dataclass();
}

// ---------------------------------------------------------------------------------------------
// The log event

// The text of the directory that holds the core package, with a trailing separator.
std::string core_root_prefix() {
    py::object core_file = py::module_::import("tamberlox.keldro").attr("__file__");
    py::object root = common::import_attr("pathlib", "Path")(core_file).attr("parent");
    return py::str(root).cast<std::string>() + "/";
}

// What a record says in its own words leaves the machine only through the sanitiser: a message
// or a data value may name a file or a directory of the developer's project even where the
// logger's caller meant to pass only safe names. In texts every absolute path becomes a
// pseudonymised path (one the producer already sanitised gets pseudonyms again, which hides no
// less) and the rest loses the project, working and home directories; path objects become
// pseudonymised paths, containers are walked; numbers, truth values and None are kept, any other
// value travels as its sanitised text.
class RecordScrubber {
  public:
    RecordScrubber()
        : sanitizer_(common::import_attr("tamberlox.keldro.telemetry.sanitizer", "sanitizer")),
          pure_path_(common::import_attr("pathlib", "PurePath")),
          substitute_(common::import_attr("re", "compile")(kAbsolutePath).attr("sub")) {
        py::object path = sanitizer_.attr("path");
        as_path_ =
            py::cpp_function([path](py::object match) { return path(match.attr("group")(0)); });
    }

    py::object text(const py::handle& value) const {
        py::object text = py::isinstance<py::str>(value) ? py::reinterpret_borrow<py::object>(value)
                                                         : py::object(py::str(value));
        return sanitizer_.attr("text")(substitute_(as_path_, text));
    }

    py::object value(const py::handle& item) const {
        if (item.is_none() || py::isinstance<py::bool_>(item) || py::isinstance<py::int_>(item) ||
            py::isinstance<py::float_>(item))
            return py::reinterpret_borrow<py::object>(item);
        if (py::isinstance<py::str>(item)) return text(item);
        if (py::isinstance(item, pure_path_)) return sanitizer_.attr("path")(item);
        if (py::isinstance<py::dict>(item)) {
            py::dict scrubbed;
            for (auto [key, inner] : py::reinterpret_borrow<py::dict>(item))
                scrubbed[key] = value(inner);
            return scrubbed;
        }
        if (py::isinstance<py::list>(item) || py::isinstance<py::tuple>(item)) {
            py::list scrubbed;
            for (py::handle inner : item) scrubbed.append(value(inner));
            return scrubbed;
        }
        return text(item);
    }

    // The record's file: the system's own files below the core package's directory are named
    // by their place there; any other file (a record made from the developer's code) is a
    // pseudonymised path.
    py::object file(const py::object& pathname, const std::string& root_prefix) const {
        std::string text = py::str(pathname).cast<std::string>();
        if (text.size() > root_prefix.size() &&
            text.compare(0, root_prefix.size(), root_prefix) == 0)
            return py::str(text.substr(root_prefix.size()));
        return sanitizer_.attr("path")(pathname);
    }

    // A record's data and markdown are usually a mapping and a list, or None.
    py::object container(const py::object& item) const {
        return item.is_none() ? item : value(item);
    }

  private:
    // A "/" that starts a word (not the second slash of an address like https://host/) and what
    // follows it up to a blank, a quote or a bracket.
    static constexpr const char* kAbsolutePath = R"((?<![\w.~:/<>-])/[^\s"'`<>|,;()\[\]{}]*)";

    py::object sanitizer_;
    py::object pure_path_;
    py::object substitute_;
    py::object as_path_;
};

py::object log_entry(const py::object& run, const py::handle& record,
                     const std::string& root_prefix, const RecordScrubber& scrub) {
    py::object from_timestamp = common::import_attr("datetime", "datetime").attr("fromtimestamp");
    py::kwargs keys;
    keys["run"] = run;
    keys["datetime"] = from_timestamp(record.attr("created"), utc());
    keys["level"] = record.attr("levelno");
    keys["name"] = record.attr("name");
    keys["tags"] = record.attr("tags");
    keys["msg"] = scrub.text(record.attr("msg"));
    keys["file"] = scrub.file(record.attr("pathname"), root_prefix);
    keys["data"] = scrub.container(record.attr("data"));
    keys["markdown"] = scrub.container(record.attr("markdown"));
    keys["line"] = record.attr("lineno");
    return payload("LogEvent", std::move(keys));
}

// One entry per record, in record order. Every record must carry `tags`, `data` and `markdown`:
// a record without them fails the whole batch before anything is sent.
py::list log_entries(py::object self, py::object run) {
    py::object id = run_id(run);
    std::string root_prefix = core_root_prefix();
    RecordScrubber scrub;
    py::list entries;
    for (py::handle record : self.attr("records"))
        entries.append(log_entry(id, record, root_prefix, scrub));
    return entries;
}

py::object make_log_event(py::module_& m) {
    py::object records =
        common::import_attr("typing", "List")[common::import_attr("logging", "LogRecord")];
    py::module_ self_module = m;
    return common::ClassBuilder(m, "LogTelemetryEvent", py::make_tuple(m.attr("TelemetryEvent")))
        .field("records", records)
        .method("log_entries", &log_entries, py::arg("run"))
        .method(
            "send",
            [self_module](py::object self, py::object run) {
                py::list entries = log_entries(self, run);
                endpoint(self_module, "log_endpoint")(entries);
            },
            py::arg("run"))
        .build_dataclass();
}

// ---------------------------------------------------------------------------------------------
// The module events

// The keys every module payload starts with.
py::kwargs head(const py::object& self, const py::object& run) {
    py::kwargs keys;
    keys["run"] = run_id(run);
    keys["datetime"] = self.attr("timestamp");
    return keys;
}

// The self-tests can have the reload event send an empty object, to see that an empty payload
// reaches the service.
bool empty_reload_payload() {
    py::object options =
        common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")();
    return py::bool_(options.attr("test_switches").attr("empty_reload_payload"));
}

void send_reload(const py::module_& m, py::object self, py::object run) {
    py::kwargs keys = head(self, run);
    keys["actions"] = self.attr("actions");
    keys["path"] = self.attr("path");
    keys["module"] = self.attr("module");
    py::object record = payload("ReloadPayload", std::move(keys));
    if (empty_reload_payload()) record = payload("ReloadPayload", py::kwargs());
    endpoint(m, "reload_endpoint")(record);
}

void send_time_profile(const py::module_& m, py::object self, py::object run) {
    py::kwargs keys = head(self, run);
    keys["line"] = self.attr("line");
    keys["frame"] = self.attr("frame");
    keys["path"] = self.attr("path");
    keys["module"] = self.attr("module");
    endpoint(m, "time_profile_endpoint")(payload("TimeProfilePayload", std::move(keys)));
}

// The error payloads carry the path as text, whatever kind of path the producer gave.
py::kwargs error_keys(const py::object& self, const py::object& run) {
    py::kwargs keys = head(self, run);
    keys["path"] = py::str(self.attr("path"));
    keys["module"] = self.attr("module");
    keys["line"] = self.attr("line");
    return keys;
}

void send_user_error(const py::module_& m, py::object self, py::object run) {
    endpoint(m, "user_error_endpoint")(payload("UserErrorPayload", error_keys(self, run)));
}

void send_frame_error(const py::module_& m, py::object self, py::object run) {
    py::kwargs keys = error_keys(self, run);
    keys["fullname"] = self.attr("fullname");
    endpoint(m, "frame_error_endpoint")(payload("FrameErrorPayload", std::move(keys)));
}

// The integration-use event reports only the integration's name (a class constant), with no
// time.
void send_extension_use(const py::module_& m, py::object self, py::object run) {
    py::kwargs keys;
    keys["run"] = run_id(run);
    keys["name"] = self.attr("integration").attr("name");
    endpoint(m, "extension_use_endpoint")(payload("ExtensionUsePayload", std::move(keys)));
}

struct EventField {
    const char* name;
    const char* type;
};

using Send = void (*)(const py::module_&, py::object, py::object);

// One event kind with its own fields; an abstract kind (no send of its own) keeps the base's
// raising send.
py::object make_event(py::module_& m, const char* name, const char* base,
                      std::initializer_list<EventField> fields, Send send = nullptr) {
    common::ClassBuilder builder(m, name, py::make_tuple(m.attr(base)));
    for (const EventField& field : fields) builder.field(field.name, builtin(field.type));
    if (send != nullptr) {
        py::module_ self_module = m;
        builder.method(
            "send",
            [self_module, send](py::object self, py::object run) { send(self_module, self, run); },
            py::arg("run"));
    }
    return builder.build_dataclass();
}

}  // namespace

void add_telemetry_events(py::module_& m) {
    m.attr("TelemetryEvent") = make_telemetry_event(m);
    m.attr("LogTelemetryEvent") = make_log_event(m);
    m.attr("ModuleTelemetryEvent") = make_event(m, "ModuleTelemetryEvent", "TelemetryEvent",
                                                {{"path", "str"}, {"module", "str"}});
    m.attr("ReloadTelemetryEvent") = make_event(m, "ReloadTelemetryEvent", "ModuleTelemetryEvent",
                                                {{"actions", "list"}}, &send_reload);
    m.attr("TimeProfileTelemetryEvent") =
        make_event(m, "TimeProfileTelemetryEvent", "ModuleTelemetryEvent",
                   {{"line", "int"}, {"frame", "str"}}, &send_time_profile);
    m.attr("ModuleLineTelemetryEvent") =
        make_event(m, "ModuleLineTelemetryEvent", "ModuleTelemetryEvent", {{"line", "int"}});
    m.attr("UserErrorTelemetryEvent") =
        make_event(m, "UserErrorTelemetryEvent", "ModuleLineTelemetryEvent", {}, &send_user_error);
    m.attr("FrameErrorTelemetryEvent") =
        make_event(m, "FrameErrorTelemetryEvent", "ModuleLineTelemetryEvent", {{"fullname", "str"}},
                   &send_frame_error);
    // The frame model's name for the same event.
    m.attr("FunctionTelemetryEvent") = m.attr("FrameErrorTelemetryEvent");
    m.attr("NamedTelemetryEvent") = make_event(m, "NamedTelemetryEvent", "TelemetryEvent",
                                               {{"integration", "object"}}, &send_extension_use);
}

}  // namespace tamberlox::keldro::telemetry
