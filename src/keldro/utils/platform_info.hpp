// The kind of operating system the library is built for, fixed when it is compiled. The module
// tamberlox.keldro.utils.platform_info gives it and the facts derived from it to Python.
#pragma once

#include <string_view>

namespace tamberlox::keldro::utils {

inline constexpr std::string_view kWindows = "windows";
inline constexpr std::string_view kLinux = "linux";
inline constexpr std::string_view kBsd = "bsd";
inline constexpr std::string_view kDarwin = "darwin";
inline constexpr std::string_view kUnknown = "unknown";

#if defined(_WIN32)
inline constexpr std::string_view kBuildPlatform = kWindows;
#elif defined(__linux__)
inline constexpr std::string_view kBuildPlatform = kLinux;
#elif defined(__APPLE__)
inline constexpr std::string_view kBuildPlatform = kDarwin;
#elif defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
inline constexpr std::string_view kBuildPlatform = kBsd;
#else
inline constexpr std::string_view kBuildPlatform = kUnknown;
#endif

inline constexpr bool kBuiltForWindows = kBuildPlatform == kWindows;

}  // namespace tamberlox::keldro::utils
