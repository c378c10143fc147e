// 24-bit ANSI colour codes around a text, for console output in colour.
#pragma once

#include <string>
#include <string_view>

namespace tamberlox::keldro::utils {

struct Rgb {
    int red;
    int green;
    int blue;
};

inline constexpr Rgb kErrorRed{255, 0, 0};

// The text between the 24-bit foreground code of `colour` and the reset code.
std::string colour_text(std::string_view text, Rgb colour);

}  // namespace tamberlox::keldro::utils
