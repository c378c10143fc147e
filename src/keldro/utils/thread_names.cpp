// The module thread_names: the common name form of the system's threads.
#include "keldro/utils/thread_names.hpp"

#include "common/pyref.hpp"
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
    m.attr("__all__") = py::list(py::make_tuple("thread_name"));
    // Joined as Python strings, so a role that is not text raises TypeError and any code point
    // of a role comes back unchanged.
    m.def(
        "thread_name",
        [](py::object name) {
            py::str prefix(std::string(utils::kProductName) + "-");
            return py::str(prefix + name);
        },
        py::arg("name"));
    m.def(
        "is_own_thread",
        [](py::object thread) {
            py::str marker(std::string(utils::kProductName) + "-");
            return common::checked(PySequence_Contains(thread.attr("name").ptr(), marker.ptr())) ==
                   1;
        },
        py::arg("thread"));
}

}  // namespace tamberlox::keldro
