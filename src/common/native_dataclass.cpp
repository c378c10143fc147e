#include "common/native_dataclass.hpp"

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tamberlox::common {

namespace {

enum class Kind { repr, eq, init };

// One field as a generated method reads it. References are owned.
struct FieldPlan {
    PyObject* name = nullptr;
};

// A generated method: a method descriptor (it binds `self` like a def) called by vectorcall.
struct NativeMethod {
    PyObject_HEAD vectorcallfunc vectorcall;
    Kind kind;
    PyObject* name;      // "__repr__" or "__eq__"
    PyObject* qualname;  // "Class.__eq__"
    // __repr__: the repr fields; __eq__: the compare fields; __init__: none.
    std::vector<FieldPlan>* fields;
    // __init__: a weak reference to the class whose generated __init__ this stands for.
    PyObject* owner;
};

PyObject* interned_name(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;
}

// Leaves the interpreter's recursion guard of a repr, however the repr ends.
class ReprGuard {
  public:
    explicit ReprGuard(PyObject* self) : self_(self), state_(Py_ReprEnter(self)) {}
    ~ReprGuard() {
        if (state_ == 0) Py_ReprLeave(self_);
    }
    ReprGuard(const ReprGuard&) = delete;
    ReprGuard& operator=(const ReprGuard&) = delete;
    // 0: entered; 1: already inside this object's repr; -1: failed (an error is set).
    int state() const { return state_; }

  private:
    PyObject* self_;
    int state_;
};

// "field=repr(value)" for each repr field, joined by ", " inside "Qualname(...)".
PyObject* call_repr(NativeMethod* method, PyObject* self) {
    ReprGuard guard(self);
    if (guard.state() != 0) return guard.state() > 0 ? PyUnicode_FromString("...") : nullptr;
    OwnedRef parts(PyList_New(0));
    if (!parts) return nullptr;
    for (const FieldPlan& field : *method->fields) {
        OwnedRef value(PyObject_GetAttr(self, field.name));
        if (!value) return nullptr;
        OwnedRef part(PyUnicode_FromFormat("%U=%R", field.name, value.get()));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    OwnedRef qualname(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__qualname__"));
    if (!qualname) return nullptr;
    OwnedRef separator(PyUnicode_FromString(", "));
    if (!separator) return nullptr;
    OwnedRef joined(PyUnicode_Join(separator.get(), parts.get()));
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("%S(%U)", qualname.get(), joined.get());
}

OwnedRef compared_values(NativeMethod* method, PyObject* object) {
    const auto& fields = *method->fields;
    OwnedRef values(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    if (!values) return values;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        OwnedRef value(PyObject_GetAttr(object, fields[i].name));
        if (!value) return OwnedRef();
        PyTuple_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), value.release());
    }
    return values;
}

PyObject* call_eq(NativeMethod* method, PyObject* self, PyObject* other) {
    if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    OwnedRef mine = compared_values(method, self);
    if (!mine) return nullptr;
    OwnedRef theirs = compared_values(method, other);
    if (!theirs) return nullptr;
    return PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ);
}

bool holds(py::handle cls, NativeMethod* method) {
    PyObject* own = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    return PyDict_GetItemString(own, "__init__") == reinterpret_cast<PyObject*>(method);
}

// The class that holds the stand-in: the one it was made for, or, when the stand-in was copied
// into another class, the first class along `start`'s method order that holds it; failing both
// (the stand-in was taken out of its class and kept), the class it was made for.
py::object holder(NativeMethod* method, PyTypeObject* start) {
    py::handle owner = PyWeakref_GetObject(method->owner);
    if (!owner.is_none() && holds(owner, method)) return py::reinterpret_borrow<py::object>(owner);
    if (start != nullptr && start->tp_mro != nullptr) {
        for (py::handle base : py::reinterpret_borrow<py::tuple>(start->tp_mro))
            if (PyType_Check(base.ptr()) && holds(base, method))
                return py::reinterpret_borrow<py::object>(base);
    }
    return py::reinterpret_borrow<py::object>(owner);
}

// The class's __init__ as dataclasses.dataclass generates it, compiled on first use and put
// in the class in place of the stand-in, so from then on it is the real, replaceable function.
// Returns a new reference.
PyObject* compiled_init(NativeMethod* method, PyTypeObject* start) {
    return at_python_boundary([method, start]() -> py::object {
        py::object cls = holder(method, start);
        if (cls.is_none()) {
            PyErr_Format(PyExc_TypeError, "%U is in no class that can compile it",
                         method->qualname);
            throw py::error_already_set();
        }
        py::dict fields = cls.attr("__dataclass_fields__");
        const py::object& field_kind = cached_import<"dataclasses", "_FIELD">();
        const py::object& init_var_kind = cached_import<"dataclasses", "_FIELD_INITVAR">();
        py::list in_init;
        for (auto item : fields) {
            py::object kind = item.second.attr("_field_type");
            if (kind.is(field_kind) || kind.is(init_var_kind)) in_init.append(item.second);
        }
        py::tuple ordered = cached_import<"dataclasses", "_fields_in_init_order">()(in_init);
        py::dict modules = py::module_::import("sys").attr("modules");
        py::object module_name = cls.attr("__module__");
        py::object globals = modules.contains(module_name)
                                 ? py::object(modules[module_name].attr("__dict__"))
                                 : py::object(py::dict());
        py::object made = cached_import<"dataclasses", "_init_fn">()(
            in_init, ordered[0], ordered[1], /*frozen=*/false, py::hasattr(cls, "__post_init__"),
            fields.contains("self") ? "__dataclass_self__" : "self", globals, /*slots=*/false);
        cached_import<"dataclasses", "_set_qualname">()(cls, made);
        // Compiling runs Python code: another thread may have put its own there meanwhile, and
        // a stand-in kept out of its class only compiles.
        if (holds(cls, method)) py::setattr(cls, "__init__", made);
        return made;
    });
}

PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    assert_gil_held();
    auto* method = reinterpret_cast<NativeMethod*>(callable);
    if (method->kind == Kind::init) {
        // Called unbound, as type.__call__ calls a class's __init__: args[0] is the instance.
        if (PyVectorcall_NARGS(nargsf) < 1) {
            PyErr_Format(PyExc_TypeError, "%U() needs the instance", method->qualname);
            return nullptr;
        }
        OwnedRef real(compiled_init(method, Py_TYPE(args[0])));
        if (!real) return nullptr;
        return PyObject_Vectorcall(real.get(), args, nargsf, kwnames);
    }
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t expected = method->kind == Kind::repr ? 1 : 2;
    if (nargs != expected || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0)) {
        PyErr_Format(PyExc_TypeError, "%U() takes exactly %zd positional argument%s",
                     method->qualname, expected, expected == 1 ? "" : "s");
        return nullptr;
    }
    return method->kind == Kind::repr ? call_repr(method, args[0])
                                      : call_eq(method, args[0], args[1]);
}

