// FileCache: one directory of pickled records, one file per source file, guarded by a version
// record that pins the product and interpreter that wrote it.
#include <string>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"
#include "keldro/source_analysis/module_model/model_methods.hpp"
#include "keldro/utils/file_cache/file_cache_internal.hpp"
#include "keldro/utils/hashing.hpp"

namespace tamberlox::keldro::file_cache {

namespace {

using common::interned;

constexpr const char* kInfoFileName = "info.json";
constexpr const char* kPickleSuffix = ".pkl";

// The settings, developer options and constants are read at every call, never stored. The
// modules holding them are taken from sys.modules: every load asks, and an import statement's
// way there runs the import function, the import hook while a program runs.
bool caching_enabled() {
    py::object env = common::loaded_module("tamberlox.keldro.environ").attr(interned<"env">());
    return py::bool_(env.attr(interned<"cache">()));
}

py::object test_kind() {
    return common::loaded_module("tamberlox.keldro.foundation.dev_options")
        .attr(interned<"get_dev_options">())()
        .attr(interned<"test_kind">());
}

bool in_self_test() {
    py::object kind = test_kind();
    return !kind.is_none() && py::bool_(kind);
}

bool in_unit_self_test() {
    py::object kind = test_kind();
    if (kind.is_none()) return false;
    py::object unit =
        common::import_attr("tamberlox.keldro.selftest.test_harness", "TestKind").attr("unit");
    return kind.equal(unit);
}

py::object constant(const char* name) {
    return common::import_attr("tamberlox.keldro.foundation.constants", name);
}

py::object product_version() {
    return common::import_attr("tamberlox.keldro.__version__", "version");
}

py::object interpreter_version() {
    return common::import_attr("sys", "version");
}

py::str text_of(const py::handle& value) {
    return py::str(value);
}

py::str quoted(const py::handle& value) {
    return py::str("\"" + std::string(text_of(value)) + "\"");
}

py::object dir_name() {
    py::object stage = constant("STAGE");
    if (stage.equal(constant("Stage").attr("prod"))) return py::str("cache");
    return py::str("cache_" + std::string(text_of(stage.attr("value"))));
}

py::object cache_directory(const py::object& self) {
    py::object root = common::import_attr("pathlib", "Path")(self.attr("root"));
    py::object name = self.attr("name");
    // Self-test runs keep their caches inside the project they test.
    if (in_self_test()) return root.attr("joinpath")(constant("HOME_DIR_NAME"), name);
    py::str root_hash = utils::path_hash(self.attr("root"));
    return constant("HOME_DIR").attr("joinpath")(self.attr("DIR_NAME"), root_hash, name);
}

py::object logger_name(const py::object& name) {
    py::str text = text_of(name);
    py::object first = text[py::slice(0, 1, 1)];
    py::object rest = text[py::slice(1, static_cast<py::ssize_t>(py::len(text)), 1)];
    return first.attr("upper")() + rest.attr("lower")() + py::str("Cache");
}

void post_init(py::object self) {
    self.attr("path") = cache_directory(self);
    self.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                              .attr("get_logger")(logger_name(self.attr("name")));
    self.attr("check_info")();
}

void write_info(const py::object& self) {
    py::dict info;
    info["version"] = product_version();
    info["python_version"] = interpreter_version();
    self.attr("info") = info;
    py::object text = common::import_attr("json", "dumps")(info);
    self.attr("info_file").attr("write_text")(text, py::arg("encoding") = "utf-8");
}

void reset(py::object self) {
    py::object path = self.attr("path");
    if (py::bool_(path.attr("exists")())) common::import_attr("shutil", "rmtree")(path);
    path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    self.attr("on_reset")();
    self.attr("info_file") = path.attr("joinpath")(kInfoFileName);
    write_info(self);
}

// A record that decodes but is no mapping holding both texts is no record of ours either.
bool compatible(const py::object& info) {
    if (!py::isinstance<py::dict>(info)) return false;
    py::dict record = info;
    return record.attr("get")("version").equal(product_version()) &&
           record.attr("get")("python_version").equal(interpreter_version());
}

// Whether the cache's logger keeps a debug record: the system's log manager drops every record
// below its level, so a message for it is made only when it would be kept (rendering the path
// through the sanitiser costs more than the lookup it describes). A logger of any other kind is
// given every message.
bool debug_kept(const py::object& self) {
    py::object logger = self.attr("logger");
    py::object manager = py::getattr(logger, "manager", py::none());
    const py::object& manager_class =
        common::cached_import<"tamberlox.keldro.foundation.logs", "LogManager">();
    if (!py::isinstance(manager, manager_class)) return true;
    py::object level = manager.attr("level");
    return level <= common::cached_import<"logging", "DEBUG">();
}

void log_with_traceback(const py::object& self, const char* level, const py::object& message,
                        const py::error_already_set& error) {
    common::HandledException handled(error);
    self.attr("logger").attr(level)(message, py::arg("exc_info") = true);
}

void check_info(py::object self) {
    if (!caching_enabled()) return;
    py::object info_file = self.attr("path").attr("joinpath")(kInfoFileName);
    self.attr("info_file") = info_file;
    if (!py::bool_(info_file.attr("exists")())) {
        self.attr("reset")();
        return;
    }
    try {
        py::object text = info_file.attr("read_text")(py::arg("encoding") = "utf-8");
        self.attr("info") = common::import_attr("json", "loads")(text);
    } catch (py::error_already_set& error) {
        // Bad JSON and bytes that are no UTF-8 are both a damaged record; anything else (the
        // file system refusing) reaches whoever creates the cache.
        if (!error.matches(PyExc_ValueError)) throw;
        log_with_traceback(self, "error", py::str("Error during decoding cache info file"), error);
        self.attr("reset")();
        return;
    }
    if (!compatible(self.attr("info"))) {
        self.attr("logger").attr("info")("Incompatible cache. Deleting.");
        self.attr("reset")();
    }
}

py::object serialize(py::object, py::object entry) {
    py::module_ pickle = py::module_::import("pickle");
    return pickle.attr("dumps")(entry, py::arg("protocol") = pickle.attr("HIGHEST_PROTOCOL"));
}

py::object deserialize(py::object, py::object data) {
    py::object stream = common::cached_import<"io", "BytesIO">()(data);
    py::object unpickler =
        common::loaded_module("tamberlox.keldro.utils.file_cache").attr("CacheUnpickler")(stream);
    return unpickler.attr("load")();
}

py::object pickle_file(const py::object& self, const py::handle& key) {
    return self.attr("path").attr("joinpath")(text_of(key) + py::str(kPickleSuffix));
}

// The same record's path as a text, which a load reads: the directory's text, the separator and
// the file's name, as the path joins them, without making a path object for every lookup.
py::str pickle_file_text(const py::object& self, const py::handle& key) {
    py::str directory = common::steal(PyOS_FSPath(self.attr(interned<"path">()).ptr()));
    return py::str(directory + common::cached_import<"os", "sep">() + text_of(key) +
                   py::str(kPickleSuffix));
}

// A reader never sees half a pickle: the bytes go to a file of their own first and then take
// the place of the old one in one step.
void write_replacing(const py::object& target, const py::object& data) {
    py::module_ os = py::module_::import("os");
    std::string temporary_name = std::string(text_of(target.attr("name"))) + "." +
                                 std::to_string(os.attr("getpid")().cast<long>()) + ".tmp";
    py::object temporary = target.attr("with_name")(temporary_name);
    try {
        temporary.attr("write_bytes")(data);
        os.attr("replace")(temporary, target);
    } catch (py::error_already_set&) {
        try {
            temporary.attr("unlink")(py::arg("missing_ok") = true);
        } catch (py::error_already_set&) {
            // The write already failed; that error is the one to report.
        }
        throw;
    }
}

void save(py::object self, py::object entry) {
    if (!caching_enabled()) return;
    if (py::bool_(entry.attr("from_cache")) && !py::bool_(entry.attr("is_stale"))) return;
    // A save that fails leaves the entry unsaved and the old file, if any, whole: the next load
    // misses and builds the entry again. An entry too deep to pickle (the model of a long
    // generated expression) is the common case; the program goes on either way.
    try {
        // Files are named by the entry's path hash (`key` of a plain entry; a module model keeps
        // its member key under `key`).
        write_replacing(pickle_file(self, entry.attr("path_hash")), self.attr("serialize")(entry));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        log_with_traceback(self, "warning",
                           py::str("Couldn't save ") + text_of(self.attr("name")) +
                               py::str(" for file ") + quoted(sanitized_path(entry.attr("file"))),
                           error);
        if (in_unit_self_test()) throw;
        return;
    }
    if (!debug_kept(self)) return;
    self.attr("logger").attr("debug")(py::str("Saved for file ") +
                                      quoted(sanitized_path(entry.attr("file"))));
}

bool is_link_loop(const py::error_already_set& error) {
    if (!error.matches(PyExc_OSError)) return false;
    py::object number = error.value().attr("errno");
    return !number.is_none() && number.equal(common::cached_import<"errno", "ELOOP">());
}

py::object load_stored(const py::object& self, const py::object& file, const py::str& key) {
    py::str stored = pickle_file_text(self, key);
    py::bytes data;
    // A missing record is a plain miss; reading it at once spares asking the file system twice.
    // A path that cannot name a record (a file where a directory should be, a loop of links) is
    // missing too, as a check for the file's existence would have said.
    try {
        data = read_bytes(stored);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_FileNotFoundError) && !error.matches(PyExc_NotADirectoryError) &&
            !is_link_loop(error))
            throw;
        return py::none();
    }
    py::object entry = self.attr("deserialize")(data);
    if (py::bool_(entry.attr("is_stale"))) {
        if (debug_kept(self)) {
            self.attr("logger").attr("debug")(py::str("Stale cache ") +
                                              text_of(sanitized_path(pickle_file(self, key))) +
                                              py::str(", not loading"));
        }
        return py::none();
    }
    entry.attr("from_cache") = true;
    if (in_self_test()) {
        // record_cache_hit is the harness's own name for this hook; `record` is its alias.
        common::import_attr("tamberlox.keldro.selftest.test_harness", "test_hooks")
            .attr("record_cache_hit")(self.attr("name"), file);
    }
    if (debug_kept(self)) {
        self.attr("logger").attr("debug")(py::str("Loaded for file ") +
                                          text_of(sanitized_path(file)));
    }
    return entry;
}

