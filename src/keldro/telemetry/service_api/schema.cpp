// The usage service's schema: its seven endpoints, the record each accepts and the record it
// answers with, one small class per endpoint, and the facade ServerApi that holds one object of
// each. Records are typed dictionaries: a record made with keywords is the plain dictionary that
// travels, its keys in the order the caller gave them. Nothing is validated; every request is
// sent by the facade's JsonHttpSession.
#include <initializer_list>
#include <utility>

#include "common/cached_import.hpp"
#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

using common::builtin;
using common::cached_import;

struct Key {
    const char* name;
    py::object type;
};

// A record type: a TypedDict with the keys of its bases first, then its own.
py::object record(py::module_& m, const char* name, py::object base,
                  std::initializer_list<Key> keys, std::string qualname = {}) {
    common::ClassBuilder builder(m, name, py::make_tuple(std::move(base)), std::move(qualname));
    for (const Key& key : keys) builder.field(key.name, key.type);
    return builder.build();
}

py::object optional(py::object type) {
    return cached_import<"typing", "Optional">()[type];
}

struct Types {
    py::object typed_dict = cached_import<"typing", "TypedDict">();
    py::object text = builtin<"str">();
    py::object boolean = builtin<"bool">();
    py::object integer = builtin<"int">();
    py::object uuid = cached_import<"uuid", "UUID">();
    py::object date_time = cached_import<"datetime", "datetime">();
    py::object texts = cached_import<"typing", "List">()[builtin<"str">()];
    py::object mapping = cached_import<"typing", "Dict">()[py::make_tuple(
        builtin<"str">(), cached_import<"typing", "Any">())];
};

void add_records(py::module_& m) {
    Types t;
    py::object machine = record(m, "MachineInfo", t.typed_dict,
                                {{"is_docker", t.boolean},
                                 {"mac_address", t.text},
                                 {"operating_system_type", t.text},
                                 {"version", t.text},
                                 {"release", t.text},
                                 {"architecture", t.text},
                                 {"username", t.text}});
    m.attr("MachineInfo") = machine;
    m.attr("RunRequest") = record(m, "RunRequest", t.typed_dict,
                                  {{"user", t.text},
                                   {"release", t.text},
                                   {"working_dir", t.text},
                                   {"cmd", t.text},
                                   {"debug", t.boolean},
                                   {"start", t.date_time},
                                   {"packages", t.texts},
                                   {"config", t.mapping},
                                   {"python_major", t.integer},
                                   {"python_minor", t.integer},
                                   {"python_patch", t.integer},
                                   {"python_architecture", t.text},
                                   {"ide_type", optional(t.text)},
                                   {"ide_name", optional(t.text)},
                                   {"ide_plugin_version", optional(t.text)},
                                   {"ide_version", optional(t.text)},
                                   {"machine", machine},
                                   {"debugger_speedups", optional(t.boolean)},
                                   {"verbose", optional(t.boolean)},
                                   {"tamberloxpath", optional(t.texts)},
                                   {"cache", optional(t.boolean)},
                                   {"print_logo", optional(t.boolean)},
                                   {"sentry_enabled", optional(t.boolean)},
                                   {"time_profile", optional(t.boolean)}});
    m.attr("RunResponse") = record(m, "RunResponse", t.typed_dict, {{"uuid", t.text}});
    // The answer of the endpoints whose answers nobody reads.
    m.attr("EmptyResponse") = record(m, "EmptyResponse", t.typed_dict, {});

    py::object module_payload =
        record(m, "ModulePayload", t.typed_dict,
               {{"run", t.uuid}, {"datetime", t.date_time}, {"path", t.text}, {"module", t.text}});
    m.attr("ModulePayload") = module_payload;
    py::object module_line_payload =
        record(m, "ModuleLinePayload", module_payload, {{"line", t.integer}});
    m.attr("ModuleLinePayload") = module_line_payload;
    m.attr("ReloadPayload") = record(m, "ReloadPayload", module_payload, {{"actions", t.texts}});
    m.attr("UserErrorPayload") = record(m, "UserErrorPayload", module_line_payload, {});
    m.attr("FrameErrorPayload") =
        record(m, "FrameErrorPayload", module_line_payload, {{"fullname", t.text}});
    m.attr("TimeProfilePayload") =
        record(m, "TimeProfilePayload", module_payload, {{"line", t.integer}, {"frame", t.text}});
    m.attr("LogEvent") = record(m, "LogEvent", t.typed_dict,
                                {{"run", t.uuid},
                                 {"datetime", t.date_time},
                                 {"name", t.text},
                                 {"file", t.text},
                                 {"line", t.integer},
                                 {"level", t.integer},
                                 {"msg", t.text},
                                 {"data", t.mapping},
                                 {"markdown", t.texts},
                                 {"tags", t.texts}});
    m.attr("ExtensionUsePayload") =
        record(m, "ExtensionUsePayload", t.typed_dict, {{"run", t.uuid}, {"name", t.text}});
}

struct EndpointSpec {
    const char* class_name;
    const char* field;
    const char* constant;  // in EndpointPath, and the path itself
    const char* request;
    const char* response;
};

