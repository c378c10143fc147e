// Natively run dataclass __init__: the parameters and stores are read once from the class's
// fields as dataclasses generated them, and each call of the class checks that the generated
// function is still the class's __init__ with its defaults before taking this path.
#include "keldro/analysis/native_dataclass_init.hpp"

#include <pybind11/detail/exception_translation.h>

#include <vector>

#include "common/cached_import.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

// How a parameter not given in the call gets its value.
enum class Missing { refused, default_value, factory };

struct Parameter {
    PyObject* name;
    Missing missing;
    PyObject* fallback;  // the default value or the factory
};

// One `self.<name> = ...` line of the generated body.
struct Store {
    PyObject* name;
    Py_ssize_t parameter;  // index into the parameters, or -1 for a field outside them
    PyObject* factory;     // for a field outside the parameters
};

struct NativeInit {
    PyTypeObject* type;
    PyObject* init;  // the generated function
    PyObject* code;  // its __code__ and __defaults__ as generated
    PyObject* defaults;
    std::vector<Parameter> parameters;
    std::vector<Store> stores;
    bool post_init;
};

// Everything here lives as long as the interpreter, like the classes it describes.
std::vector<NativeInit*>& installed() {
    static auto* held = new std::vector<NativeInit*>();
    return *held;
}

initproc& generic_init() {
    static initproc held = nullptr;
    return held;
}

PyObject* kept(py::handle value) {
    return value.inc_ref().ptr();
}

const NativeInit* entry_of(PyTypeObject* type) {
    for (const NativeInit* entry : installed())
        if (entry->type == type) return entry;
    return nullptr;
}

bool still_generated(const NativeInit& entry) {
    static PyObject* const init_name = interned_name("__init__");
    return _PyType_Lookup(entry.type, init_name) == entry.init &&
           PyFunction_GET_CODE(entry.init) == entry.code &&
           PyFunction_GET_DEFAULTS(entry.init) == entry.defaults;
}

Py_ssize_t parameter_named(const NativeInit& entry, PyObject* key) {
    if (!PyUnicode_CheckExact(key)) return -1;
    const auto count = static_cast<Py_ssize_t>(entry.parameters.size());
    for (Py_ssize_t i = 0; i < count; ++i)
        if (entry.parameters[static_cast<size_t>(i)].name == key) return i;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_Compare(entry.parameters[static_cast<size_t>(i)].name, key) == 0) return i;
    }
    return -1;
}

// The call's arguments by parameter (borrowed), or false where only the generated function
// can say what the call means or which error it raises.
bool bind_plainly(const NativeInit& entry, PyObject* args, PyObject* kwds,
                  std::vector<PyObject*>& bound) {
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > static_cast<Py_ssize_t>(entry.parameters.size())) return false;
    bound.assign(entry.parameters.size(), nullptr);
    for (Py_ssize_t i = 0; i < given; ++i)
        bound[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
    if (kwds != nullptr) {
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(kwds, &position, &key, &value)) {
            Py_ssize_t index = parameter_named(entry, key);
            if (index < 0 || bound[static_cast<size_t>(index)] != nullptr) return false;
            bound[static_cast<size_t>(index)] = value;
        }
    }
    for (size_t i = 0; i < bound.size(); ++i)
        if (bound[i] == nullptr && entry.parameters[i].missing == Missing::refused) return false;
    return true;
}

// A fresh value from a factory; the plain containers are made without the call.
PyObject* made_by(PyObject* factory) {
    if (factory == reinterpret_cast<PyObject*>(&PyList_Type)) return PyList_New(0);
    if (factory == reinterpret_cast<PyObject*>(&PyDict_Type)) return PyDict_New();
    if (factory == reinterpret_cast<PyObject*>(&PySet_Type)) return PySet_New(nullptr);
    return PyObject_CallNoArgs(factory);
}

PyObject* value_to_store(const NativeInit& entry, const Store& store,
                         const std::vector<PyObject*>& bound) {
    if (store.parameter < 0) return made_by(store.factory);
    const Parameter& parameter = entry.parameters[static_cast<size_t>(store.parameter)];
    PyObject* given = bound[static_cast<size_t>(store.parameter)];
    if (given != nullptr) return Py_NewRef(given);
    if (parameter.missing == Missing::factory) return made_by(parameter.fallback);
    return Py_NewRef(parameter.fallback);
}

