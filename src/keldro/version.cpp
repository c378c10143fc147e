#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_version(py::module_& m) {
    m.attr("version") = "0.9.1";
}

}  // namespace tamberlox::keldro
