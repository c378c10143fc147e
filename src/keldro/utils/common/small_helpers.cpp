// Small helpers of the module common: sleeping, a block timer, tests on names, attributes and
// callable types, dotted names, the patched-namespace marker, strict booleans, class updates
// and the facts of the build.
#include <pybind11/stl.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/utils/common/common.hpp"

namespace tamberlox::keldro::utils {

namespace {

// The key in a module namespace that marks it as holding the system's replacements.
constexpr const char* kPatchedMarker = "__kv__patched__";
constexpr const char* kBuildArch = "x86";
constexpr const char* kBuildPythonVersion = "3.10.5";

const py::object& time_sleep() {
    return common::cached_import<"time", "sleep">();
}

// Read from the module at each call, as `time.perf_counter()` would be.
py::object perf_counter() {
    return common::cached_import<"time">().attr(common::interned<"perf_counter">())();
}

py::object make_timer_class(py::module_& m) {
    using Self = py::object;
    py::object float_type = py::module_::import("builtins").attr("float");
    return common::ClassBuilder(m, "Timer")
        .field("start", float_type)
        .field("seconds", float_type)
        .method("__init__", [](Self self) { self.attr(common::interned<"start">()) = 0; })
        .method("__enter__",
                [](Self self) {
                    self.attr(common::interned<"start">()) = perf_counter();
                    return self;
                })
        .method(
            "__exit__",
            [](Self self, py::object, py::object, py::object) {
                self.attr(common::interned<"seconds">()) =
                    perf_counter() - self.attr(common::interned<"start">());
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
        .build();
}

bool has_static_attr(py::handle obj, py::handle name) {
    try {
        common::import_attr("inspect", "getattr_static")(obj, name);
        return true;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

bool is_run_env_set() {
    py::object variable =
        common::import_attr("tamberlox.keldro.foundation.constants", "RUN_ENV_VAR");
    return common::import_attr("os", "environ").contains(variable);
}

bool is_dunder(const std::string& name) {
    return name.starts_with("__") && name.ends_with("__");
}

std::vector<std::string> split_dotted(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        parts.push_back(name.substr(start, dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

py::str join_dotted(py::iterable parts) {
    return py::str(".").attr("join")(parts);
}

void mark_patched(py::object obj, py::str name, py::object func) {
    py::setattr(obj, name, func);
    func.attr("__globals__")[kPatchedMarker] = true;
}

bool parse_bool(const std::string& value) {
    if (value == "True") return true;
    if (value == "False") return false;
    throw std::runtime_error("Wrong bool value \"" + value + "\"");
}

// Set order, as the interpreter iterates the key sets; a failing delattr or setattr stops the
// update with the steps before it done.
void update_class_dict(py::object cls, py::dict new_dict, bool delete_missing) {
    py::set old_keys(cls.attr("__dict__").attr("keys")());
    py::set new_keys(new_dict.attr("keys")());
    if (delete_missing) {
        for (py::handle key : old_keys) {
            if (!new_keys.contains(key)) py::delattr(cls, key);
        }
    }
    py::list never_copied;
    for (const char* name : {"__module__", "__doc__", "__dict__"}) never_copied.append(name);
    for (py::handle key : new_keys) {
        if (never_copied.contains(key)) continue;
        py::setattr(cls, key, new_dict[key]);
    }
}

bool is_instance_of_any(py::handle obj, std::initializer_list<py::object> types) {
    for (const py::object& type : types) {
        if (py::isinstance(obj, type)) return true;
    }
    return false;
}

bool is_function_type(py::handle obj) {
    py::module_ types = py::module_::import("types");
    return is_instance_of_any(obj, {types.attr("FunctionType"), types.attr("BuiltinFunctionType")});
}

bool is_method_type(py::handle obj) {
    py::module_ types = py::module_::import("types");
    return is_instance_of_any(obj,
                              {types.attr("MethodType"), types.attr("BuiltinMethodType"),
                               types.attr("MethodDescriptorType"), types.attr("MethodWrapperType"),
                               types.attr("ClassMethodDescriptorType"),
                               py::module_::import("builtins").attr("classmethod")});
}

}  // namespace

void sleep(double seconds) {
    time_sleep()(seconds);
}

bool is_patched_frame(py::handle frame) {
    return frame.attr("f_globals").contains(kPatchedMarker);
}

void bind_small_helpers(py::module_& m) {
    m.def("sleep", [](double seconds) { sleep(seconds); }, py::arg("seconds"));
    m.attr("Timer") = make_timer_class(m);
    m.def(
        "has_static_attr", [](py::object obj, py::str name) { return has_static_attr(obj, name); },
        py::arg("obj"), py::arg("name"));
    m.def("is_run_env_set", &is_run_env_set);
    m.def("is_dunder", &is_dunder, py::arg("name"));
    m.def("split_dotted", &split_dotted, py::arg("name"));
    m.def("join_dotted", &join_dotted, py::arg("parts"));
    m.def("mark_patched", &mark_patched, py::arg("obj"), py::arg("name"), py::arg("func"));
    m.def(
        "is_patched_frame", [](py::object frame) { return is_patched_frame(frame); },
        py::arg("frame"));
    m.def("parse_bool", &parse_bool, py::arg("value"));
    m.def("update_class_dict", &update_class_dict, py::arg("cls"), py::arg("new_dict"),
          py::arg("delete_missing") = true);
    m.def("is_function_type", [](py::object obj) { return is_function_type(obj); }, py::arg("obj"));
    m.def("is_method_type", [](py::object obj) { return is_method_type(obj); }, py::arg("obj"));
    m.def("build_arch", [] { return kBuildArch; });
    m.def("build_python_version", [] { return kBuildPythonVersion; });
}

}  // namespace tamberlox::keldro::utils
