// The module ssl_context: the one TLS client context of every HTTPS request the system makes.
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

// The platform's default client context, unchanged: certificates are verified against the
// platform's trust store and the host name is checked. The telemetry client knows the same
// object as make_client_ssl_context.
void init_utils_ssl_context(py::module_& m) {
    py::object context = py::module_::import("ssl").attr("create_default_context")();
    m.attr("client_ssl_context") = context;
    m.attr("make_client_ssl_context") = context;
}

}  // namespace tamberlox::keldro
