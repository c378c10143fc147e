#include "common/native_dataclass.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tamberlox::common {

namespace {

enum class Kind { init, repr, eq };

// One field as a generated method reads it. References are owned.
struct FieldPlan {
    PyObject* name = nullptr;
    PyObject* default_value = nullptr;  // nullptr: no default
    PyObject* factory = nullptr;        // nullptr: no default factory
    PyObject* type = nullptr;           // the annotation, for the signature
    bool init = true;
    Py_ssize_t parameter = -1;  // the field's place among __init__'s parameters
};

// A generated method: a method descriptor (it binds `self` like a def) called by vectorcall.
struct NativeMethod {
    PyObject_HEAD vectorcallfunc vectorcall;
    Kind kind;
    PyObject* name;      // "__init__", ...
    PyObject* qualname;  // "Class.__init__"
    // __init__: every field in order; __repr__: the repr fields; __eq__: the compare fields.
    std::vector<FieldPlan>* fields;
    // __init__ only: its parameters (positional ones first, then keyword-only ones), as
    // indexes into `fields`, and whether it ends by calling __post_init__.
    std::vector<Py_ssize_t>* parameters;
    Py_ssize_t positional;
    int post_init;
};

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as Python's own argument errors list names.
std::string name_list(const std::vector<PyObject*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += "'";
        text += PyUnicode_AsUTF8(names[i]);
        text += "'";
    }
    return text;
}

bool report_missing(NativeMethod* method, PyObject** values, bool keyword_only) {
    std::vector<PyObject*> missing;
    const auto& parameters = *method->parameters;
    for (std::size_t p = 0; p < parameters.size(); ++p) {
        if (keyword_only != (static_cast<Py_ssize_t>(p) >= method->positional)) continue;
        const FieldPlan& field = (*method->fields)[parameters[p]];
        if (values[p] == nullptr && field.default_value == nullptr && field.factory == nullptr)
            missing.push_back(field.name);
    }
    if (missing.empty()) return false;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", method->qualname,
                 static_cast<Py_ssize_t>(missing.size()),
                 keyword_only ? "keyword-only" : "positional", missing.size() == 1 ? "" : "s",
                 name_list(missing).c_str());
    return true;
}

Py_ssize_t find_parameter(NativeMethod* method, PyObject* keyword) {
    const auto& parameters = *method->parameters;
    for (std::size_t p = 0; p < parameters.size(); ++p)
        if ((*method->fields)[parameters[p]].name == keyword) return static_cast<Py_ssize_t>(p);
    for (std::size_t p = 0; p < parameters.size(); ++p) {
        int equal = PyObject_RichCompareBool((*method->fields)[parameters[p]].name, keyword, Py_EQ);
        if (equal < 0) return -2;
        if (equal > 0) return static_cast<Py_ssize_t>(p);
    }
    return -1;
}

PyObject* call_init(NativeMethod* method, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%U() needs an instance", method->qualname);
        return nullptr;
    }
    PyObject* self = args[0];
    Py_ssize_t given = nargs - 1;
    if (given > method->positional) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd were given",
                     method->qualname, method->positional + 1, method->positional == 0 ? "" : "s",
                     nargs);
        return nullptr;
    }
    std::vector<PyObject*> values(method->parameters->size(), nullptr);
    for (Py_ssize_t i = 0; i < given; ++i) values[i] = args[1 + i];
    Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t p = find_parameter(method, keyword);
        if (p == -2) return nullptr;
        if (p == -1) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         method->qualname, keyword);
            return nullptr;
        }
        if (values[p] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         method->qualname, keyword);
            return nullptr;
        }
        values[p] = args[nargs + k];
    }
    if (report_missing(method, values.data(), false) || report_missing(method, values.data(), true))
        return nullptr;
    // The generated body: each field in order, a factory called when its argument was not given.
    for (const FieldPlan& field : *method->fields) {
        PyObject* given_value = field.init ? values[field.parameter] : nullptr;
        int failed;
        if (given_value != nullptr) {
            failed = PyObject_SetAttr(self, field.name, given_value);
        } else if (field.factory != nullptr) {
            PyObject* made = PyObject_CallNoArgs(field.factory);
            if (made == nullptr) return nullptr;
            failed = PyObject_SetAttr(self, field.name, made);
            Py_DECREF(made);
        } else if (field.init) {
            failed = PyObject_SetAttr(self, field.name, field.default_value);
        } else {
            continue;  // init=False without a factory: the class attribute stands
        }
        if (failed < 0) return nullptr;
    }
    if (method->post_init) {
        static PyObject* post_init_name = interned("__post_init__");
        PyObject* result = PyObject_CallMethodNoArgs(self, post_init_name);
        if (result == nullptr) return nullptr;
        Py_DECREF(result);
    }
    Py_RETURN_NONE;
}

