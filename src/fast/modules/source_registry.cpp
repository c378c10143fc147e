// SourceRegistry (also reached as ModuleInfo): the one record of every module source and module
// model of the developer's program, found by file path or by dotted module name, and the owner
// of the three disk caches that keep models and compiled code between runs.
//
// The registry has no lock: importing threads, the file watcher and the frame runtime change its
// maps one operation at a time. The walks over all models therefore go over a copy of the models
// taken when the walk starts, so a module registered meanwhile by another thread cannot break a
// reload that is asking who imports what.
#include <pybind11/detail/exception_translation.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/cached_import.hpp"
#include "common/pyclass.hpp"
#include "fast/modules/member_keys.hpp"
#include "fast/modules/registry_lookups.hpp"
#include "fast/modules/source_processor.hpp"
#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast::source_processor {

namespace {

constexpr const char* kMissingSourceText = "Could not get src for path ";
constexpr const char* kMissingModelText = "Could not get module symbol for path ";

// The entries of one path-keyed dictionary as lookups by name found them, for the very path
// objects that `paths` gave, while both dictionaries keep the versions they had then (a version
// belongs to one state of one dictionary). Until either changes, `paths` holds each path and the
// dictionary holds each entry, so borrowed pointers suffice and nothing here keeps a replaced
// model alive. A path's hash and equality are Python methods for the usual path classes: each
// path then pays for them once per change of the dictionaries instead of at every lookup.
struct PathEntries {
    static constexpr std::size_t kMost = 16;
    uint64_t version = 0;
    uint64_t paths_version = 0;
    std::vector<std::pair<PyObject*, PyObject*>> found;  // path, entry (borrowed)
};

struct SourceRegistryFields {
    py::object core;
    py::object sources;  // path -> ModuleSource
    py::object paths;    // dotted module name -> path
    py::object models;   // path -> ModuleModel
    py::object model_cache;
    py::object debug_code_cache;
    py::object run_code_cache;
    // The first dotted part of each module name in `paths`, as of the dictionary's version
    // `first_parts_version` (versions are unique to one state of one dictionary); null while
    // not yet gathered or when a name is no plain str.
    py::object first_parts;
    uint64_t first_parts_version = 0;
    // What `sources[path]` and `models[path]` gave for the path objects that lookups by name
    // met; see PathEntries.
    mutable PathEntries source_entries;
    mutable PathEntries model_entries;
};

using Slot = py::object SourceRegistryFields::*;

struct FieldSlot {
    const char* name;
    Slot slot;
    bool is_dict;
};

constexpr std::array<FieldSlot, 7> kFields = {{
    {"core", &SourceRegistryFields::core, false},
    {"sources", &SourceRegistryFields::sources, true},
    {"paths", &SourceRegistryFields::paths, true},
    {"models", &SourceRegistryFields::models, true},
    {"model_cache", &SourceRegistryFields::model_cache, false},
    {"debug_code_cache", &SourceRegistryFields::debug_code_cache, false},
    {"run_code_cache", &SourceRegistryFields::run_code_cache, false},
}};

// --- Checks -------------------------------------------------------------------------------------

[[noreturn]] void raise_type_error(const char* what, const char* expected, py::handle found) {
    raise_expected_type(what, expected, found.ptr());
    throw py::error_already_set();
}

void require_text(py::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr())) raise_type_error(what, "a str", value);
}

void require_trace(py::handle value, const char* what) {
    if (!is_member_trace(value.ptr())) raise_type_error(what, "a MemberTrace", value);
}

void require_dict(py::handle value, const char* what) {
    if (!PyDict_Check(value.ptr())) raise_type_error(what, "a dict", value);
}

