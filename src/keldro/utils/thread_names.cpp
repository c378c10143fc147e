// The module thread_names: the common name form of the system's threads.
#include "keldro/utils/thread_names.hpp"

#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils {

std::string thread_name(std::string_view role) {
    std::string name(kProductName);
    name.append("-").append(role);
    return name;
}

bool is_own_thread_name(std::string_view name) {
    std::string marker(kProductName);
    marker.append("-");
    return name.find(marker) != std::string_view::npos;
}

}  // namespace utils

void init_utils_thread_names(py::module_& m) {
    m.attr("__all__") = py::make_tuple("thread_name");
    m.def(
        "thread_name", [](const std::string& name) { return utils::thread_name(name); },
        py::arg("name"));
    m.def(
        "is_own_thread",
        [](py::object thread) {
            return utils::is_own_thread_name(py::str(thread.attr("name")).cast<std::string>());
        },
        py::arg("thread"));
}

}  // namespace tamberlox::keldro