PyObject* call_repr(NativeMethod* method, PyObject* self) {
    int recursive = Py_ReprEnter(self);
    if (recursive != 0) return recursive > 0 ? PyUnicode_FromString("...") : nullptr;
    PyObject* result = nullptr;
    PyObject* parts = PyList_New(0);
    PyObject* qualname = nullptr;
    if (parts == nullptr) goto done;
    for (const FieldPlan& field : *method->fields) {
        PyObject* value = PyObject_GetAttr(self, field.name);
        if (value == nullptr) goto done;
        PyObject* part = PyUnicode_FromFormat("%U=%R", field.name, value);
        Py_DECREF(value);
        if (part == nullptr) goto done;
        int failed = PyList_Append(parts, part);
        Py_DECREF(part);
        if (failed < 0) goto done;
    }
    qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__qualname__");
    if (qualname != nullptr) {
        PyObject* separator = PyUnicode_FromString(", ");
        PyObject* joined = separator == nullptr ? nullptr : PyUnicode_Join(separator, parts);
        Py_XDECREF(separator);
        if (joined != nullptr) {
            result = PyUnicode_FromFormat("%S(%U)", qualname, joined);
            Py_DECREF(joined);
        }
    }
done:
    Py_XDECREF(qualname);
    Py_XDECREF(parts);
    Py_ReprLeave(self);
    return result;
}

PyObject* compared_values(NativeMethod* method, PyObject* object) {
    const auto& fields = *method->fields;
    PyObject* values = PyTuple_New(static_cast<Py_ssize_t>(fields.size()));
    if (values == nullptr) return nullptr;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        PyObject* value = PyObject_GetAttr(object, fields[i].name);
        if (value == nullptr) {
            Py_DECREF(values);
            return nullptr;
        }
        PyTuple_SET_ITEM(values, static_cast<Py_ssize_t>(i), value);
    }
    return values;
}

PyObject* call_eq(NativeMethod* method, PyObject* self, PyObject* other) {
    if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    PyObject* mine = compared_values(method, self);
    if (mine == nullptr) return nullptr;
    PyObject* theirs = compared_values(method, other);
    if (theirs == nullptr) {
        Py_DECREF(mine);
        return nullptr;
    }
    PyObject* result = PyObject_RichCompare(mine, theirs, Py_EQ);
    Py_DECREF(mine);
    Py_DECREF(theirs);
    return result;
}

PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    auto* method = reinterpret_cast<NativeMethod*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (method->kind == Kind::init) return call_init(method, args, nargs, kwnames);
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
PyObject* method_get(PyObject* self, PyObject* instance, PyObject*) {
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
    if (method->fields != nullptr) {
        for (FieldPlan& field : *method->fields) {
            Py_XDECREF(field.name);
            Py_XDECREF(field.default_value);
            Py_XDECREF(field.factory);
            Py_XDECREF(field.type);
        }
        delete method->fields;
    }
    delete method->parameters;
    type->tp_free(self);
    Py_DECREF(type);
}