// Binds like a function: looked up on an instance, a bound method; on the class, itself.
PyObject* method_get(PyObject* self, PyObject* instance, PyObject* owner) {
    assert_gil_held();
    auto* method = reinterpret_cast<NativeMethod*>(self);
    if (method->kind == Kind::init) {
        // Any read of __init__ (the class's, an instance's, super()'s) gets the real function.
        PyTypeObject* start = owner != nullptr && PyType_Check(owner)
                                  ? reinterpret_cast<PyTypeObject*>(owner)
                                  : (instance != nullptr ? Py_TYPE(instance) : nullptr);
        OwnedRef real(compiled_init(method, start));
        if (!real) return nullptr;
        descrgetfunc get = Py_TYPE(real.get())->tp_descr_get;
        if (get == nullptr) return real.release();
        return get(real.get(), instance, owner);
    }
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

PyObject* method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<dataclass method %U>",
                                reinterpret_cast<NativeMethod*>(self)->qualname);
}

void method_dealloc(PyObject* self) {
    auto* method = reinterpret_cast<NativeMethod*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(method->name);
    Py_XDECREF(method->qualname);
    Py_XDECREF(method->owner);
    if (method->fields != nullptr) {
        for (FieldPlan& field : *method->fields) {
            Py_XDECREF(field.name);
        }
        delete method->fields;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

// What inspect.signature reads: the parameters the generated method would have.
PyObject* method_signature(PyObject* self, void*) {
    auto* method = reinterpret_cast<NativeMethod*>(self);
    return at_python_boundary([method]() -> py::object {
        py::module_ inspect = py::module_::import("inspect");
        if (method->kind == Kind::init)
            return inspect.attr("signature")(steal(compiled_init(method, nullptr)));
        py::object parameter = inspect.attr("Parameter");
        py::object in_place = parameter.attr("POSITIONAL_OR_KEYWORD");
        py::list parameters;
        parameters.append(parameter("self", in_place));
        if (method->kind == Kind::eq) parameters.append(parameter("other", in_place));
        return inspect.attr("Signature")(
            parameters, py::arg("return_annotation") = inspect.attr("Signature").attr("empty"));
    });
}

PyGetSetDef method_getset[] = {
    {"__signature__", &method_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeMethod, vectorcall), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(NativeMethod, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(NativeMethod, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&method_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(&method_get)},
    {Py_tp_repr, reinterpret_cast<void*>(&method_repr)},
    {Py_tp_members, method_members},
    {Py_tp_getset, method_getset},
    {0, nullptr},
};

PyType_Spec method_spec = {
    "tamberlox.dataclass_method",
    sizeof(NativeMethod),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE,
    method_slots,
};

// Made once and kept for the process: every class's methods are its instances.
PyTypeObject* method_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyType_FromSpec(&method_spec);
        if (type == nullptr) throw py::error_already_set();
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

py::object make_method(Kind kind, const char* name, py::handle cls,
                       std::vector<FieldPlan>* fields) {
    PyTypeObject* type = method_type();
    PyObject* made = type->tp_alloc(type, 0);
    if (made == nullptr) {
        delete fields;
        throw py::error_already_set();
    }
    auto* method = reinterpret_cast<NativeMethod*>(made);
    method->vectorcall = &method_vectorcall;
    method->kind = kind;
    method->fields = fields;
    method->owner = nullptr;
    auto result = py::reinterpret_steal<py::object>(made);
    method->name = interned_name(name);
    py::object class_qualname = cls.attr(common::interned<"__qualname__">());
    method->qualname = PyUnicode_FromFormat("%S.%s", class_qualname.ptr(), name);
    if (method->qualname == nullptr) throw py::error_already_set();
    return result;
}

FieldPlan plan_of(py::handle field) {
    py::object name = field.attr(common::interned<"name">());
    if (!PyUnicode_Check(name.ptr())) name = py::str(name);
    PyObject* text = name.release().ptr();
    PyUnicode_InternInPlace(&text);
    return FieldPlan{text};
}

bool option(const py::dict& options, const char* name, bool fallback) {
    return options.contains(name) ? static_cast<bool>(py::bool_(options[name])) : fallback;
}

}  // namespace

py::object native_dataclass(py::object cls, py::dict options) {
    const bool init = option(options, "init", true);
    const bool repr = option(options, "repr", true);
    const bool eq = option(options, "eq", true);
    const bool order = option(options, "order", false);
    const bool unsafe_hash = option(options, "unsafe_hash", false);
    const bool frozen = option(options, "frozen", false);
    // The class's own dictionary, read in place (`cls.__dict__` as a dict would be a copy).
    py::dict own =
        py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
    const bool native_repr = repr && !own.contains("__repr__");
    const bool native_eq = eq && !own.contains("__eq__");
    const bool lazy_init = init && !own.contains("__init__");
    if (order || unsafe_hash || frozen || option(options, "slots", false) ||
        !(native_repr || native_eq || lazy_init)) {
        return cached_import<"dataclasses", "dataclass">()(**options)(cls);
    }
    // dataclasses' rule: a __hash__ of the class's own is kept, unless it is the None that
    // Python writes for a class that defines __eq__.
    const bool explicit_hash =
        own.contains("__hash__") && !(own["__hash__"].is_none() && own.contains("__eq__"));

    // A copy: the options are often a table the library shares between its classes.
    py::dict told = py::reinterpret_steal<py::dict>(PyDict_Copy(options.ptr()));
    if (!told) throw py::error_already_set();
    if (native_repr) told["repr"] = false;
    if (native_eq) told["eq"] = false;
    if (lazy_init) told["init"] = false;
    cls = cached_import<"dataclasses", "dataclass">()(**told)(cls);

    const py::object& field_kind = cached_import<"dataclasses", "_FIELD">();
    std::vector<py::object> fields;
    for (auto item : py::dict(cls.attr("__dataclass_fields__")))
        if (py::object(item.second.attr("_field_type")).is(field_kind))
            fields.push_back(py::reinterpret_borrow<py::object>(item.second));

    if (native_repr) {
        auto* plans = new std::vector<FieldPlan>();
        for (const auto& field : fields)
            if (py::bool_(field.attr("repr"))) plans->push_back(plan_of(field));
        py::setattr(cls, "__repr__", make_method(Kind::repr, "__repr__", cls, plans));
    }
    if (native_eq) {
        auto* plans = new std::vector<FieldPlan>();
        for (const auto& field : fields)
            if (py::bool_(field.attr("compare"))) plans->push_back(plan_of(field));
        py::setattr(cls, "__eq__", make_method(Kind::eq, "__eq__", cls, plans));
        if (!explicit_hash) py::setattr(cls, "__hash__", py::none());
    }
    if (lazy_init) {
        // The order check dataclasses makes when it compiles __init__, made now so a wrong
        // class fails where it is made, not at its first instance.
        py::list in_init;
        const py::object& init_var_kind = cached_import<"dataclasses", "_FIELD_INITVAR">();
        for (auto item : py::dict(cls.attr("__dataclass_fields__"))) {
            py::object kind = item.second.attr("_field_type");
            if (kind.is(field_kind) || kind.is(init_var_kind)) in_init.append(item.second);
        }
        const py::object& missing = cached_import<"dataclasses", "MISSING">();
        bool seen_default = false;
        py::tuple ordered = cached_import<"dataclasses", "_fields_in_init_order">()(in_init);
        py::tuple positional = ordered[0];
        for (py::handle field : positional) {
            if (!py::bool_(field.attr("init"))) continue;
            py::object value = field.attr("default");
            py::object factory = field.attr("default_factory");
            if (!value.is(missing) || !factory.is(missing))
                seen_default = true;
            else if (seen_default)
                throw py::type_error("non-default argument " +
                                     py::repr(field.attr("name")).cast<std::string>() +
                                     " follows default argument");
        }
        py::object stand_in = make_method(Kind::init, "__init__", cls, nullptr);
        PyObject* owner = PyWeakref_NewRef(cls.ptr(), nullptr);
        if (owner == nullptr) throw py::error_already_set();
        reinterpret_cast<NativeMethod*>(stand_in.ptr())->owner = owner;
        py::setattr(cls, "__init__", stand_in);
    }
    py::setattr(cls, "__dataclass_params__",
                cached_import<"dataclasses", "_DataclassParams">()(init, repr, eq, order,
                                                                   unsafe_hash, frozen));
    if (py::hasattr(cls, "__abstractmethods__"))
        cached_import<"abc", "update_abstractmethods">()(cls);
    return cls;
}

}  // namespace tamberlox::common