constexpr EndpointSpec kEndpoints[] = {
    {"RunEndpoint", "run_endpoint", "run", "RunRequest", "RunResponse"},
    {"ReloadEndpoint", "reload_endpoint", "reload", "ReloadPayload", "EmptyResponse"},
    {"LogEndpoint", "log_endpoint", "log", "LogEvent", "EmptyResponse"},
    {"UserErrorEndpoint", "user_error_endpoint", "user_error", "UserErrorPayload", "EmptyResponse"},
    {"FrameErrorEndpoint", "frame_error_endpoint", "frame_error", "FrameErrorPayload",
     "EmptyResponse"},
    {"ExtensionUseEndpoint", "extension_use_endpoint", "extension_use", "ExtensionUsePayload",
     "EmptyResponse"},
    {"TimeProfileEndpoint", "time_profile_endpoint", "time_profile", "TimeProfilePayload",
     "EmptyResponse"},
};

py::object make_endpoint_path(py::module_& m) {
    common::ClassBuilder builder(m, "EndpointPath");
    for (const EndpointSpec& spec : kEndpoints) builder.attr(spec.constant, py::str(spec.constant));
    return builder.build();
}

py::object dataclass_field(py::dict options) {
    return cached_import<"dataclasses", "field">()(**options);
}

// The endpoint's address: its path under the service base address.
py::str endpoint_url(py::object self) {
    std::string base = py::str(self.attr("owner").attr("url"));
    if (base.empty() || base.back() != '/') base += '/';
    return py::str(base + std::string(py::str(self.attr("path"))));
}

// The base of the endpoint classes, generic in the request record and the answer record.
py::object make_endpoint(py::module_& m) {
    py::object request_type = cached_import<"typing", "TypeVar">()("RequestT");
    py::object response_type = cached_import<"typing", "TypeVar">()("ResponseT");
    // The facade holds its endpoints, so comparing or showing the back-reference would go round.
    py::dict owner;
    owner["kw_only"] = true;
    owner["compare"] = false;
    owner["repr"] = false;
    return common::ClassBuilder(m, "Endpoint",
                                py::make_tuple(cached_import<"typing", "Generic">()[py::make_tuple(
                                    request_type, response_type)]))
        .field("owner", py::str("ServerApi"), dataclass_field(owner))
        .property("url", &endpoint_url)
        .method(
            "__call__",
            [](py::object self, py::object request) {
                return self.attr("owner").attr("session").attr("post")(self.attr("url"), request);
            },
            py::arg("request"))
        .build_dataclass();
}

py::object make_endpoint_class(py::module_& m, const EndpointSpec& spec) {
    py::object request = m.attr(spec.request);
    py::object response = m.attr(spec.response);
    std::string name = spec.class_name;
    py::object request_class =
        common::ClassBuilder(m, "Request", py::make_tuple(request), name + ".Request").build();
    py::object response_class =
        common::ClassBuilder(m, "Response", py::make_tuple(response), name + ".Response").build();
    py::object base = m.attr("Endpoint")[py::make_tuple(request, response)];
    return common::ClassBuilder(m, spec.class_name, py::make_tuple(base))
        .attr("path", m.attr("EndpointPath").attr(spec.constant))
        .attr("Request", request_class)
        .attr("Response", response_class)
        .build_dataclass();
}

// The session and the endpoints are made with the facade, each endpoint pointing back at it.
// The classes are looked up in their modules when the facade is made.
void init_server_api(py::module_ m, py::object self) {
    self.attr("session") =
        common::import_attr("tamberlox.keldro.telemetry.service_api.http", "JsonHttpSession")();
    for (const EndpointSpec& spec : kEndpoints)
        self.attr(spec.field) = m.attr(spec.class_name)(py::arg("owner") = self);
}

py::object make_server_api(py::module_& m) {
    py::module_ self_module = m;
    py::dict made;
    made["init"] = false;
    common::ClassBuilder builder(m, "ServerApi");
    builder.field("url", builtin<"str">())
        .field("api_version", builtin<"str">())
        .field("session", py::str("JsonHttpSession"), dataclass_field(made));
    for (const EndpointSpec& spec : kEndpoints)
        builder.field(spec.field, m.attr(spec.class_name), dataclass_field(made));
    return builder
        .method("__post_init__",
                [self_module](py::object self) { init_server_api(self_module, self); })
        .build_dataclass();
}

}  // namespace

void init_telemetry_service_api_schema(py::module_& m) {
    add_records(m);
    m.attr("EndpointPath") = make_endpoint_path(m);
    m.attr("Endpoint") = make_endpoint(m);
    py::list all;
    for (const char* name :
         {"EndpointPath", "MachineInfo", "RunRequest", "RunResponse", "EmptyResponse",
          "ModulePayload", "ModuleLinePayload", "ReloadPayload", "UserErrorPayload",
          "FrameErrorPayload", "TimeProfilePayload", "LogEvent", "ExtensionUsePayload", "Endpoint"})
        all.append(name);
    for (const EndpointSpec& spec : kEndpoints) {
        m.attr(spec.class_name) = make_endpoint_class(m, spec);
        all.append(spec.class_name);
    }
    m.attr("ServerApi") = make_server_api(m);
    all.append("ServerApi");
    m.attr("__all__") = all;
}

}  // namespace tamberlox::keldro