// What inspect.signature reads: the parameters the generated method would have.
PyObject* method_signature(PyObject* self, void*) {
    auto* method = reinterpret_cast<NativeMethod*>(self);
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::object in_place = parameter.attr("POSITIONAL_OR_KEYWORD");
        py::list parameters;
        parameters.append(parameter("self", in_place));
        py::object returns = inspect.attr("Signature").attr("empty");
        if (method->kind == Kind::init) {
            py::object factory_default =
                py::module_::import("dataclasses").attr("_HAS_DEFAULT_FACTORY");
            const auto& order = *method->parameters;
            for (std::size_t p = 0; p < order.size(); ++p) {
                const FieldPlan& field = (*method->fields)[order[p]];
                py::object kind = static_cast<Py_ssize_t>(p) < method->positional
                                      ? in_place
                                      : parameter.attr("KEYWORD_ONLY");
                py::object default_value = parameter.attr("empty");
                if (field.default_value != nullptr)
                    default_value = py::reinterpret_borrow<py::object>(field.default_value);
                else if (field.factory != nullptr)
                    default_value = factory_default;
                parameters.append(parameter(py::handle(field.name), kind,
                                            py::arg("default") = default_value,
                                            py::arg("annotation") = py::handle(field.type)));
            }
            returns = py::none();
        } else if (method->kind == Kind::eq) {
            parameters.append(parameter("other", in_place));
        }
        return inspect.attr("Signature")(parameters, py::arg("return_annotation") = returns)
            .release()
            .ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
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

py::object make_method(Kind kind, const char* name, py::handle cls, std::vector<FieldPlan>* fields,
                       std::vector<Py_ssize_t>* parameters = nullptr, Py_ssize_t positional = 0,
                       bool post_init = false) {
    PyTypeObject* type = method_type();
    PyObject* made = type->tp_alloc(type, 0);
    if (made == nullptr) {
        delete fields;
        delete parameters;
        throw py::error_already_set();
    }
    auto* method = reinterpret_cast<NativeMethod*>(made);
    method->vectorcall = &method_vectorcall;
    method->kind = kind;
    method->fields = fields;
    method->parameters = parameters;
    method->positional = positional;
    method->post_init = post_init ? 1 : 0;
    auto result = py::reinterpret_steal<py::object>(made);
    py::str method_name(name);
    method->name = method_name.release().ptr();
    py::str qualname = py::str("{}.{}").format(cls.attr("__qualname__"), name);
    method->qualname = qualname.release().ptr();
    return result;
}

FieldPlan plan_of(py::handle field, py::handle missing) {
    FieldPlan plan;
    plan.name = interned(py::str(field.attr("name")).cast<std::string>().c_str());
    py::object default_value = field.attr("default");
    if (!default_value.is(missing)) plan.default_value = default_value.release().ptr();
    py::object factory = field.attr("default_factory");
    if (!factory.is(missing)) plan.factory = factory.release().ptr();
    plan.init = py::bool_(field.attr("init"));
    plan.type = py::object(field.attr("type")).release().ptr();
    return plan;
}

bool option(const py::dict& options, const char* name, bool fallback) {
    return options.contains(name) ? static_cast<bool>(py::bool_(options[name])) : fallback;
}

bool has_init_var(py::handle cls, const py::module_& dataclasses) {
    py::object init_var = dataclasses.attr("InitVar");
    py::object annotations = cls.attr("__dict__").attr("get")("__annotations__", py::dict());
    for (auto item : py::dict(annotations)) {
        py::handle annotation = item.second;
        if (annotation.is(init_var) || py::isinstance(annotation, init_var)) return true;
        if (PyUnicode_Check(annotation.ptr()) &&
            py::str(annotation).cast<std::string>().find("InitVar") != std::string::npos)
            return true;
    }
    py::object init_var_kind = dataclasses.attr("_FIELD_INITVAR");
    for (auto base : cls.attr("__mro__")) {
        py::object fields = py::getattr(base, "__dataclass_fields__", py::none());
        if (fields.is_none()) continue;
        for (auto item : py::dict(fields))
            if (py::object(item.second.attr("_field_type")).is(init_var_kind)) return true;
    }
    return false;
}

}  // namespace

