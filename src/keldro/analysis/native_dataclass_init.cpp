// Natively run dataclass __init__: the parameters and stores are read once from the class's
// fields as dataclasses generated them, and each call of the class checks that the generated
// function is still the class's __init__ with its defaults before taking this path.
#include "keldro/analysis/native_dataclass_init.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "common/cached_import.hpp"
#include "common/class_call.hpp"
#include "common/kept_class_tag.hpp"
#include "common/pyref.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

struct NativeInit {
    py::object cls;
    PyTypeObject* type;
    GeneratedInit generated;
    // The class's tag when its __init__ was last found to be the generated one: the class
    // attribute cannot have changed while that tag stands.
    common::KeptClassTag checked;
};

// The call's arguments by parameter (borrowed), on the stack for the usual few parameters.
class BoundArguments {
  public:
    explicit BoundArguments(size_t count) : count_(count) {
        if (count > inline_.size()) spilled_.resize(count);
        std::fill_n(data(), count, nullptr);
    }
    PyObject*& operator[](size_t index) { return data()[index]; }
    PyObject* operator[](size_t index) const {
        return spilled_.empty() ? inline_[index] : spilled_[index];
    }
    size_t size() const { return count_; }

  private:
    PyObject** data() { return spilled_.empty() ? inline_.data() : spilled_.data(); }

    size_t count_;
    std::array<PyObject*, 16> inline_;
    std::vector<PyObject*> spilled_;
};

// Everything here lives as long as the interpreter, like the classes it describes.
std::vector<std::unique_ptr<NativeInit>>& installed() {
    static auto* held = new std::vector<std::unique_ptr<NativeInit>>();
    return *held;
}

initproc& generic_init() {
    static initproc held = nullptr;
    return held;
}

// The generated function passes this for a factory parameter that the call left out.
const py::object& factory_sentinel() {
    return common::cached_import<"dataclasses", "_HAS_DEFAULT_FACTORY">();
}

// `value`, held by `entry` from now on.
PyObject* kept(GeneratedInit& entry, py::handle value) {
    entry.held.push_back(py::reinterpret_borrow<py::object>(value));
    return value.ptr();
}

PyObject* kept_interned(GeneratedInit& entry, py::handle name) {
    PyObject* interned = Py_NewRef(name.ptr());
    PyUnicode_InternInPlace(&interned);
    py::object owner = py::reinterpret_steal<py::object>(interned);
    return kept(entry, owner);
}

NativeInit* entry_of(PyTypeObject* type) {
    for (const std::unique_ptr<NativeInit>& entry : installed())
        if (entry->type == type) return entry.get();
    return nullptr;
}

