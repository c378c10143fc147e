// The fixed values of the system, computed once when the module is first imported, in the order
// in which other modules may rely on them.
#include "common/pyclass.hpp"
#include "keldro/foundation/constants/constants_internal.hpp"
#include "keldro/modules.hpp"

#include <string>

namespace tamberlox::keldro {

namespace {

constexpr const char* kHomeDirName = ".tamberlox";
constexpr int kBannerMargin = 0;

py::list text_list(std::initializer_list<const char*> texts) {
    py::list list;
    for (const char* text : texts) list.append(text);
    return list;
}

py::object make_enum(py::module_& m, const char* name, std::initializer_list<const char*> values,
                     bool text_valued) {
    py::list members;
    for (const char* value : values) members.append(py::make_tuple(value, value));
    py::dict options;
    options["module"] = m.attr("__name__");
    options["qualname"] = name;
    if (text_valued) options["type"] = py::module_::import("builtins").attr("str");
    return common::import_attr("enum", "Enum")(name, members, **options);
}

py::object make_text_class(py::module_& m, const char* name,
                           std::initializer_list<const char*> values) {
    common::ClassBuilder builder(m, name);
    for (const char* value : values) builder.attr(value, py::str(value));
    return builder.build();
}

std::string repeated(const char* cell, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += cell;
    return text;
}

std::string make_banner(const std::string& version, bool wide) {
    const std::string title = "Tamberlox " + version;
    // The title is measured in characters, not in bytes, so read its length from Python.
    std::size_t width = py::len(py::str(title)) + 2 * kBannerMargin;
    std::string border = repeated(wide ? "=" : "\u25A0", width);
    return border + "\n" + std::string(kBannerMargin, ' ') + title + "\n" + border;
}

void define_paths(py::module_& m) {
    py::object path = common::import_attr("pathlib", "Path");
    m.attr("RUN_ENV_VAR") = "KV_RUN";
    m.attr("HOME_DIR") = path.attr("home")().attr("joinpath")(kHomeDirName);
    m.attr("HOME_DIR_NAME") = kHomeDirName;
    m.attr("STATE_FILE_PATH") = m.attr("HOME_DIR").attr("joinpath")("config.json");
    m.attr("USER_CONFIG_PATH") = path.attr("cwd")().attr("joinpath")("tamberlox_config.py");
}

void define_banners(py::module_& m) {
    std::string version =
        py::str(py::module_::import("tamberlox.keldro.__version__").attr("version"));
    py::object colour_text =
        common::import_attr("tamberlox.keldro.utils.ansi_color", "colour_text");
    m.attr("BRAND_COLOUR") = py::make_tuple(255, 114, 0);
    m.attr("BANNER_MARGIN") = kBannerMargin;
    m.def(
        "make_banner", [version](bool wide) { return make_banner(version, wide); },
        py::arg("wide") = false);
    m.attr("BANNER") = colour_text(m.attr("make_banner")(), m.attr("BRAND_COLOUR"));
    m.attr("BANNER_WIDE") =
        colour_text(m.attr("make_banner")(py::arg("wide") = true), m.attr("BRAND_COLOUR"));
}

}  // namespace

void init_foundation_constants(py::module_& m) {
    py::object env = py::module_::import("tamberlox.keldro.environ").attr("env");
    m.attr("__all__") =
        text_list({"SUPPORTED_PYTHON_VERSIONS", "ERROR_REPORT_DSN", "SERVER_API_URL", "messages",
                   "USER_CONFIG_PATH", "HOME_DIR_NAME", "STATE_FILE_PATH", "RunMode", "make_banner",
                   "IdeType"});
    m.attr("Stage") = make_enum(m, "Stage", {"local", "ci", "stage", "prod"}, false);
    m.attr("SUPPORTED_PYTHON_VERSIONS") = text_list({"3.7", "3.8", "3.9", "3.10"});
    // Deployment settings: no service address or access key is built into the library.
    m.attr("ERROR_REPORT_DSN") = env.attr("error_report_dsn");
    m.attr("SERVER_API_URL") = env.attr("server_api_url");
    m.attr("PRODUCT_NAME") = "tamberlox";
    m.attr("PROJECT_URL") = "https://tamberlox.invalid/source";
    m.attr("STAGE") = m.attr("Stage").attr("prod");
    m.attr("Messages") = make_messages_class(m);
    m.attr("messages") = m.attr("Messages")();
    define_paths(m);
    define_banners(m);
    m.attr("MANY_FILES_THRESHOLD") = 300;
    m.attr("SyncIssue") = make_enum(m, "SyncIssue", {"Desync"}, true);
    m.attr("LATIN1") = "iso-8859-1";
    m.attr("RunMode") = make_text_class(m, "RunMode", {"sources", "debug", "run"});
    m.attr("IdeType") = make_text_class(m, "IdeType", {"PyCharm", "VsCode"});
}

}  // namespace tamberlox::keldro
