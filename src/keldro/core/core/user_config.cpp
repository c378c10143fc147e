// The developer's configuration and the holder that resolves the verbosity from it.
#include "keldro/core/core/user_config.hpp"

#include "common/pyclass.hpp"
#include "common/with_context.hpp"
#include "keldro/core/core/core_internal.hpp"

namespace tamberlox::keldro::core {

namespace {

py::object pick(py::object /*self*/, py::object default_value, py::object override_value) {
    return override_value.is_none() ? default_value : override_value;
}

void holder_post_init(py::object self) {
    py::object env = common::import_attr("tamberlox.keldro.environ", "env");
    // Through the object, so a subclass's pick is the one used.
    self.attr("verbose") =
        self.attr("pick")(env.attr("verbose"), self.attr("config").attr("verbose"));
}

py::object make_user_config_holder(py::module_& m) {
    py::object field = common::import_attr("dataclasses", "field");
    common::ClassBuilder builder(m, "UserConfigHolder");
    builder.field("config", common::import_attr("tamberlox.keldro.config", "BaseConfig"))
        .field("verbose", py::module_::import("builtins").attr("bool"),
               field(py::arg("init") = false))
        .method("__post_init__", &holder_post_init)
        .method("pick", &pick, py::arg("default"), py::arg("override"));
    py::object holder = builder.build_dataclass();
    // The record's other spelling of pick.
    holder.attr("resolve_option") = holder.attr("__dict__")["pick"];
    return holder;
}

}  // namespace

py::object load_user_config() {
    py::object path =
        common::import_attr("tamberlox.keldro.foundation.constants", "USER_CONFIG_PATH");
    if (!path.attr("exists")().cast<bool>()) {
        return common::import_attr("tamberlox.keldro.config", "BaseConfig")();
    }
    py::object reporter = common::import_attr("tamberlox.keldro.foundation.errors",
                                              "user_error_reporter")(py::arg("critical") = true);
    py::object config;
    bool loaded = common::with_context(reporter, [&] {
        py::object module =
            common::import_attr("tamberlox.keldro.utils.common", "import_module_from_file")(
                path, py::arg("root") = common::import_attr("pathlib", "Path")("."));
        config = module.attr("Config")();
    });
    // The reporter ends the process; should it have been made to go on instead, the run has
    // the plain configuration rather than none.
    if (!loaded) return common::import_attr("tamberlox.keldro.config", "BaseConfig")();
    return config;
}

void bind_user_config(py::module_& m) {
    m.attr("UserConfigHolder") = make_user_config_holder(m);
    m.def("load_user_config", &load_user_config,
          "The developer's Config() from tamberlox_config.py of the working directory, or a "
          "plain BaseConfig(); a failing file ends the process with exit code 1.");
}

}  // namespace tamberlox::keldro::core
