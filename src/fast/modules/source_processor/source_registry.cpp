// SourceRegistry (also reached as ModuleInfo): the one record of every module source and module
// model of the developer's program, found by file path or by dotted module name, and the owner
// of the three disk caches that keep models and compiled code between runs.
//
// The registry has no lock: importing threads, the file watcher and the frame runtime change its
// maps one operation at a time. The walks over all models therefore go over a copy of the models
// taken when the walk starts, so a module registered meanwhile by another thread cannot break a
// reload that is asking who imports what.
#include <array>
#include <string>
#include <vector>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "fast/modules/member_keys/member_keys.hpp"
#include "fast/modules/source_processor/source_processor.hpp"
#include "fast/native_types/call_args.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast::source_processor {

namespace {

constexpr const char* kMissingSourceText = "Could not get src for path ";
constexpr const char* kMissingModelText = "Could not get module symbol for path ";

struct SourceRegistryFields {
    py::object core;
    py::object sources;  // path -> ModuleSource
    py::object paths;    // dotted module name -> path
    py::object models;   // path -> ModuleModel
    py::object model_cache;
    py::object debug_code_cache;
    py::object run_code_cache;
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
    const py::object& module =
        common::cached_import<"tamberlox_fast_native.modules.source_processor">();
    return py::getattr(module, common::interned<"ModuleSource">(), py::none());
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

// dict[paths[full_name]], None when the name has no true path.
py::object entry_by_name(const SourceRegistryFields& self, const py::object& dict,
                         py::handle full_name) {
    require_text(full_name, "full_name");
    py::object path = dict_entry_or_none(self.paths, full_name);
    if (!is_true(path)) return py::none();
    return subscript(dict, path);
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
    py::object source = entry_by_name(self, self.sources, full_name);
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
    return entry_by_name(self, self.models, full_name);
}

// The model of the module that the longest leading part of the trace names: the dotted text of
// each leading part, longest first, is asked by name. That text is the texts of the part's keys
// joined with dots, as a trace's str is made: the whole trace's text is made once, and each
// shorter part's text is the start of it that ends with the part's last key.
py::object find_module_model(const SourceRegistryFields& self, py::object trace) {
    require_trace(trace, "trace");
    py::object texts = common::steal(PyList_New(0));
    std::vector<Py_ssize_t> ends;  // where the text of each leading part ends
    Py_ssize_t length = 0;
    py::object keys = common::steal(PyObject_GetIter(trace.ptr()));
    while (PyObject* next = PyIter_Next(keys.ptr())) {
        py::object key = common::steal(next);
        py::object text = common::steal(PyObject_Str(key.ptr()));
        length += (ends.empty() ? 0 : 1) + PyUnicode_GET_LENGTH(text.ptr());
        ends.push_back(length);
        if (PyList_Append(texts.ptr(), text.ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (ends.empty()) return py::none();
    py::object whole = common::steal(PyUnicode_Join(common::interned<".">().ptr(), texts.ptr()));
    for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
        py::object dotted =
            *end == length ? whole : common::steal(PyUnicode_Substring(whole.ptr(), 0, *end));
        py::object model = model_by_name(self, dotted);
        if (is_true(model)) return model;
    }
    return py::none();
}

// The registry of a raw method's receiver; the method's descriptor has checked its class.
SourceRegistryFields& registry_of(PyObject* self);

// find_module_model and its older name, which the use collector asks for every attribute chain
// that does not start at a member of its own file, and a moved member for what it now is:
// bound as raw fast-call methods, where pybind11's call cost about 2.6k instructions against
// about 3k of the lookup.
template <const char* Name>
PyObject* find_module_model_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
    common::assert_gil_held();
    PyObject* trace = single_argument(Name, "trace", args, nargsf, kwnames);
    if (trace == nullptr) return nullptr;
    return common::at_python_boundary([self, trace] {
        return find_module_model(registry_of(self), py::reinterpret_borrow<py::object>(trace));
    });
}

constexpr char kFindModuleModel[] = "find_module_model";
constexpr char kMemberForPrefix[] = "member_for_prefix";
constexpr const char* kFindModuleModelDoc =
    "($self, /, trace)\n--\n\n"
    "The model of the module named by the longest leading part of the trace, or None.";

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

// --- The class --------------------------------------------------------------------------------

// Interpreted subclasses may be declared but not instantiated; the registry's own class then
// allocates as its pybind11 base does.
PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    common::assert_gil_held();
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

SourceRegistryFields& registry_of(PyObject* self) {
    SourceRegistryFields* fields = constructed_fields(self);
    if (fields == nullptr) throw py::type_error("the source registry is not constructed yet");
    return *fields;
}

// The registry and the models it holds point at each other, so the collector must see both.
int registry_traverse(PyObject* self, visitproc visit, void* arg) {
    common::assert_gil_held();
    Py_VISIT(Py_TYPE(self));
    SourceRegistryFields* fields = constructed_fields(self);
    if (fields == nullptr) return 0;
    for (const FieldSlot& field : kFields) Py_VISIT((fields->*field.slot).ptr());
    return 0;
}

int registry_clear(PyObject* self) {
    common::assert_gil_held();
    SourceRegistryFields* fields = constructed_fields(self);
    if (fields == nullptr) return 0;
    for (const FieldSlot& field : kFields) {
        py::object released = std::move(fields->*field.slot);
    }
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

void define_module_lookups(py::class_<SourceRegistryFields>& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    static std::string find_doc = std::string(kFindModuleModel) + kFindModuleModelDoc;
    static std::string prefix_doc = std::string(kMemberForPrefix) + kFindModuleModelDoc;
    static PyMethodDef lookups[] = {
        {kFindModuleModel,
         reinterpret_cast<PyCFunction>(
             reinterpret_cast<void (*)(void)>(find_module_model_method<kFindModuleModel>)),
         METH_FASTCALL | METH_KEYWORDS, find_doc.c_str()},
        {kMemberForPrefix,
         reinterpret_cast<PyCFunction>(
             reinterpret_cast<void (*)(void)>(find_module_model_method<kMemberForPrefix>)),
         METH_FASTCALL | METH_KEYWORDS, prefix_doc.c_str()},
    };
    for (PyMethodDef& lookup : lookups) {
        cls.attr(lookup.ml_name) = common::steal(PyDescr_NewMethod(type, &lookup));
    }
}

}  // namespace

void bind_source_registry(py::module_& m) {
    py::class_<SourceRegistryFields> cls(
        m, "SourceRegistry", py::custom_type_setup(shape_type),
        "Every module source and model of the program, by path and by name, and the disk caches.");
    cls.def(py::init(&create_registry), py::arg("core"));
    define_fields(cls);
    define_operations(cls);
    define_module_lookups(cls);
    cls.def(py::pickle(&pickled_fields, &restored_fields));
    cls.attr("__module__") = py::str(kPublicModule);

    register_compiled_type(reinterpret_cast<PyTypeObject*>(cls.ptr()));

    // Other parts of the system know the registry by this name.
    m.attr("ModuleInfo") = cls;
}

}  // namespace tamberlox::fast::source_processor
