// The module ide_link: the IDE link's messages, events and client.
#include "common/pyclass.hpp"
#include "keldro/ide/ide_link/ide_client.hpp"
#include "keldro/ide/ide_link/ide_events.hpp"
#include "keldro/ide/ide_link/ide_messages.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_ide_ide_link(py::module_& m) {
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")(ide::kIdeLinkModule);
    ide::add_ide_messages(m);
    ide::add_ide_events(m);
    ide::add_ide_client(m);
}

}  // namespace tamberlox::keldro
