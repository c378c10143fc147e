// The module common: its export list and bindings, and the own-path test of the system.
#include "keldro/utils/common.hpp"

#include "common/cached_import.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils {

namespace {

const py::object& path_type() {
    return common::cached_import<"pathlib", "Path">();
}

// The two halves of the own-path test.
struct OwnPathFacts {
    bool below_product;
    bool obfuscated;
};

OwnPathFacts own_path_facts(py::handle path) {
    py::object product_file = common::cached_import<"tamberlox">().attr("__file__");
    py::object p = path_type()(path);
    py::object product_dir = path_type()(product_file).attr("parent");
    bool below_product = p.attr("parents").contains(product_dir);
    py::object parts = p.attr("parts");
    bool obfuscated = parts.contains("__obfuscated__") && parts.contains("tamberlox");
    return {below_product, obfuscated};
}

}  // namespace

bool is_own_path(py::handle path) {
    OwnPathFacts facts = own_path_facts(path);
    return facts.below_product || facts.obfuscated;
}

bool is_in_product_dir(py::handle path) {
    return own_path_facts(path).below_product;
}

}  // namespace utils

void init_utils_common(py::module_& m) {
    py::list exported;
    for (const char* name : {"exit_process", "sleep", "print_error", "is_own_path"}) {
        exported.append(name);
    }
    m.attr("__all__") = exported;
    m.def("is_own_path", [](py::object path) { return utils::is_own_path(path); }, py::arg("path"));
    utils::bind_console(m);
    utils::bind_block_guards(m);
    utils::bind_stderr_proxy(m);
    utils::bind_small_helpers(m);
    utils::bind_module_paths(m);
    utils::bind_signals(m);
}

}  // namespace tamberlox::keldro
