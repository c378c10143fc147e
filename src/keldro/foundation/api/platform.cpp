// The operating system the system is built for, fixed at build time.
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

constexpr const char* built_os_name() {
#if defined(_WIN32)
    return "Windows";
#elif defined(__linux__)
    return "Linux";
#elif defined(__APPLE__)
    return "MacOs";
#elif defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
    return "BSD";
#else
    return "Unknown";
#endif
}

}  // namespace

void init_foundation_api_platform(py::module_& m) {
    py::object member = py::module_::import("tamberlox.keldro.foundation.api.types")
                            .attr("OsType")
                            .attr(built_os_name());
    m.def("get_os_type", [member]() { return member; });
}

}  // namespace tamberlox::keldro
