// The integration registry: decides which framework integrations are live and passes the
// system's events on to them, in the order they were created. The registry looks at every
// module the program imports; the first module of a supported library creates, reports and
// activates that library's integration. It guards nothing: its callers decide where an
// integration's failure ends up.
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

// The integrations the system knows, in the order they are matched: the module that defines
// each and its class. An integration whose module is not built into the library is no
// candidate; adding one is adding its row here.
py::tuple candidate_table() {
    constexpr const char* kRows[][2] = {
        {"tamberlox.keldro.integrations.flask_integration", "FlaskIntegration"},
        {"tamberlox.keldro.integrations.pandas_integration", "PandasIntegration"},
        {"tamberlox.keldro.integrations.django_integration", "DjangoIntegration"},
        {"tamberlox.keldro.integrations.sqlalchemy_integration", "SqlalchemyIntegration"},
        {"tamberlox.keldro.integrations.pygame_integration", "PyGameIntegration"},
        {"tamberlox.keldro.integrations.graphene_integration", "GrapheneIntegration"},
    };
    py::list rows;
    for (const auto& row : kRows) rows.append(py::make_tuple(row[0], row[1]));
    return py::tuple(rows);
}

// A new list of the candidate classes, read from the module's table at each call. Only the
// integration module itself being absent makes a row no candidate; a module that is there but
// fails to import fails the registry's construction.
py::list candidate_classes(py::module_ m) {
    py::object import_module = common::import_attr("importlib", "import_module");
    py::list classes;
    for (auto row : m.attr("CANDIDATES")) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(row);
        try {
            classes.append(import_module(entry[0]).attr(entry[1]));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ModuleNotFoundError)) throw;
            if (!py::getattr(error.value(), "name", py::none()).equal(entry[0])) throw;
        }
    }
    return classes;
}

// The module's top-level package name, lower-cased.
py::object top_level_name(const py::object& module) {
    if (!py::hasattr(module, "__name__")) {
        PyErr_SetString(PyExc_AssertionError, "an imported module without __name__");
        throw py::error_already_set();
    }
    py::str name = py::str(module.attr("__name__"));
    return name.attr("split")(".", 1)[py::int_(0)].attr("lower")();
}

bool holds(const py::list& modules, const py::object& module) {
    for (auto seen : modules)
        if (seen.is(module)) return true;
    return false;
}

// A copy of the candidates is walked: a creation takes its class out of the list.
void on_module_imported(py::object self, py::object module) {
    py::list candidates = py::list(self.attr("candidates"));
    for (auto candidate : candidates) {
        py::object top_level = top_level_name(module);
        if (top_level.equal(py::str(candidate.attr("name")).attr("lower")()))
            self.attr("create_integration")(candidate);
    }
    py::list seen = self.attr("seen_modules");
    if (holds(seen, module)) return;
    for (auto integration : py::list(self.attr("active"))) integration.attr("on_import")(module);
    seen.append(module);
}

void create_integration(py::object self, py::object integration_class) {
    py::object integration = integration_class(self);
    py::object event = common::import_attr("tamberlox.keldro.telemetry.telemetry",
                                           "NamedTelemetryEvent")(integration);
    self.attr("core").attr("telemetry").attr("run").attr("send_event")(event);
    integration.attr("activate")();
    self.attr("active").attr("append")(integration);
    self.attr("candidates").attr("remove")(integration_class);
}

// Calls the hook of that name on every live integration, in creation order; the first failure
// ends the fan-out.
void fan_out(const py::object& self, const char* hook, const py::tuple& arguments) {
    for (auto integration : py::list(self.attr("active"))) integration.attr(hook)(*arguments);
}

py::object make_registry(py::module_& m) {
    py::module_ self_module = m;
    py::object field = common::import_attr("dataclasses", "field");
    py::object list_type = builtin("list");
    auto new_list = [&] {
        return field(py::arg("init") = false, py::arg("default_factory") = list_type);
    };
    py::object new_candidates = field(
        py::arg("init") = false, py::arg("default_factory") = py::cpp_function(
                                     [self_module]() { return candidate_classes(self_module); },
                                     py::name("candidate_classes")));
    py::dict options;
    options["eq"] = false;
    return common::ClassBuilder(m, "IntegrationRegistry")
        .field("core", builtin("object"))
        .field("active", list_type, new_list())
        .field("seen_modules", list_type, new_list())
        .field("candidates", list_type, new_candidates)
        .method("start", [](py::object) {})
        .method("on_module_imported", &on_module_imported, py::arg("module"))
        .method("create_integration", &create_integration, py::arg("integration_class"))
        .method(
            "on_before_reload",
            [](py::object self, py::object path) {
                fan_out(self, "on_before_reload", py::make_tuple(path));
            },
            py::arg("path"))
        .method(
            "on_after_reload",
            [](py::object self, py::object path, py::object actions) {
                fan_out(self, "on_after_reload", py::make_tuple(path, actions));
            },
            py::arg("path"), py::arg("actions"))
        .method(
            "on_exception",
            [](py::object self, py::object exception) {
                fan_out(self, "on_exception", py::make_tuple(exception));
            },
            py::arg("exception"))
        .method(
            "on_other_file_modified",
            [](py::object self, py::object path) {
                fan_out(self, "on_other_file_modified", py::make_tuple(path));
            },
            py::arg("path"))
        .method("clear", [](py::object self) { self.attr("active").attr("clear")(); })
        .build_dataclass(options);
}

}  // namespace

void init_integrations_integration_registry(py::module_& m) {
    m.attr("__all__") = py::make_tuple("IntegrationRegistry");
    m.attr("CANDIDATES") = candidate_table();
    m.attr("IntegrationRegistry") = make_registry(m);
}

}  // namespace tamberlox::keldro