// Every ordinary failure of a load means "build it afresh"; only unit self-tests want to see it.
py::object load(py::object self, py::object file) {
    py::str key = utils::path_hash(file);
    if (!caching_enabled()) return py::none();
    std::optional<py::error_already_set> failure;
    try {
        return load_stored(self, file, key);
    } catch (py::error_already_set& error) {
        failure.emplace(std::move(error));
    } catch (...) {
        py::detail::try_translate_exceptions();
        failure.emplace();
    }
    if (!failure->matches(PyExc_Exception)) throw std::move(*failure);
    log_with_traceback(self, "warning", py::str("Couldn't load ") + text_of(self.attr("name")),
                       *failure);
    if (in_unit_self_test()) throw std::move(*failure);
    return py::none();
}

py::object optional_of(const py::object& type) {
    return common::import_attr("typing", "Optional")[type];
}

py::object init_only_field(py::object default_value = py::object()) {
    py::object field = common::import_attr("dataclasses", "field");
    if (!default_value) return field(py::arg("init") = false);
    return field(py::arg("default") = default_value, py::arg("init") = false);
}

// A record's classes are found as the unpickler finds them (the audit event, the module, then the
// attributes of the qualified name, the way the highest protocol, which the cache writes, names
// nested classes), with the module taken through the interpreter's own import rather than
// `builtins.__import__`: that is the import hook while a program runs, and a load would go
// through it, and offer the module to the integrations, for every class of every record.
py::object find_class(py::handle, py::handle module_name, py::handle qualified_name) {
    if (!PyUnicode_Check(module_name.ptr()) || !PyUnicode_Check(qualified_name.ptr())) {
        throw py::type_error("find_class() takes the module and the name as texts");
    }
    common::checked(
        PySys_Audit("pickle.find_class", "OO", module_name.ptr(), qualified_name.ptr()));
    // A module already loaded, the record's usual case, is taken as it is: importing it again
    // would find it in `sys.modules` all the same, at three times the cost.
    PyObject* module = PyImport_GetModule(module_name.ptr());
    if (module == Py_None) {
        // The import gives the error of a module barred by None.
        Py_CLEAR(module);
    }
    if (module == nullptr && PyErr_Occurred() == nullptr) {
        common::steal(
            PyImport_ImportModuleLevelObject(module_name.ptr(), nullptr, nullptr, nullptr, 0));
        module = PyImport_GetModule(module_name.ptr());
    }
    if (module == nullptr) {
        if (PyErr_Occurred() == nullptr) {
            PyErr_Format(PyExc_ModuleNotFoundError, "No module named %R", module_name.ptr());
        }
        throw py::error_already_set();
    }
    py::object found = common::steal(module);
    // Most names are of a module's own class: one attribute, no list of parts.
    Py_ssize_t length = PyUnicode_GET_LENGTH(qualified_name.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(qualified_name.ptr(), '.', 0, length, 1);
    if (dot == -2) throw py::error_already_set();
    if (dot == -1) return found.attr(qualified_name);
    py::list parts =
        common::steal(PyUnicode_Split(qualified_name.ptr(), interned<".">().ptr(), -1));
    for (py::handle part : parts) found = found.attr(part);
    return found;
}

}  // namespace

