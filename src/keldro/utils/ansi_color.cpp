// The module ansi_color: wraps texts in 24-bit colour escape codes.
#include "keldro/utils/ansi_color.hpp"

#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils {

namespace {

constexpr std::string_view kColourStart = "\x1b[38;2;";
constexpr std::string_view kReset = "\x1b[0m";

std::string colour_start(std::string_view red, std::string_view green, std::string_view blue) {
    std::string out(kColourStart);
    out.append(red).append(";").append(green).append(";").append(blue).append("m");
    return out;
}

// Items print as Python prints them, so a colour may hold any objects, not only integers. Only
// the first three are read; a shorter colour raises the sequence's IndexError.
std::string item_text(const py::object& colour, int index) {
    return py::str(colour[py::int_(index)]).cast<std::string>();
}

// The text stays a Python string throughout, so any code point (a lone surrogate included)
// comes back unchanged.
py::str colour_text_object(const py::object& text, const py::object& colour) {
    std::string red = item_text(colour, 0);
    std::string green = item_text(colour, 1);
    std::string blue = item_text(colour, 2);
    py::str start(colour_start(red, green, blue));
    return py::str(start + py::str(text) + py::str(kReset.data(), kReset.size()));
}

}  // namespace

std::string colour_text(std::string_view text, Rgb colour) {
    std::string out = colour_start(std::to_string(colour.red), std::to_string(colour.green),
                                   std::to_string(colour.blue));
    out.append(text).append(kReset);
    return out;
}

}  // namespace utils

void init_utils_ansi_color(py::module_& m) {
    m.attr("__all__") = py::list(py::make_tuple("colour_text"));
    m.def("colour_text", utils::colour_text_object, py::arg("text"), py::arg("colour"));
}

}  // namespace tamberlox::keldro
