// Value types shared across the system: operating-system kinds, log levels (with the system's
// own level MSG between INFO and WARNING) and the highlight colours.
#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

#include <utility>

namespace tamberlox::keldro {

namespace {

py::list string_list(std::initializer_list<const char*> texts) {
    py::list list;
    for (const char* text : texts) list.append(text);
    return list;
}

py::object make_enum(py::module_& m, const char* enum_kind, const char* name, py::list members,
                     py::object mixin = py::none()) {
    py::dict options;
    options["module"] = m.attr("__name__");
    options["qualname"] = name;
    if (!mixin.is_none()) options["type"] = std::move(mixin);
    return common::import_attr("enum", enum_kind)(name, members, **options);
}

py::object make_os_type(py::module_& m) {
    py::list members;
    for (const char* name : {"Windows", "Linux", "MacOs", "BSD", "Unknown"})
        members.append(py::make_tuple(name, name));
    return make_enum(m, "Enum", "OsType", members, py::module_::import("builtins").attr("str"));
}

py::object make_log_level(py::module_& m) {
    static constexpr std::pair<const char*, int> kLevels[] = {
        {"DEBUG", 10}, {"INFO", 20}, {"MSG", 25}, {"WARNING", 30}, {"ERROR", 40}, {"CRITICAL", 50},
    };
    py::list members;
    for (const auto& [name, value] : kLevels) members.append(py::make_tuple(name, value));
    return make_enum(m, "IntEnum", "LogLevel", members);
}

py::object make_highlight_colour(py::module_& m) {
    constexpr const char* kCyan = "rgb(0, 204, 204)";
    constexpr const char* kBlue = "rgb(51, 51, 255)";
    constexpr const char* kMagenta = "rgb(255, 0, 255)";
    return common::ClassBuilder(m, "HighlightColour")
        .attr("cyan", py::str(kCyan))
        .attr("blue", py::str(kBlue))
        .attr("magenta", py::str(kMagenta))
        .attr("colours", string_list({kCyan, kBlue, kMagenta}))
        .build();
}

}  // namespace

void init_foundation_api_types(py::module_& m) {
    m.attr("__all__") = string_list({"OsType", "LogLevel", "HighlightColour"});
    m.attr("OsType") = make_os_type(m);
    m.attr("LogLevel") = make_log_level(m);
    m.attr("HighlightColour") = make_highlight_colour(m);
}

}  // namespace tamberlox::keldro