Py_ssize_t parameter_named(const GeneratedInit& entry, PyObject* key) {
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
bool bind_plainly(const GeneratedInit& entry, PyObject* args, PyObject* kwds,
                  BoundArguments& bound) {
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > static_cast<Py_ssize_t>(entry.parameters.size())) return false;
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

// bind_plainly for the arguments of a vector call: `given` positional ones, then one per name
// in `kwnames`.
bool bind_vector(const GeneratedInit& entry, PyObject* const* args, Py_ssize_t given,
                 PyObject* kwnames, BoundArguments& bound) {
    if (given > static_cast<Py_ssize_t>(entry.parameters.size())) return false;
    for (Py_ssize_t i = 0; i < given; ++i) bound[static_cast<size_t>(i)] = args[i];
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        Py_ssize_t index = parameter_named(entry, PyTuple_GET_ITEM(kwnames, k));
        if (index < 0 || bound[static_cast<size_t>(index)] != nullptr) return false;
        bound[static_cast<size_t>(index)] = args[given + k];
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

PyObject* value_to_store(const GeneratedInit& entry, const FieldStore& store,
                         const BoundArguments& bound) {
    if (store.parameter < 0) return made_by(store.factory);
    const InitParameter& parameter = entry.parameters[static_cast<size_t>(store.parameter)];
    PyObject* given = bound[static_cast<size_t>(store.parameter)];
    const bool factory = parameter.missing == Missing::factory;
    // The generated body makes the value whenever the parameter is the sentinel, even one passed.
    if (given != nullptr && !(factory && given == factory_sentinel().ptr()))
        return Py_NewRef(given);
    if (factory) return made_by(parameter.fallback);
    return Py_NewRef(parameter.fallback);
}

int run_post_init(PyObject* self) {
    static PyObject* const post_init_name = interned_name("__post_init__");
    PyObject* done = guarded([&] {
        call_self_method(self, post_init_name);
        Py_RETURN_NONE;
    });
    if (done == nullptr) return -1;
    Py_DECREF(done);
    return 0;
}

// still_generated, with the class lookup skipped while the tag it was made under stands; the
// function's code and defaults can change without the class, so they are read every time.
bool generated_still_runs(NativeInit& entry) {
    const GeneratedInit& generated = entry.generated;
    if (entry.checked.stands_for(entry.type))
        return PyFunction_GET_CODE(generated.init) == generated.code &&
               PyFunction_GET_DEFAULTS(generated.init) == generated.defaults;
    if (!still_generated(entry.type, generated)) return false;
    // The lookup runs no code of the class's own, so the tag read now is the one it used.
    entry.checked.keep(entry.type);
    return true;
}

// The generated body for arguments already bound. The arguments stay alive through the call's
// own references while the stores run.
int run_generated_body(PyObject* self, const GeneratedInit& generated,
                       const BoundArguments& bound) {
    for (const FieldStore& store : generated.stores) {
        PyObject* value = value_to_store(generated, store, bound);
        if (value == nullptr) return -1;
        int stored = PyObject_SetAttr(self, store.name, value);
        Py_DECREF(value);
        if (stored < 0) return -1;
    }
    return generated.post_init ? run_post_init(self) : 0;
}

int native_init(PyObject* self, PyObject* args, PyObject* kwds) {
    NativeInit* entry = entry_of(Py_TYPE(self));
    if (entry == nullptr || !generated_still_runs(*entry)) return generic_init()(self, args, kwds);
    const GeneratedInit& generated = entry->generated;
    BoundArguments bound(generated.parameters.size());
    if (!bind_plainly(generated, args, kwds, bound)) return generic_init()(self, args, kwds);
    return run_generated_body(self, generated, bound);
}

// --- Calling the class ---------------------------------------------------------------------
// A call of the class itself skips the interpreter's generic call of a class (an argument tuple
// and keyword dict made for it, then __new__ and __init__ through their slots) while the class
// is made by object.__new__ and initialised natively; any other call is made exactly that way.

// Whether calling the class is type.__call__ making the instance with object.__new__ and then
// running the native init.
bool called_plainly(PyTypeObject* type) {
    return Py_TYPE(type)->tp_call == PyType_Type.tp_call &&
           type->tp_new == PyBaseObject_Type.tp_new && type->tp_init == native_init &&
           !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT);
}

// type.__call__ as it runs for such a class: object.__new__ allocates (surplus arguments are
// the initialiser's to judge), then the native init runs on the bound arguments.
PyObject* class_vectorcall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    NativeInit* entry = entry_of(type);
    if (entry == nullptr || !called_plainly(type) || !generated_still_runs(*entry))
        return common::generic_class_call(cls, args, nargsf, kwnames);
    const GeneratedInit& generated = entry->generated;
    BoundArguments bound(generated.parameters.size());
    if (!bind_vector(generated, args, PyVectorcall_NARGS(nargsf), kwnames, bound))
        return common::generic_class_call(cls, args, nargsf, kwnames);
    if (Py_EnterRecursiveCall(common::kClassCallContext)) return nullptr;
    common::OwnedRef self(type->tp_alloc(type, 0));
    int done = self ? run_generated_body(self.get(), generated, bound) : -1;
    Py_LeaveRecursiveCall();
    return done < 0 ? nullptr : self.release();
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
bool read_fields(py::handle cls, GeneratedInit& entry) {
    const FieldKinds kinds = field_kinds();
    py::dict fields = cls.attr("__dataclass_fields__");
    for (auto [name, field] : fields) {
        py::object kind = field.attr("_field_type");
        if (kind.is(kinds.init_var)) return false;
        if (!kind.is(kinds.field)) continue;  // a ClassVar
        if (!PyUnicode_CheckExact(name.ptr())) return false;
        if (py::hasattr(field, "kw_only") && py::bool_(field.attr("kw_only"))) return false;
        PyObject* interned = kept_interned(entry, name);
        py::object factory = field.attr("default_factory");
        py::object value = field.attr("default");
        bool has_factory = !factory.is(kinds.missing);
        if (py::bool_(field.attr("init"))) {
            InitParameter parameter{interned, Missing::refused, nullptr};
            if (has_factory) {
                parameter = {interned, Missing::factory, kept(entry, factory)};
            } else if (!value.is(kinds.missing)) {
                parameter = {interned, Missing::default_value, kept(entry, value)};
            }
            entry.stores.push_back(
                {interned, static_cast<Py_ssize_t>(entry.parameters.size()), nullptr});
            entry.parameters.push_back(parameter);
        } else if (has_factory) {
            entry.stores.push_back({interned, -1, kept(entry, factory)});
        }
    }
    return true;
}

// Made by dataclasses, as its generated functions are: compiled from a string and named after
// the class. A hand-written __init__ stays on a dataclass, which must keep running it.
bool looks_generated(py::handle cls, py::handle init) {
    if (!PyFunction_Check(init.ptr())) return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(init.ptr()));
    if (PyUnicode_CompareWithASCIIString(code->co_filename, "<string>") != 0) return false;
    py::object expected = py::str("{}.__init__").format(cls.attr("__qualname__"));
    return py::object(init.attr("__qualname__")).equal(expected);
}

