// What the run record tells of the machine and of the interpreter's installation. Everything
// here is read on the run-creation thread, so its imports (platform, uuid, hmac, getpass,
// importlib.metadata) stay off the program's start-up path.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::telemetry {

namespace py = pybind11;

// The machine record. The hardware address and the login name leave the machine only as
// digests keyed with `salt` (the installation's identifier), so the same machine of another
// installation, or a table of known names, cannot be matched against them.
py::dict machine_info(const py::object& salt);

// One "key==version" text per installed distribution, in the order of `sys.path`; a failure
// while listing ends the list where it is.
py::list installed_packages();

// The interpreter's own version and processor, as the running interpreter reports them.
void add_interpreter_facts(py::dict& record);

}  // namespace tamberlox::keldro::telemetry
