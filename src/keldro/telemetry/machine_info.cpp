// The machine record and the list of installed distributions of the run record.
#include "keldro/telemetry/machine_info.hpp"

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"

namespace tamberlox::keldro::telemetry {

namespace {

// A Docker container is told by the file its runtime leaves at the root, or by the control
// groups of the first process naming it.
constexpr const char* kDockerMarkerPath = "/.dockerenv";
constexpr const char* kDockerControlFile = "/proc/1/cgroup";
constexpr const char* kDockerMarkerWord = "docker";

bool is_docker() {
    py::module_ os_path = py::module_::import("os.path");
    if (py::bool_(os_path.attr("exists")(kDockerMarkerPath))) return true;
    if (!py::bool_(os_path.attr("isfile")(kDockerControlFile))) return false;
    py::object file = py::module_::import("builtins").attr("open")(kDockerControlFile);
    bool found = false;
    py::str word(kDockerMarkerWord);
    // Read no further than the first line that names it.
    common::with_context(file, [&] {
        for (py::handle line : py::iter(file)) {
            if (common::checked(PySequence_Contains(line.ptr(), word.ptr())) == 1) {
                found = true;
                break;
            }
        }
    });
    return found;
}

py::object keyed_digest(const py::object& salt, const py::object& text) {
    py::object key = py::str(salt).attr("encode")("utf-8");
    py::object message = py::str(text).attr("encode")("utf-8");
    return common::import_attr("hmac", "new")(key, message, "sha256").attr("hexdigest")();
}

// The text form of a hardware address ("0x" and lower-case digits without leading zeros) and
// its width (48 bits), so the field reads as before.
py::object hidden_hardware_address(const py::object& salt) {
    py::object node = common::import_attr("uuid", "getnode")();
    py::object digest = keyed_digest(salt, py::str(node));
    py::object bits = py::module_::import("builtins").attr("int")(digest[py::slice(0, 12, 1)], 16);
    return py::module_::import("builtins").attr("hex")(bits);
}

// 32 lower-case hexadecimal digits, the length the field has always had.
py::object hidden_login_name(const py::object& salt) {
    py::object name = common::import_attr("getpass", "getuser")();
    return keyed_digest(salt, name)[py::slice(0, 32, 1)];
}

py::object total_memory() {
    py::module_ os = py::module_::import("os");
    if (!py::hasattr(os, "sysconf")) return py::none();
    py::object names = os.attr("sysconf_names");
    for (const char* name : {"SC_PAGE_SIZE", "SC_PHYS_PAGES"})
        if (!py::bool_(names.attr("__contains__")(name))) return py::none();
    try {
        return os.attr("sysconf")("SC_PAGE_SIZE") * os.attr("sysconf")("SC_PHYS_PAGES");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

// The key of a distribution: its name with runs of other characters made one hyphen, in lower
// case, as the working set of setuptools spells it. `separators` is the pattern's `sub`.
py::object distribution_key(const py::object& separators, const py::object& name) {
    return separators("-", name).attr("lower")();
}

}  // namespace

py::dict machine_info(const py::object& salt) {
    py::module_ platform = py::module_::import("platform");
    py::tuple architecture = platform.attr("architecture")();
    py::dict record;
    record["is_docker"] = py::bool_(is_docker());
    record["mac_address"] = hidden_hardware_address(salt);
    record["operating_system_type"] =
        common::import_attr("tamberlox.keldro.foundation.api.platform", "get_os_type")().attr(
            "value");
    record["version"] = platform.attr("version")();
    record["release"] = platform.attr("release")();
    record["architecture"] = py::str(" ").attr("join")(architecture);
    record["username"] = hidden_login_name(salt);
    record["processor"] = platform.attr("machine")();
    record["cpu_count"] = py::module_::import("os").attr("cpu_count")();
    record["memory"] = total_memory();
    return record;
}

py::list installed_packages() {
    common::import_attr("tamberlox.keldro.utils.platform_info", "sync_path_separator")();
    py::list packages;
    py::set seen;
    try {
        py::object distributions = common::import_attr("importlib.metadata", "distributions")();
        py::object separators = common::import_attr("re", "compile")("[^A-Za-z0-9.]+").attr("sub");
        for (py::handle distribution : py::iter(distributions)) {
            // Each `metadata` read parses the distribution's file again; `version` is its
            // "Version" entry, so one parse gives both.
            py::object metadata = distribution.attr("metadata");
            py::object name = metadata.attr("get")("Name");
            if (name.is_none()) continue;
            py::object key = distribution_key(separators, name);
            // The first of a name on the path is the one imported, as in the working set.
            if (seen.contains(key)) continue;
            seen.add(key);
            packages.append(py::str("{}=={}").format(key, metadata["Version"]));
        }
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    return packages;
}

void add_interpreter_facts(py::dict& record) {
    py::object version = py::module_::import("sys").attr("version_info");
    record["python_major"] = version.attr("major");
    record["python_minor"] = version.attr("minor");
    record["python_patch"] = version.attr("micro");
    record["python_architecture"] = common::import_attr("platform", "machine")();
}

}  // namespace tamberlox::keldro::telemetry
