// The module ansi_color: wraps texts in 24-bit colour escape codes.
#include "keldro/utils/ansi_color.hpp"

#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils {

namespace {

constexpr std::string_view kColourStart = "\x1b[38;2;";
constexpr std::string_view kReset = "\x1b[0m";

std::string wrap(std::string_view text, std::string_view red, std::string_view green,
                 std::string_view blue) {
    std::string out;
    out.reserve(text.size() + 24);
    out.append(kColourStart).append(red).append(";").append(green).append(";").append(blue);
    out.append("m").append(text).append(kReset);
    return out;
}

// Items print as Python prints them, so a colour may hold any objects, not only integers.
std::string item_text(const py::object& colour, int index) {
    return py::str(colour[py::int_(index)]).cast<std::string>();
}

}  // namespace

std::string colour_text(std::string_view text, Rgb colour) {
    return wrap(text, std::to_string(colour.red), std::to_string(colour.green),
                std::to_string(colour.blue));
}

}  // namespace utils

void init_utils_ansi_color(py::module_& m) {
    m.attr("__all__") = py::make_tuple("colour_text");
    m.def(
        "colour_text",
        [](py::object text, py::object colour) {
            std::string red = utils::item_text(colour, 0);
            std::string green = utils::item_text(colour, 1);
            std::string blue = utils::item_text(colour, 2);
            return utils::wrap(py::str(text).cast<std::string>(), red, green, blue);
        },
        py::arg("text"), py::arg("colour"));
}

}  // namespace tamberlox::keldro
