// Names of the system's own threads: the product word, a hyphen and the thread's role.
#pragma once

#include <string>
#include <string_view>

namespace tamberlox::keldro::utils {

inline constexpr std::string_view kProductName = "tamberlox";

std::string thread_name(std::string_view role);

// True when the name holds the product word and the hyphen anywhere.
bool is_own_thread_name(std::string_view name);

}  // namespace tamberlox::keldro::utils