int run_post_init(PyObject* self) {
    static PyObject* const post_init_name = interned_name("__post_init__");
    try {
        call_self_method(self, post_init_name);
        return 0;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return -1;
}

int native_init(PyObject* self, PyObject* args, PyObject* kwds) {
    const NativeInit* entry = entry_of(Py_TYPE(self));
    std::vector<PyObject*> bound;
    if (entry == nullptr || !still_generated(*entry) || !bind_plainly(*entry, args, kwds, bound))
        return generic_init()(self, args, kwds);
    // The arguments stay alive through the call's own references while the stores run.
    for (const Store& store : entry->stores) {
        PyObject* value = value_to_store(*entry, store, bound);
        if (value == nullptr) return -1;
        int stored = PyObject_SetAttr(self, store.name, value);
        Py_DECREF(value);
        if (stored < 0) return -1;
    }
    return entry->post_init ? run_post_init(self) : 0;
}

struct FieldKinds {
    py::object field, init_var, missing;
};

FieldKinds field_kinds() {
    py::module_ dataclasses = py::module_::import("dataclasses");
    return FieldKinds{dataclasses.attr("_FIELD"), dataclasses.attr("_FIELD_INITVAR"),
                      dataclasses.attr("MISSING")};
}

// The generated body's parameters and stores; false for a class the plain form does not cover.
bool read_fields(py::handle cls, NativeInit& entry) {
    const FieldKinds kinds = field_kinds();
    py::dict fields = cls.attr("__dataclass_fields__");
    for (auto [name, field] : fields) {
        py::object kind = field.attr("_field_type");
        if (kind.is(kinds.init_var)) return false;
        if (!kind.is(kinds.field)) continue;  // a ClassVar
        if (!PyUnicode_CheckExact(name.ptr())) return false;
        if (py::hasattr(field, "kw_only") && py::bool_(field.attr("kw_only"))) return false;
        PyObject* interned = kept(name);
        PyUnicode_InternInPlace(&interned);
        py::object factory = field.attr("default_factory");
        py::object value = field.attr("default");
        bool has_factory = !factory.is(kinds.missing);
        if (py::bool_(field.attr("init"))) {
            Parameter parameter{interned, Missing::refused, nullptr};
            if (has_factory) {
                parameter = {interned, Missing::factory, kept(factory)};
            } else if (!value.is(kinds.missing)) {
                parameter = {interned, Missing::default_value, kept(value)};
            }
            entry.stores.push_back(
                {interned, static_cast<Py_ssize_t>(entry.parameters.size()), nullptr});
            entry.parameters.push_back(parameter);
        } else if (has_factory) {
            entry.stores.push_back({interned, -1, kept(factory)});
        }
    }
    return true;
}

}  // namespace

void install_native_init(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::dict own = cls.attr("__dict__");
    if (!own.contains("__init__") || !PyFunction_Check(py::object(own["__init__"]).ptr())) return;
    if (py::bool_(cls.attr("__dataclass_params__").attr("frozen"))) return;
    if (generic_init() == nullptr) generic_init() = type->tp_init;
    if (type->tp_init != generic_init()) return;  // not the interpreter's __init__ slot
    auto* entry = new NativeInit{};
    if (!read_fields(cls, *entry)) {
        delete entry;
        return;
    }
    entry->type = reinterpret_cast<PyTypeObject*>(kept(cls));
    entry->init = kept(own["__init__"]);
    entry->code = Py_NewRef(PyFunction_GET_CODE(entry->init));
    PyObject* defaults = PyFunction_GET_DEFAULTS(entry->init);
    entry->defaults = defaults == nullptr ? nullptr : Py_NewRef(defaults);
    entry->post_init = py::hasattr(cls, "__post_init__");
    installed().push_back(entry);
    type->tp_init = native_init;
}

}  // namespace tamberlox::keldro::analysis::model
