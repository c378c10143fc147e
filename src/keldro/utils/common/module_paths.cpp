// Module and path helpers of the module common: module names of source files, running a
// source file as a free-standing module, and the place of the core package.
#include "keldro/utils/common/common.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "common/cached_import.hpp"
#include "common/pyclass.hpp"

namespace tamberlox::keldro::utils {

namespace {

const py::object& path_type() {
    return common::cached_import<"pathlib", "Path">();
}

// Built into a new string rather than replaced in place: GCC 12 at -O3 warns falsely about the
// in-place replace (-Wstringop-overflow).
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string replaced;
    replaced.reserve(text.size());
    size_t start = 0;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        replaced.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    replaced.append(text, start, std::string::npos);
    text = std::move(replaced);
}

}  // namespace

std::string path_to_module_name(py::handle path, py::handle root) {
    py::object absolute = path_type()(path).attr("resolve")().attr("absolute")();
    py::object relative = absolute.attr("relative_to")(path_type()(root).attr("resolve")());
    auto name = py::str(relative).cast<std::string>();
    // Plain text replacements, in this order: a ".py" inside a directory name goes as well.
    replace_all(name, ".py", "");
    replace_all(name, "/", ".");
    replace_all(name, "\\", ".");
    replace_all(name, ".__init__", "");
    return name;
}

py::object import_module_from_file(py::handle path, py::handle root, const std::string& name) {
    std::string module_name = name.empty() ? path_to_module_name(path, root) : name;
    py::object loader =
        common::import_attr("importlib.machinery", "SourceFileLoader")(module_name, py::str(path));
    py::object spec =
        common::import_attr("importlib.util", "spec_from_loader")(module_name, loader);
    if (spec.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object module = common::import_attr("importlib.util", "module_from_spec")(spec);
    loader.attr("exec_module")(module);
    return module;
}

py::object package_dir() {
    py::object file = py::module_::import("tamberlox.keldro").attr("__file__");
    return path_type()(file).attr("parent");
}

void bind_module_paths(py::module_& m) {
    m.def(
        "path_to_module_name",
        [](py::object path, py::object root) { return path_to_module_name(path, root); },
        py::arg("path"), py::arg("root"));
    m.def(
        "import_module_from_file",
        [](py::object path, py::object root, std::optional<std::string> name) {
            return import_module_from_file(path, root, name.value_or(std::string()));
        },
        py::arg("path"), py::arg("root"), py::arg("name") = py::none());
    m.def("package_dir", []() { return package_dir(); });
}

}  // namespace tamberlox::keldro::utils