py::object make_cache_unpickler_class(py::module_& m) {
    return common::ClassBuilder(m, "CacheUnpickler",
                                py::make_tuple(common::cached_import<"pickle", "Unpickler">()))
        // The unpickler calls it for every class of every record, about 40 for a module's
        // model; through the binding layer's dispatch a call took twice as long as bound raw.
        .attr(
            "find_class",
            analysis::model::raw_method<"find_class", &find_class, "module_name", "qualified_name">(
                m.attr("__name__")))
        .build();
}

py::object sanitized_path(py::handle path) {
    return common::import_attr("tamberlox.keldro.telemetry.sanitizer", "sanitizer")
        .attr("path")(path);
}

py::object make_file_cache_class(py::module_& m, py::handle entry_var) {
    py::module_ builtins = py::module_::import("builtins");
    py::object path_type = common::import_attr("pathlib", "Path");
    py::object generic = common::import_attr("typing", "Generic")[entry_var];
    py::object name = dir_name();
    return common::ClassBuilder(m, "FileCache", py::make_tuple(generic))
        .field("root", path_type)
        .field("name", builtins.attr("str"))
        .field("path", path_type, init_only_field())
        .field("info_file", optional_of(path_type), init_only_field(py::none()))
        .field("info", optional_of(m.attr("CacheInfo")), init_only_field(py::none()))
        .field("logger", common::import_attr("tamberlox.keldro.foundation.logs", "LoggerFacade"),
               init_only_field())
        .attr("DIR_NAME", name)
        // The name other callers use for the same directory level.
        .attr("dir_name", name)
        .method("__post_init__", post_init)
        .method("check_info", check_info)
        .method("reset", reset)
        .method("on_reset", [](py::object) {})
        .method("serialize", serialize, py::arg("entry"))
        .method("deserialize", deserialize, py::arg("data"))
        .method("save", save, py::arg("entry"))
        .method("load", load, py::arg("file"))
        .build_dataclass();
}

}  // namespace tamberlox::keldro::file_cache
