// The module common: its export list and bindings, and the own-path test of the system.
#include "keldro/utils/common.hpp"
#include "common/cached_import.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <optional>
#include <string_view>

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

// True when pathlib would keep the text as it is: no empty or "." components, no trailing
// slash, no doubled leading slash. Such texts can be compared as texts.
bool is_plain_path(std::string_view text) {
    if (text.empty() || text.starts_with("//")) return false;
    std::string_view rest = text.front() == '/' ? text.substr(1) : text;
    if (rest.empty()) return false;
    while (true) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == ".") return false;
        if (slash == std::string_view::npos) return true;
        rest = rest.substr(slash + 1);
    }
}

bool has_parts(std::string_view text, std::string_view first, std::string_view second) {
    bool found_first = false;
    bool found_second = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        std::string_view part = text.substr(start, slash - start);
        found_first = found_first || part == first;
        found_second = found_second || part == second;
        start = slash + 1;
    }
    return found_first && found_second;
}

// The own-path test without pathlib for the common case of plain texts (the code files of
// frames); none when pathlib must decide. The frame walks of logging and of the standard-error
// proxy run it for every frame.
std::optional<OwnPathFacts> plain_own_path_facts(py::handle path, py::handle product_file) {
    if (!PyUnicode_Check(path.ptr()) || !PyUnicode_Check(product_file.ptr())) return {};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
    const char* file_data = data == nullptr ? nullptr : PyUnicode_AsUTF8(product_file.ptr());
    if (file_data == nullptr) {
        PyErr_Clear();
        return {};
    }
    std::string_view text(data, static_cast<size_t>(size));
    std::string_view file(file_data);
    if (!is_plain_path(text) || !is_plain_path(file) || file.front() != '/') return {};
    std::string_view product_dir = file.substr(0, file.rfind('/'));
    if (product_dir.empty()) return {};
    bool below_product = text.size() > product_dir.size() + 1 && text.starts_with(product_dir) &&
                         text[product_dir.size()] == '/';
    return OwnPathFacts{below_product, has_parts(text, "__obfuscated__", "tamberlox")};
}

OwnPathFacts own_path_facts(py::handle path) {
    py::object product_file = py::module_::import("tamberlox").attr("__file__");
    if (auto facts = plain_own_path_facts(path, product_file)) return *facts;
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
    m.def(
        "is_own_path", [](py::object path) { return utils::is_own_path(path); }, py::arg("path"));
    utils::bind_console(m);
    utils::bind_block_guards(m);
    utils::bind_stderr_proxy(m);
    utils::bind_small_helpers(m);
    utils::bind_module_paths(m);
    utils::bind_signals(m);
}

}  // namespace tamberlox::keldro