// Puts the native init back where the interpreter reset the slot to its generic one.
void reinstate(PyTypeObject* type, const NativeInit& entry) {
    if (type->tp_init == generic_init() && still_generated(type, entry.generated))
        type->tp_init = native_init;
}

}  // namespace

std::optional<GeneratedInit> read_generated_init(py::handle cls) {
    py::dict own = cls.attr("__dict__");
    if (!own.contains("__init__")) return std::nullopt;
    // Held from here on: reading the fields may run code that replaces the class's entry.
    py::object init = own["__init__"];
    if (!looks_generated(cls, init)) return std::nullopt;
    if (py::bool_(cls.attr("__dataclass_params__").attr("frozen"))) return std::nullopt;
    GeneratedInit generated{};
    if (!read_fields(cls, generated)) return std::nullopt;
    generated.init = kept(generated, init);
    generated.code = kept(generated, PyFunction_GET_CODE(generated.init));
    PyObject* defaults = PyFunction_GET_DEFAULTS(generated.init);
    generated.defaults = defaults == nullptr ? nullptr : kept(generated, defaults);
    generated.post_init = py::hasattr(cls, "__post_init__");
    return generated;
}

bool still_generated(PyTypeObject* type, const GeneratedInit& generated) {
    static PyObject* const init_name = interned_name("__init__");
    return _PyType_Lookup(type, init_name) == generated.init &&
           PyFunction_GET_CODE(generated.init) == generated.code &&
           PyFunction_GET_DEFAULTS(generated.init) == generated.defaults;
}

void install_native_init(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (const NativeInit* entry = entry_of(type)) {
        reinstate(type, *entry);
        return;
    }
    std::optional<GeneratedInit> generated = read_generated_init(cls);
    if (!generated) return;
    if (generic_init() == nullptr) generic_init() = type->tp_init;
    if (type->tp_init != generic_init()) return;  // not the interpreter's __init__ slot
    factory_sentinel();  // imported here, so that no call of the class has to
    installed().push_back(std::make_unique<NativeInit>(
        NativeInit{py::reinterpret_borrow<py::object>(cls), type, *std::move(generated), {}}));
    type->tp_init = native_init;
    // Read only where the metaclass is the interpreter's own, and never inherited.
    if (type->tp_vectorcall == nullptr) type->tp_vectorcall = class_vectorcall;
}

bool native_init_active(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    const NativeInit* entry = entry_of(type);
    return entry != nullptr && type->tp_init == native_init &&
           still_generated(type, entry->generated);
}

}  // namespace tamberlox::keldro::analysis::model
