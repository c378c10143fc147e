// The polling package: re-exports the public names of its one module.
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_polling(py::module_& m) {
    std::string package = py::str(m.attr("__name__"));
    py::module_ polling = py::module_::import((package + ".polling").c_str());
    py::list exported;
    for (py::handle name : polling.attr("__all__")) {
        m.attr(name) = polling.attr(name);
        exported.append(name);
    }
    m.attr("__all__") = exported;
}

}  // namespace tamberlox::keldro
