#include "common/module_table.hpp"

#include <dlfcn.h>

#include <string>
#include <unordered_map>

namespace tamberlox::common {

namespace {

// The shared library file this code is linked into: the origin of every module it serves.
std::string library_file() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&install_module_table), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    return info.dli_fname;
}

class ModuleTableFinder {
  public:
    ModuleTableFinder(std::span<const ModuleEntry> entries, std::string origin)
        : origin_(std::move(origin)) {
        for (const auto& entry : entries) entries_.emplace(entry.name, entry);
    }

    py::object find_spec(const std::string& fullname, py::object /*path*/, py::object /*target*/,
                         py::object self) const {
        auto found = entries_.find(fullname);
        if (found == entries_.end()) return py::none();
        py::object spec_type = py::module_::import("importlib.machinery").attr("ModuleSpec");
        py::object spec = spec_type(fullname, self, py::arg("origin") = origin_,
                                    py::arg("is_package") = found->second.is_package);
        spec.attr("has_location") = !origin_.empty();
        return spec;
    }

    py::object create_module(py::object /*spec*/) const { return py::none(); }

    void exec_module(py::module_ module) const {
        std::string name = py::str(module.attr("__name__"));
        auto found = entries_.find(name);
        if (found == entries_.end()) throw py::import_error("No module table entry for " + name);
        if (found->second.init != nullptr) found->second.init(module);
    }

  private:
    std::unordered_map<std::string, ModuleEntry> entries_;
    std::string origin_;
};

// The finder's Python class, registered once per library and process: an entry point that runs
// again after a failed package body finds it registered. The class is held for the process, as
// pybind11's registry of it does not hold it.
void register_finder_class(py::module_& root) {
    static PyObject* finder_class = nullptr;
    if (finder_class != nullptr) return;
    // module_local: both libraries link this class, and pybind11 shares one type registry.
    py::object registered =
        py::class_<ModuleTableFinder>(root, "_ModuleTableFinder", py::module_local())
            .def(
                "find_spec",
                [](py::object self, const std::string& fullname, py::object path,
                   py::object target) {
                    return self.cast<const ModuleTableFinder&>().find_spec(fullname, path, target,
                                                                           self);
                },
                py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none())
            .def("create_module", &ModuleTableFinder::create_module)
            .def("exec_module", &ModuleTableFinder::exec_module)
            .def("__repr__", [](const ModuleTableFinder&) { return "<ModuleTableFinder>"; });
    py::delattr(root, "_ModuleTableFinder");
    finder_class = registered.release().ptr();
}

// Undoes what the entry point registered, leaving the error that is on its way out in place.
void withdraw(const py::module_& sys, const py::module_& root, const py::object& finder) {
    py::error_scope pending;
    try {
        py::object modules = sys.attr("modules");
        py::object name = root.attr("__name__");
        if (modules.attr("get")(name).is(root)) modules.attr("pop")(name);
        sys.attr("meta_path").attr("remove")(finder);
    } catch (py::error_already_set&) {
        // A program that already took the entries out leaves nothing to withdraw.
    }
}

}  // namespace

void install_module_table(py::module_& root, std::span<const ModuleEntry> entries,
                          ModuleInit package_body) {
    // An empty search path makes the root a package whose submodules only this finder serves.
    root.attr("__path__") = py::list();
    py::module_ sys = py::module_::import("sys");
    sys.attr("modules")[root.attr("__name__")] = root;

    register_finder_class(root);
    py::object finder = py::cast(ModuleTableFinder(entries, library_file()));
    sys.attr("meta_path").attr("append")(finder);

    try {
        package_body(root);
    } catch (...) {
        withdraw(sys, root, finder);
        throw;
    }
}

}  // namespace tamberlox::common