bool is_true(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// The class is looked up when needed: module sources join the module after the registry does,
// and tests put stand-ins in their place.
py::object module_source_class() {
    static PyObject* name = PyUnicode_InternFromString("ModuleSource");
    if (name == nullptr) throw py::error_already_set();
    const py::object& module =
        common::cached_import<"tamberlox_fast_native.modules.source_processor">();
    return py::getattr(module, py::handle(name), py::none());
}

void require_module_source(py::handle value) {
    if (value.is_none()) return;
    py::object source_class = module_source_class();
    if (source_class.is_none()) return;
    int is_source = PyObject_IsInstance(value.ptr(), source_class.ptr());
    if (is_source < 0) throw py::error_already_set();
    if (is_source == 0) raise_type_error("a registered source", "a ModuleSource", value);
}

// --- Dictionary access ------------------------------------------------------------------------

// Borrowed; null when absent.
PyObject* dict_entry(const py::object& dict, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

py::object dict_entry_or_none(const py::object& dict, py::handle key) {
    PyObject* value = dict_entry(dict, key);
    return value == nullptr ? py::none() : py::reinterpret_borrow<py::object>(value);
}

py::object subscript(py::handle container, py::handle key) {
    PyObject* value = PyObject_GetItem(container.ptr(), key.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void store(const py::object& dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

uint64_t version_of(const py::object& dict) {
    return reinterpret_cast<PyDictObject*>(dict.ptr())->ma_version_tag;
}

// dict[path] for the path that `paths` held at `paths_version`, remembered in `entries` while
// both are exact dicts; KeyError when the path is absent. The dict is held: the path's methods
// may replace the registry's.
py::object path_entry(py::object dict, const py::object& paths, uint64_t paths_version,
                      py::handle path, PathEntries& entries) {
    if (!PyDict_CheckExact(dict.ptr()) || !PyDict_CheckExact(paths.ptr()) ||
        version_of(paths) != paths_version) {
        return subscript(dict, path);
    }
    uint64_t version = version_of(dict);
    if (entries.version != version || entries.paths_version != paths_version) {
        entries.found.clear();
        entries.version = version;
        entries.paths_version = paths_version;
    }
    for (const auto& [known, entry] : entries.found) {
        if (known == path.ptr()) return py::reinterpret_borrow<py::object>(entry);
    }
    py::object entry = subscript(dict, path);
    // Unless the path's own methods changed either dictionary while it was searched.
    bool unchanged = version_of(dict) == version && version_of(paths) == paths_version;
    if (unchanged && entries.found.size() < PathEntries::kMost) {
        entries.found.emplace_back(path.ptr(), entry.ptr());
    }
    return entry;
}

// dict[paths[full_name]], None when the name has no true path.
py::object entry_by_name(const SourceRegistryFields& self, const py::object& dict,
                         py::handle full_name, PathEntries& entries) {
    require_text(full_name, "full_name");
    py::object path = dict_entry_or_none(self.paths, full_name);
    // Read before the truth test, which may run code: at this version `paths` holds the path.
    uint64_t paths_version = version_of(self.paths);
    if (!is_true(path)) return py::none();
    return path_entry(dict, self.paths, paths_version, path, entries);
}

// The models registered when the walk starts, in the order they were registered.
py::list models_snapshot(const SourceRegistryFields& self) {
    PyObject* values = PyDict_Values(self.models.ptr());
    if (values == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(values);
}

// --- Construction -----------------------------------------------------------------------------

py::object create_cache(const py::object& cache_class, const py::object& root, const char* mode) {
    py::object name =
        common::cached_import<"tamberlox.keldro.foundation.constants", "RunMode">().attr(mode);
    require_text(name, "the cache name");
    return cache_class(py::arg("root") = root, py::arg("name") = name);
}

SourceRegistryFields create_registry(py::object core) {
    constexpr const char* kModelModule = "tamberlox.keldro.source_analysis.module_model";
    py::object root = core.attr("root");
    py::object module_cache_class = common::import_attr(kModelModule, "ModuleCache");
    py::object code_cache_class = common::import_attr(kModelModule, "CompiledCodeCache");
    SourceRegistryFields registry;
    registry.core = core;
    registry.model_cache = create_cache(module_cache_class, root, "sources");
    registry.debug_code_cache = create_cache(code_cache_class, root, "debug");
    registry.run_code_cache = create_cache(code_cache_class, root, "run");
    registry.paths = py::dict();
    registry.sources = py::dict();
    registry.models = py::dict();
    return registry;
}

// --- Sources ----------------------------------------------------------------------------------

py::object sanitized(py::handle path) {
    return common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">().attr(
        "path")(path);
}

[[noreturn]] void raise_runtime_error(const char* text, py::handle path) {
    py::str message = py::str(text) + py::str(sanitized(path));
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

py::object create_source(SourceRegistryFields& self, py::object path, py::object full_name) {
    require_text(full_name, "full_name");
    py::object source_class = module_source_class();
    if (source_class.is_none()) {
        throw py::attribute_error("module sources cannot be created yet: no ModuleSource class");
    }
    py::object source = source_class(path, full_name);
    store(self.sources, path, source);
    store(self.paths, full_name, path);
    return source;
}

py::object get_source(const SourceRegistryFields& self, py::object path) {
    PyObject* source = dict_entry(self.sources, path);
    if (source == nullptr) raise_runtime_error(kMissingSourceText, path);
    return py::reinterpret_borrow<py::object>(source);
}

py::object source_by_name(const SourceRegistryFields& self, py::object full_name) {
    py::object source = entry_by_name(self, self.sources, full_name, self.source_entries);
    require_module_source(source);
    return source;
}

// --- Models -----------------------------------------------------------------------------------

void add_model(SourceRegistryFields& self, py::object model) {
    store(self.models, model.attr("file"), model);
}

py::object get_model(const SourceRegistryFields& self, py::object path) {
    py::object model = dict_entry_or_none(self.models, path);
    if (!is_true(model)) raise_runtime_error(kMissingModelText, path);
    return model;
}

bool has_model(const SourceRegistryFields& self, py::object path) {
    return is_true(dict_entry_or_none(self.models, path));
}

py::object model_by_name(const SourceRegistryFields& self, py::object full_name) {
    return entry_by_name(self, self.models, full_name, self.model_entries);
}

py::object all_but_last_key(const py::object& trace) {
    py::object shorter = trace[py::slice(0, static_cast<py::ssize_t>(py::len(trace)) - 1, 1)];
    require_trace(shorter, "a shortened trace");
    return shorter;
}

// The texts of the trace's keys when each is the library's key of a plain str, whose text is
// that str and takes no code to produce; empty otherwise.
std::vector<PyObject*> plain_key_texts(const py::object& trace) {
    std::vector<PyObject*> texts;  // Borrowed references, kept by the trace
    if (!Py_IS_TYPE(trace.ptr(), member_trace_type())) return texts;
    PyObject* path = reinterpret_cast<MemberTraceObject*>(trace.ptr())->path;
    if (path == nullptr) return texts;
    Py_ssize_t count = PyTuple_GET_SIZE(path);
    texts.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyTuple_GET_ITEM(path, i);
        PyObject* value = Py_IS_TYPE(key, member_key_type())
                              ? reinterpret_cast<MemberKeyObject*>(key)->value
                              : nullptr;
        if (value == nullptr || !PyUnicode_CheckExact(value)) return {};
        texts.push_back(value);
    }
    return texts;
}

// The dotted names of the trace's leading parts, longest first, asked by name as the copied
// trace is shortened key by key; the same questions without building the shorter traces.
py::object find_model_by_texts(const SourceRegistryFields& self,
                               const std::vector<PyObject*>& texts) {
    static PyObject* dot = PyUnicode_InternFromString(".");
    for (std::size_t kept = texts.size(); kept > 0; --kept) {
        py::tuple parts(static_cast<py::ssize_t>(kept));
        for (std::size_t i = 0; i < kept; ++i) {
            PyTuple_SET_ITEM(parts.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(texts[i]));
        }
        PyObject* joined = PyUnicode_Join(dot, parts.ptr());
        if (joined == nullptr) throw py::error_already_set();
        py::object model = model_by_name(self, py::reinterpret_steal<py::object>(joined));
        if (is_true(model)) return model;
    }
    return py::none();
}

// The model of the module that the longest leading part of the trace names.
py::object find_module_model(const SourceRegistryFields& self, py::object trace) {
    require_trace(trace, "trace");
    std::vector<PyObject*> texts = plain_key_texts(trace);
    if (!texts.empty()) return find_model_by_texts(self, texts);
    py::object remaining = common::cached_import<"copy", "copy">()(trace);
    require_trace(remaining, "a copied trace");
    while (is_true(remaining)) {
        py::object model = model_by_name(self, py::str(remaining));
        if (is_true(model)) return model;
        remaining = all_but_last_key(remaining);
    }
    return py::none();
}

// --- Walks over all models --------------------------------------------------------------------

py::dict importers_of(const SourceRegistryFields& self, py::object member) {
    py::object trace = member.attr("trace");
    require_trace(trace, "the member's trace");
    py::dict importers;
    for (py::handle model : models_snapshot(self)) {
        py::object from_imports = model.attr("from_imports");
        require_dict(from_imports, "a model's from_imports");
        PyObject* statement = dict_entry(from_imports, trace);
        if (statement != nullptr) store(importers, model, statement);
    }
    return importers;
}

py::object usages_of(const SourceRegistryFields& self, py::object trace) {
    require_trace(trace, "trace");
    py::object found_sets = common::cached_import<"collections", "defaultdict">()(
        common::cached_import<"builtins", "set">());
    for (py::handle model : models_snapshot(self)) {
        py::object usages = model.attr("usages");
        require_dict(usages, "a model's usages");
        // A default dictionary files an empty set under the trace here, as asked.
        py::object nodes = subscript(usages, trace);
        if (!PyAnySet_Check(nodes.ptr()))
            raise_type_error("a model's usages entry", "a set", nodes);
        subscript(found_sets, model).attr("update")(nodes);
    }
    return found_sets;
}

// --- Module names by their first part ----------------------------------------------------------

// The first dotted part of each module name; None when a name is no plain str, whose parts
// only its own comparison can tell.
py::object gathered_first_parts(const py::object& paths) {
    py::set parts;
    Py_ssize_t position = 0;
    PyObject* name = nullptr;  // Borrowed reference
    PyObject* path = nullptr;  // Borrowed reference
    while (PyDict_Next(paths.ptr(), &position, &name, &path)) {
        if (!PyUnicode_CheckExact(name)) return py::none();
        Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, length, 1);
        if (dot == -2) throw py::error_already_set();
        PyObject* part = PyUnicode_Substring(name, 0, dot < 0 ? length : dot);
        if (part == nullptr) throw py::error_already_set();
        py::object owned = py::reinterpret_steal<py::object>(part);
        if (PySet_Add(parts.ptr(), part) < 0) throw py::error_already_set();
    }
    return parts;
}

const py::object& first_parts_of(SourceRegistryFields& self) {
    uint64_t version = reinterpret_cast<PyDictObject*>(self.paths.ptr())->ma_version_tag;
    if (!self.first_parts || self.first_parts_version != version) {
        self.first_parts = gathered_first_parts(self.paths);
        self.first_parts_version = version;
    }
    return self.first_parts;
}

PyTypeObject* registry_class = nullptr;

// --- Lookups answered without a method call ------------------------------------------------------

struct StockLookup {
    const char* name;
    py::object (*answer)(const SourceRegistryFields&, py::object);
    PyObject* interned_name = nullptr;
    PyObject* method = nullptr;  // the class's own, as bound (a strong reference)
};

// In the order of RegistryLookup.
std::array<StockLookup, 4> stock_lookups = {{
    {"source_by_name", &source_by_name},
    {"model_by_name", &model_by_name},
    {"find_module_model", &find_module_model},
    {"member_for_prefix", &find_module_model},
}};

void remember_stock_lookups(PyTypeObject* type) {
    for (StockLookup& lookup : stock_lookups) {
        lookup.interned_name = PyUnicode_InternFromString(lookup.name);
        if (lookup.interned_name == nullptr) throw py::error_already_set();
        lookup.method = Py_XNewRef(PyDict_GetItemWithError(type->tp_dict, lookup.interned_name));
        if (lookup.method == nullptr) throw py::error_already_set();
    }
}

SourceRegistryFields* constructed_fields(PyObject* self);

// --- The class --------------------------------------------------------------------------------

// Interpreted subclasses may be declared but not instantiated; the registry's own class then
// allocates as its pybind11 base does.
PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (!is_compiled_type(type)) {
        PyErr_SetString(PyExc_TypeError, "interpreted classes cannot inherit from compiled");
        return nullptr;
    }
    PyTypeObject* base = type;
    while (base->tp_new == registry_new) base = base->tp_base;
    return base->tp_new(type, args, kwargs);
}

// The fields of a constructed registry, or null while pybind11 is still constructing it: the
// collector may run in the middle of construction (the caches allocate).
SourceRegistryFields* constructed_fields(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder value = instance->get_value_and_holder(nullptr, false);
    if (!value || !value.holder_constructed()) return nullptr;
    return value.value_ptr<SourceRegistryFields>();
}

// The registry and the models it holds point at each other, so the collector must see both.
int registry_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    SourceRegistryFields* fields = constructed_fields(self);
    if (fields == nullptr) return 0;
    for (const FieldSlot& field : kFields) Py_VISIT((fields->*field.slot).ptr());
    return 0;
}

int registry_clear(PyObject* self) {
    SourceRegistryFields* fields = constructed_fields(self);
    if (fields == nullptr) return 0;
    for (const FieldSlot& field : kFields) {
        py::object released = std::move(fields->*field.slot);
    }
    py::object released = std::move(fields->first_parts);
    return 0;
}

// Set before the type is readied, so the class gets a __new__ of its own that copy and pickle
// can call.
void shape_type(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_new = registry_new;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = registry_traverse;
    type->tp_clear = registry_clear;
}

void define_fields(py::class_<SourceRegistryFields>& cls) {
    for (const FieldSlot& field : kFields) {
        Slot slot = field.slot;
        const char* name = field.name;
        bool is_dict = field.is_dict;
        cls.def_property(
            name,
            [slot](const SourceRegistryFields& self) {
                const py::object& value = self.*slot;
                return value ? value : py::none();
            },
            [slot, name, is_dict](SourceRegistryFields& self, py::object value) {
                if (is_dict) require_dict(value, name);
                self.*slot = std::move(value);
            });
    }
}

py::dict pickled_fields(const SourceRegistryFields& self) {
    py::dict state;
    for (const FieldSlot& field : kFields) {
        if (self.*field.slot) state[field.name] = self.*field.slot;
    }
    return state;
}

SourceRegistryFields restored_fields(const py::dict& state) {
    SourceRegistryFields fields;
    for (const FieldSlot& field : kFields) {
        if (state.contains(field.name)) fields.*field.slot = state[field.name];
    }
    return fields;
}

void define_operations(py::class_<SourceRegistryFields>& cls) {
    cls.def("create_source", &create_source, py::arg("path"), py::arg("full_name"),
            "A new module source for the file, registered under its path and its name.")
        .def("get_source", &get_source, py::arg("path"), "The module source of the file.")
        .def("source_by_name", &source_by_name, py::arg("full_name"),
             "The module source of the named module, or None.")
        .def(
            "main_source",
            [](const SourceRegistryFields& self) {
                return source_by_name(self, py::str("__main__"));
            },
            "The module source of the program's main module, or None.")
        .def("add_model", &add_model, py::arg("model"),
             "Registers the model under its file, in place of any earlier one.")
        .def("get_model", &get_model, py::arg("path"), "The model registered for the file.")
        .def("__getitem__", [](const SourceRegistryFields& self,
                               py::object path) { return subscript(self.models, path); })
        .def("has_model", &has_model, py::arg("path"))
        .def("model_by_name", &model_by_name, py::arg("full_name"),
             "The model of the named module, or None when the name is not registered.")
        .def("find_module_model", &find_module_model, py::arg("trace"),
             "The model of the module named by the longest leading part of the trace, or None.")
        .def("member_for_prefix", &find_module_model, py::arg("trace"),
             "The model of the module named by the longest leading part of the trace, or None.")
        .def("importers_of", &importers_of, py::arg("member"),
             "Each model that imports names from the member, with its ImportFrom statement.")
        .def("usages_of", &usages_of, py::arg("trace"),
             "Each registered model with the set of its nodes that use the trace.")
        .def(
            "clear_sources",
            [](SourceRegistryFields& self) {
                if (PyDict_Check(self.sources.ptr())) PyDict_Clear(self.sources.ptr());
            },
            "Lets go of every module source; names and models stay.");
}

}  // namespace

void bind_source_registry(py::module_& m) {
    py::class_<SourceRegistryFields> cls(
        m, "SourceRegistry", py::custom_type_setup(shape_type),
        "Every module source and model of the program, by path and by name, and the disk caches.");
    cls.def(py::init(&create_registry), py::arg("core"));
    define_fields(cls);
    define_operations(cls);
    cls.def(py::pickle(&pickled_fields, &restored_fields));
    cls.attr("__module__") = py::str(kPublicModule);

    registry_class = reinterpret_cast<PyTypeObject*>(cls.ptr());
    register_compiled_type(registry_class);
    remember_stock_lookups(registry_class);

    // Other parts of the system know the registry by this name.
    m.attr("ModuleInfo") = cls;
}

PyObject* registry_lookup(PyObject* info, RegistryLookup kind, PyObject* argument) {
    const StockLookup& lookup = stock_lookups[static_cast<std::size_t>(kind)];
    bool stock = registry_class != nullptr && Py_IS_TYPE(info, registry_class) &&
                 lookup.method != nullptr &&
                 _PyType_Lookup(registry_class, lookup.interned_name) == lookup.method;
    SourceRegistryFields* fields = stock ? constructed_fields(info) : nullptr;
    if (fields == nullptr) return PyObject_CallMethodOneArg(info, lookup.interned_name, argument);
    try {
        return lookup.answer(*fields, py::reinterpret_borrow<py::object>(argument)).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

int registry_lacks_modules_under(PyObject* info, PyObject* first) {
    if (registry_class == nullptr || !Py_IS_TYPE(info, registry_class)) return 0;
    SourceRegistryFields* fields = constructed_fields(info);
    if (fields == nullptr || !fields->paths || !PyDict_Check(fields->paths.ptr())) return 0;
    try {
        const py::object& parts = first_parts_of(*fields);
        if (parts.is_none()) return 0;
        int contains = PySet_Contains(parts.ptr(), first);
        return contains < 0 ? -1 : !contains;
    } catch (py::error_already_set& error) {
        error.restore();
        return -1;
    }
}

}  // namespace tamberlox::fast::source_processor
