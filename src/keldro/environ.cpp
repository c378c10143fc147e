// The settings taken from the process environment, declared against the product package's
// env-declaration layer and read once, when this module is imported.
#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

constexpr const char* kEnvLayer = "tamberlox.ambiro";

struct Declarations {
    py::object env_var = common::import_attr(kEnvLayer, "env_var");
    py::object optional = common::import_attr("typing", "Optional");
    py::module_ builtins = py::module_::import("builtins");

    py::object type(const char* name) const { return builtins.attr(name); }
    py::object optional_of(const char* name) const { return optional[type(name)]; }
};

py::object make_ide(py::module_& m, const Declarations& d) {
    py::tuple bases = py::make_tuple(common::import_attr(kEnvLayer, "EnvGroup"));
    return common::ClassBuilder(m, "Ide", bases)
        .field("type", d.optional_of("str"), d.env_var(py::arg("default") = py::none()))
        .field("name", d.optional_of("str"), d.env_var(py::arg("default") = py::none()))
        .field("version", d.optional_of("str"), d.env_var(py::arg("default") = py::none()))
        .field("plugin_version", d.optional_of("str"), d.env_var(py::arg("default") = py::none()))
        .field("server_port", d.optional_of("int"), d.env_var(py::arg("default") = py::none()))
        .build();
}

py::object make_pub_env(py::module_& m, const Declarations& d, const py::object& ide) {
    py::tuple bases = py::make_tuple(common::import_attr(kEnvLayer, "Environ"));
    auto with_default = [&](py::object value) { return d.env_var(py::arg("default") = value); };
    return common::ClassBuilder(m, "PubEnv", bases)
        .field("events_grace_period", d.type("float"), with_default(py::float_(0.7)))
        .field("merge_events_period", d.type("float"), with_default(py::float_(0.1)))
        .field("page_reload_on_start", d.type("bool"), with_default(py::bool_(true)))
        .field("debugger_speedups", d.type("bool"), with_default(py::bool_(false)))
        .field("verbose", d.type("bool"), with_default(py::bool_(true)))
        .field("tamberloxpath", d.type("str"),
               d.env_var(py::arg("raw") = true, py::arg("default") = ""))
        .field("cache", d.optional_of("bool"), d.env_var(py::bool_(true)))
        .field("print_logo", d.type("bool"), with_default(py::bool_(true)))
        .field("sentry_enabled", d.type("bool"), with_default(py::bool_(true)))
        .field("watch_cwd", d.type("bool"), with_default(py::bool_(true)))
        .field("user_id", d.optional_of("str"), d.env_var())
        .field("time_profile", d.type("bool"), with_default(py::bool_(true)))
        // The service addresses are deployment settings, not texts built into the library;
        // an empty crash-report address turns crash reporting off.
        .field("server_api_url", d.type("str"),
               with_default(py::str("https://usage.tamberlox.invalid/api/")))
        .field("error_report_dsn", d.type("str"), with_default(py::str("")))
        .attr("ide", ide())
        .build();
}

}  // namespace

void init_environ(py::module_& m) {
    py::list all;
    all.append("PubEnv");
    all.append("env");
    m.attr("__all__") = all;
    Declarations declarations;
    m.attr("Ide") = make_ide(m, declarations);
    m.attr("PubEnv") = make_pub_env(m, declarations, m.attr("Ide"));
    // Not guarded: a variable that does not convert stops the start with the layer's message.
    m.attr("env") = m.attr("PubEnv")(py::arg("name") = "kv", py::arg("load") = true);
}

}  // namespace tamberlox::keldro
