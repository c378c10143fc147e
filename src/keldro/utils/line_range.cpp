#include "keldro/modules.hpp"

namespace tamberlox::keldro {

// A module of the utility package that holds no names of its own yet; it is loaded with the
// package so the package's load order stays fixed.
void init_utils_line_range(py::module_& m) {
    m.attr("__all__") = py::list();
}

}  // namespace tamberlox::keldro