py::object native_dataclass(py::object cls, py::dict options) {
    py::module_ dataclasses = py::module_::import("dataclasses");
    const bool init = option(options, "init", true);
    const bool repr = option(options, "repr", true);
    const bool eq = option(options, "eq", true);
    const bool order = option(options, "order", false);
    const bool unsafe_hash = option(options, "unsafe_hash", false);
    const bool frozen = option(options, "frozen", false);
    py::dict own = cls.attr("__dict__");
    const bool native_init = init && !own.contains("__init__");
    const bool native_repr = repr && !own.contains("__repr__");
    const bool native_eq = eq && !own.contains("__eq__");
    if (order || unsafe_hash || frozen || option(options, "slots", false) ||
        !(native_init || native_repr || native_eq) || has_init_var(cls, dataclasses)) {
        return dataclasses.attr("dataclass")(**options)(cls);
    }
    // dataclasses' rule: a __hash__ of the class's own is kept, unless it is the None that
    // Python writes for a class that defines __eq__.
    const bool explicit_hash =
        own.contains("__hash__") && !(own["__hash__"].is_none() && own.contains("__eq__"));

    py::dict told = options;
    if (native_init) told["init"] = false;
    if (native_repr) told["repr"] = false;
    if (native_eq) told["eq"] = false;
    cls = dataclasses.attr("dataclass")(**told)(cls);

    py::object field_kind = dataclasses.attr("_FIELD");
    py::object missing = dataclasses.attr("MISSING");
    std::vector<py::object> fields;
    for (auto item : py::dict(cls.attr("__dataclass_fields__")))
        if (py::object(item.second.attr("_field_type")).is(field_kind))
            fields.push_back(py::reinterpret_borrow<py::object>(item.second));

    if (native_init) {
        auto* plans = new std::vector<FieldPlan>();
        auto* parameters = new std::vector<Py_ssize_t>();
        for (const auto& field : fields) plans->push_back(plan_of(field, missing));
        // Positional parameters in field order, then the keyword-only ones, as dataclasses does.
        for (int keyword_only = 0; keyword_only < 2; ++keyword_only) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (!(*plans)[i].init) continue;
                if (py::bool_(fields[i].attr("kw_only")) != (keyword_only == 1)) continue;
                (*plans)[i].parameter = static_cast<Py_ssize_t>(parameters->size());
                parameters->push_back(static_cast<Py_ssize_t>(i));
            }
        }
        Py_ssize_t positional = 0;
        bool seen_default = false;
        for (Py_ssize_t index : *parameters) {
            if (py::bool_(fields[index].attr("kw_only"))) break;
            ++positional;
            const FieldPlan& plan = (*plans)[index];
            bool has_default = plan.default_value != nullptr || plan.factory != nullptr;
            if (seen_default && !has_default) {
                py::str message = py::str("non-default argument {!r} follows default argument")
                                      .format(py::handle(plan.name));
                // The method owns the plans: made and dropped, it releases them.
                make_method(Kind::init, "__init__", cls, plans, parameters);
                throw py::type_error(message.cast<std::string>());
            }
            seen_default = seen_default || has_default;
        }
        bool post_init = py::hasattr(cls, "__post_init__");
        py::setattr(
            cls, "__init__",
            make_method(Kind::init, "__init__", cls, plans, parameters, positional, post_init));
    }
    if (native_repr) {
        auto* plans = new std::vector<FieldPlan>();
        for (const auto& field : fields)
            if (py::bool_(field.attr("repr"))) plans->push_back(plan_of(field, missing));
        py::setattr(cls, "__repr__", make_method(Kind::repr, "__repr__", cls, plans));
    }
    if (native_eq) {
        auto* plans = new std::vector<FieldPlan>();
        for (const auto& field : fields)
            if (py::bool_(field.attr("compare"))) plans->push_back(plan_of(field, missing));
        py::setattr(cls, "__eq__", make_method(Kind::eq, "__eq__", cls, plans));
        if (!explicit_hash) py::setattr(cls, "__hash__", py::none());
    }
    py::setattr(cls, "__dataclass_params__",
                dataclasses.attr("_DataclassParams")(init, repr, eq, order, unsafe_hash, frozen));
    if (py::hasattr(cls, "__abstractmethods__"))
        py::module_::import("abc").attr("update_abstractmethods")(cls);
    return cls;
}

}  // namespace tamberlox::common
