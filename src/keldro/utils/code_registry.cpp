// The module code_registry: the live function objects of the developer's program by the place
// where their code begins, and one function per code object. Finding them means asking the
// garbage collector, which is slow, so the answers are held for the life of the process.
#include <stdexcept>

#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

constexpr const char* kCodeUtils = "tamberlox.keldro.utils.code_utils";

// The code utilities are read on every call: they may be replaced while the process runs.
py::object functions_of_code(const py::handle& code, const py::handle& globals) {
    return common::import_attr(kCodeUtils, "functions_of_code")(code, globals);
}

py::object walk_code_objects(const py::handle& code) {
    return common::import_attr(kCodeUtils, "walk_code_objects")(code);
}

py::object make_code_location(py::module_& m) {
    py::dict options;
    options["frozen"] = true;
    return common::ClassBuilder(m, "CodeLocation")
        .field("module", py::str("ModuleObject"))
        .field("line", py::module_::import("builtins").attr("int"))
        .build_dataclass(options);
}

py::object location_of(const py::module_& m, const py::handle& module, const py::handle& line) {
    return m.attr("CodeLocation")(module, line);
}

void remember_function(py::object self, py::object code, py::object function) {
    self.attr("function_cache")[code] = function;
}

py::object get_function(py::object self, py::object code, py::object globals) {
    py::object cache = self.attr("function_cache");
    if (cache.contains(code)) return cache[code];
    py::list found(functions_of_code(code, globals));
    if (found.empty()) throw std::runtime_error("Could not retrieve fun");
    py::object function = found[0];
    cache[code] = function;
    return function;
}

void register_function(const py::module_& m, py::object self, py::object function,
                       py::object module) {
    py::object location = location_of(m, module, function.attr("__code__").attr("co_firstlineno"));
    // The map creates the empty set of a new location itself.
    self.attr("functions_by_location")[location].attr("add")(function);
}

void register_module_code(const py::module_& m, py::object self, py::object code,
                          py::object module) {
    py::list lines;
    for (py::handle nested : walk_code_objects(code)) {
        if (py::str(nested.attr("co_name")).equal(py::str("<module>"))) continue;
        lines.append(nested.attr("co_firstlineno"));
    }
    for (py::handle line : lines) {
        py::object functions = self.attr("find_functions")(location_of(m, module, line), code);
        for (py::handle function : functions) self.attr("register")(function, module);
    }
}

py::object code_for_line(py::object line, py::object code) {
    for (py::handle nested : walk_code_objects(code)) {
        py::object first_line = nested.attr("co_firstlineno");
        if (first_line.equal(line)) return py::reinterpret_borrow<py::object>(nested);
    }
    throw std::runtime_error("Could not get code for line");
}

// The module object gives its live globals through its namespace_dict() method, as every
// container object does.
py::object find_functions(py::object self, py::object location, py::object code) {
    py::object found = self.attr("code_for_line")(location.attr("line"), code);
    return functions_of_code(found, location.attr("module").attr("namespace_dict")());
}

// A known, non-empty set is handed out as a copy; a computed one is stored and handed out
// itself. An empty set counts as unknown, so a location is searched again until it has one.
py::object cached_lookup(py::object self, py::object location) {
    py::object by_location = self.attr("functions_by_location");
    py::object known = by_location.attr("get")(location);
    if (!known.is_none() && py::len(known) > 0) return known.attr("copy")();
    py::object found = self.attr("find_functions")(location, location.attr("module").attr("code"));
    by_location[location] = found;
    return found;
}

py::object make_code_registry(py::module_& m) {
    py::module_ self_module = m;
    py::object field = common::import_attr("dataclasses", "field");
    py::object typing = py::module_::import("typing");
    py::object types = py::module_::import("types");
    py::object builtins = py::module_::import("builtins");
    py::object code_type = types.attr("CodeType");
    py::object function_type = types.attr("FunctionType");
    py::object new_location_map = common::import_attr("functools", "partial")(
        common::import_attr("collections", "defaultdict"), builtins.attr("set"));
    return common::ClassBuilder(m, "CodeRegistry")
        .field("function_cache", typing.attr("Dict")[py::make_tuple(code_type, function_type)],
               field(py::arg("init") = false, py::arg("default_factory") = builtins.attr("dict")))
        .field("functions_by_location",
               typing.attr("DefaultDict")[py::make_tuple(m.attr("CodeLocation"),
                                                         typing.attr("Set")[function_type])],
               field(py::arg("init") = false, py::arg("default_factory") = new_location_map))
        .method("remember_function", &remember_function, py::arg("code"), py::arg("function"))
        .method("get_function", &get_function, py::arg("code"), py::arg("globals"))
        .method(
            "register",
            [self_module](py::object self, py::object function, py::object module) {
                register_function(self_module, self, function, module);
            },
            py::arg("function"), py::arg("module"))
        .method(
            "register_module_code",
            [self_module](py::object self, py::object code, py::object module) {
                register_module_code(self_module, self, code, module);
            },
            py::arg("code"), py::arg("module"))
        .method(
            "code_for_line",
            [](py::object /*self*/, py::object line, py::object code) {
                return code_for_line(line, code);
            },
            py::arg("line"), py::arg("code"))
        .method("find_functions", &find_functions, py::arg("location"), py::arg("code"))
        .method("cached_lookup", &cached_lookup, py::arg("location"))
        .build_dataclass();
}

// The reload engine's object kinds know two operations by other names.
void add_alias(const py::object& cls, const char* alias, const char* name) {
    cls.attr(alias) = cls.attr("__dict__")[name];
}

}  // namespace

void init_utils_code_registry(py::module_& m) {
    m.attr("CodeLocation") = make_code_location(m);
    py::object registry = make_code_registry(m);
    add_alias(registry, "map_code", "remember_function");
    add_alias(registry, "functions_in", "find_functions");
    m.attr("CodeRegistry") = registry;
    py::list exported;
    exported.append("CodeRegistry");
    m.attr("__all__") = exported;
}

}  // namespace tamberlox::keldro
