// Every member and block of a model is a data class instance, and the symbol builder makes two
// per definition: going through the interpreter's generated __init__ (a Python frame, a keyword
// dict, a call per default factory) costs more than the rest of the member's construction. The
// generated __init__ of a data class does a fixed thing, read here once per class from the
// function itself: bind the arguments, assign the fields in order (a default factory's fresh
// value where one applies), call __post_init__. Only the model's own classes take this path,
// and only while their generated __init__ is the one the class has.
#include "fast/modules/model_construction.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "common/class_method_call.hpp"
#include "common/kept_class_tag.hpp"
#include "common/pyref.hpp"

namespace tamberlox::fast::source_processor {

using common::OwnedRef;

namespace {

// The modules whose data classes a load makes: the model's blocks and members, and the visitor
// that reads the reload options.
constexpr const char* kModelModules[] = {"tamberlox.keldro.source_analysis.module_model",
                                         "tamberlox.keldro.source_analysis.directives"};

struct Parameter {
    OwnedRef name;
    OwnedRef default_value;  // null: the argument is required
    bool keyword_only = false;
};

struct Step {
    OwnedRef field;
    Py_ssize_t parameter = -1;  // -1: the factory's value alone
    OwnedRef factory;           // null: the field has none
};

struct Plan {
    OwnedRef type;  // the plan keeps its class alive, so the address names only it
    OwnedRef init;  // the generated __init__ the plan stands for
    bool usable = false;
    std::vector<Parameter> parameters;
    std::vector<Step> steps;
    OwnedRef factory_marker;  // dataclasses' _HAS_DEFAULT_FACTORY, as the __init__ holds it
    bool calls_post_init = false;
    // Stands while the class's __init__ is still `init`; renewed as the plan is used.
    mutable common::KeptClassTag init_tag;
};

// Leaked on purpose: the plans hold Python objects, never released after finalisation.
std::vector<std::unique_ptr<Plan>>& plans() {
    static auto* all = new std::vector<std::unique_ptr<Plan>>();
    return *all;
}

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) Py_FatalError("tamberlox_fast_native: cannot create an attribute name");
    return name;
}

bool text_is(PyObject* value, const char* text) {
    return value != nullptr && PyUnicode_Check(value) &&
           PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// type.__dict__[name], borrowed; null when absent (no error).
PyObject* own_attribute(PyTypeObject* type, const char* name) {
    return PyDict_GetItemString(type->tp_dict, name);
}

PyObject* own_attribute(PyTypeObject* type, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(type->tp_dict, name);
    if (found == nullptr) PyErr_Clear();
    return found;
}

bool is_model_class(PyTypeObject* type) {
    static PyObject* const slots_name = interned("__slots__");
    static PyObject* const module_name = interned("__module__");
    if (Py_TYPE(type) != &PyType_Type || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE))
        return false;
    if (type->tp_new != PyBaseObject_Type.tp_new) return false;
    if (own_attribute(type, slots_name) != nullptr) return false;
    PyObject* module = own_attribute(type, module_name);
    for (const char* model_module : kModelModules) {
        if (text_is(module, model_module)) return true;
    }
    return false;
}

// The __init__ that dataclasses generated for this very class: named after it, compiled from
// the generated text, without * or ** parameters.
PyObject* generated_init(PyTypeObject* type) {
    PyObject* init = own_attribute(type, "__init__");
    if (init == nullptr || !PyFunction_Check(init)) return nullptr;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(init));
    if ((code->co_flags & (CO_VARARGS | CO_VARKEYWORDS)) != 0) return nullptr;
    if (!text_is(code->co_filename, "<string>")) return nullptr;
    OwnedRef expected(PyUnicode_FromFormat("%U.__init__",
                                           reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname));
    PyObject* qualname = reinterpret_cast<PyFunctionObject*>(init)->func_qualname;
    if (!expected || qualname == nullptr || PyUnicode_Compare(expected.get(), qualname) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    return init;
}

bool true_attribute(PyObject* object, const char* name, bool* value) {
    OwnedRef found(PyObject_GetAttrString(object, name));
    if (!found) return false;
    int truth = PyObject_IsTrue(found.get());
    if (truth < 0) return false;
    *value = truth == 1;
    return true;
}

// The values the __init__ closes over, by name: the default factories and the marker.
OwnedRef closure_map(PyObject* init) {
    OwnedRef map(PyDict_New());
    if (!map) return map;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(init));
    PyObject* closure = PyFunction_GET_CLOSURE(init);
    Py_ssize_t count = PyTuple_GET_SIZE(code->co_freevars);
    if (count == 0) return map;
    if (closure == nullptr || PyTuple_GET_SIZE(closure) != count) return OwnedRef();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* value = PyCell_GET(PyTuple_GET_ITEM(closure, i));
        if (value == nullptr) continue;
        if (PyDict_SetItem(map.get(), PyTuple_GET_ITEM(code->co_freevars, i), value) < 0) {
            return OwnedRef();
        }
    }
    return map;
}

bool read_parameters(Plan& plan, PyObject* init) {
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(init));
    Py_ssize_t positional = code->co_argcount;
    Py_ssize_t keyword_only = code->co_kwonlyargcount;
    if (positional < 1 || code->co_posonlyargcount != 0) return false;
    PyObject* defaults = PyFunction_GET_DEFAULTS(init);
    PyObject* keyword_defaults = PyFunction_GET_KW_DEFAULTS(init);
    Py_ssize_t default_count = defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults);
    for (Py_ssize_t i = 1; i < positional + keyword_only; ++i) {
        Parameter parameter;
        PyObject* name = PyTuple_GET_ITEM(code->co_varnames, i);
        parameter.name = OwnedRef::borrow(name);
        parameter.keyword_only = i >= positional;
        if (!parameter.keyword_only && i >= positional - default_count) {
            parameter.default_value =
                OwnedRef::borrow(PyTuple_GET_ITEM(defaults, i - (positional - default_count)));
        } else if (parameter.keyword_only && keyword_defaults != nullptr) {
            parameter.default_value = OwnedRef::borrow(PyDict_GetItem(keyword_defaults, name));
        }
        plan.parameters.push_back(std::move(parameter));
    }
    return true;
}

// Names are interned on both sides nearly always: identity first, text only then.
Py_ssize_t parameter_index(const Plan& plan, PyObject* name) {
    for (std::size_t i = 0; i < plan.parameters.size(); ++i) {
        if (plan.parameters[i].name.get() == name) return static_cast<Py_ssize_t>(i);
    }
    for (std::size_t i = 0; i < plan.parameters.size(); ++i) {
        if (PyUnicode_Compare(plan.parameters[i].name.get(), name) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return -1;
}

// The steps in field order, as the generated body assigns them.
bool read_steps(Plan& plan, PyTypeObject* type, PyObject* closure) {
    static PyObject* const factory_name = interned("default_factory");
    static PyObject* const name_name = interned("name");
    static PyObject* const field_type_name = interned("_field_type");
    OwnedRef dataclasses(PyImport_ImportModule("dataclasses"));
    if (!dataclasses) return false;
    OwnedRef missing(PyObject_GetAttrString(dataclasses.get(), "MISSING"));
    OwnedRef plain_field(PyObject_GetAttrString(dataclasses.get(), "_FIELD"));
    OwnedRef class_variable(PyObject_GetAttrString(dataclasses.get(), "_FIELD_CLASSVAR"));
    PyObject* fields = own_attribute(type, "__dataclass_fields__");
    if (!missing || !plain_field || !class_variable || fields == nullptr || !PyDict_Check(fields)) {
        return false;
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* field = nullptr;
    while (PyDict_Next(fields, &position, &key, &field)) {
        OwnedRef kind(PyObject_GetAttr(field, field_type_name));
        if (!kind) return false;
        if (kind.get() == class_variable.get()) continue;
        if (kind.get() != plain_field.get()) return false;  // an InitVar: left to the interpreter
        OwnedRef name(PyObject_GetAttr(field, name_name));
        OwnedRef factory(PyObject_GetAttr(field, factory_name));
        bool in_init = false;
        if (!name || !factory || !true_attribute(field, "init", &in_init)) return false;
        // Interned once here, as attribute names are; else every assignment interns it anew.
        PyObject* field_name = name.release();
        PyUnicode_InternInPlace(&field_name);
        Step step;
        step.field = OwnedRef(field_name);
        if (factory.get() != missing.get()) {
            OwnedRef slot_name(PyUnicode_FromFormat("_dflt_%U", step.field.get()));
            if (!slot_name) return false;
            PyObject* captured = PyDict_GetItemWithError(closure, slot_name.get());
            if (captured == nullptr) return false;
            step.factory = OwnedRef::borrow(captured);
        }
        if (in_init) {
            step.parameter = parameter_index(plan, step.field.get());
            if (step.parameter < 0) return false;
        } else if (!step.factory) {
            continue;  // left to the class default
        }
        plan.steps.push_back(std::move(step));
    }
    return true;
}

bool fill_plan(Plan& plan, PyTypeObject* type) {
    if (!is_model_class(type)) return false;
    PyObject* init = generated_init(type);
    if (init == nullptr) return false;
    PyObject* params = own_attribute(type, "__dataclass_params__");
    bool generates_init = false;
    bool frozen = true;
    if (params == nullptr || !true_attribute(params, "init", &generates_init) ||
        !true_attribute(params, "frozen", &frozen) || !generates_init || frozen) {
        return false;
    }
    OwnedRef closure = closure_map(init);
    if (!closure || !read_parameters(plan, init) || !read_steps(plan, type, closure.get())) {
        return false;
    }
    PyObject* marker = PyDict_GetItemString(closure.get(), "_HAS_DEFAULT_FACTORY");
    plan.factory_marker = OwnedRef::borrow(marker);
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(init));
    static PyObject* const post_init_name = interned("__post_init__");
    int calls = PySequence_Contains(code->co_names, post_init_name);
    if (calls < 0) return false;
    plan.calls_post_init = calls == 1;
    plan.init = OwnedRef::borrow(init);
    return true;
}

// The plan made for the class, null when none was made yet.
Plan* planned(PyTypeObject* type) {
    for (const auto& plan : plans()) {
        if (plan->type.get() == reinterpret_cast<PyObject*>(type)) return plan.get();
    }
    return nullptr;
}

Plan& new_plan(PyTypeObject* type) {
    auto plan = std::make_unique<Plan>();
    plan->type = OwnedRef::borrow(reinterpret_cast<PyObject*>(type));
    plan->usable = fill_plan(*plan, type);
    if (!plan->usable) {
        PyErr_Clear();  // the ordinary call reports whatever this class's construction raises
        plan->parameters.clear();
        plan->steps.clear();
    }
    plans().push_back(std::move(plan));
    return *plans().back();
}

// The class's __init__ is looked up once per tag: each member and block asks, and the lookup
// misses the interpreter's cache often on a cold run.
bool still_applies(const Plan& plan, PyTypeObject* type) {
    static PyObject* const init_name = interned("__init__");
    if (!plan.usable || type->tp_new != PyBaseObject_Type.tp_new) return false;
    if (plan.init_tag.stands_for(type)) return true;
    if (_PyType_Lookup(type, init_name) != plan.init.get()) return false;
    // The lookup gives the class a tag where it can have one.
    plan.init_tag.keep(type);
    return true;
}

// The arguments by parameter (borrowed), defaults filled in; false when the call does not bind,
// which the ordinary call then reports.
bool bind(const Plan& plan, std::span<PyObject* const> positional,
          std::span<const Keyword> keywords, std::span<PyObject*> bound) {
    std::fill(bound.begin(), bound.end(), nullptr);
    if (positional.size() > plan.parameters.size()) return false;
    for (std::size_t i = 0; i < positional.size(); ++i) {
        if (plan.parameters[i].keyword_only) return false;
        bound[i] = positional[i];
    }
    for (const Keyword& keyword : keywords) {
        if (!PyUnicode_Check(keyword.name)) return false;
        Py_ssize_t index = parameter_index(plan, keyword.name);
        if (index < 0 || bound[static_cast<std::size_t>(index)] != nullptr) return false;
        bound[static_cast<std::size_t>(index)] = keyword.value;
    }
    for (std::size_t i = 0; i < bound.size(); ++i) {
        if (bound[i] != nullptr) continue;
        if (!plan.parameters[i].default_value) return false;
        bound[i] = plan.parameters[i].default_value.get();
    }
    return true;
}

// factory(), with the builtin containers made directly.
PyObject* fresh_value(PyObject* factory) {
    if (factory == reinterpret_cast<PyObject*>(&PyList_Type)) return PyList_New(0);
    if (factory == reinterpret_cast<PyObject*>(&PySet_Type)) return PySet_New(nullptr);
    if (factory == reinterpret_cast<PyObject*>(&PyDict_Type)) return PyDict_New();
    return PyObject_CallNoArgs(factory);
}

PyObject* build(const Plan& plan, PyTypeObject* type, std::span<PyObject* const> bound) {
    static PyObject* const post_init_name = interned("__post_init__");
    static PyObject* const no_arguments = PyTuple_New(0);  // kept for the process
    if (no_arguments == nullptr) return nullptr;
    OwnedRef instance(PyBaseObject_Type.tp_new(type, no_arguments, nullptr));
    if (!instance) return nullptr;
    for (const Step& step : plan.steps) {
        PyObject* given =
            step.parameter >= 0 ? bound[static_cast<std::size_t>(step.parameter)] : nullptr;
        OwnedRef value;
        if (step.factory && (given == nullptr || given == plan.factory_marker.get())) {
            value = OwnedRef(fresh_value(step.factory.get()));
            if (!value) return nullptr;
        } else {
            value = OwnedRef::borrow(given);
        }
        if (PyObject_SetAttr(instance.get(), step.field.get(), value.get()) < 0) return nullptr;
    }
    if (plan.calls_post_init) {
        OwnedRef done(common::call_class_method(instance.get(), post_init_name));
        if (!done) return nullptr;
    }
    return instance.release();
}

PyObject* ordinary_call(PyObject* cls, std::span<PyObject* const> positional,
                        std::span<const Keyword> keywords) {
    std::vector<PyObject*> arguments(positional.begin(), positional.end());
    OwnedRef names;
    if (!keywords.empty()) {
        names = OwnedRef(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        if (!names) return nullptr;
        for (std::size_t i = 0; i < keywords.size(); ++i) {
            PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), Py_NewRef(keywords[i].name));
            arguments.push_back(keywords[i].value);
        }
    }
    return PyObject_Vectorcall(cls, arguments.data(), positional.size(), names.get());
}

}  // namespace

PyObject* construct_model_object(PyObject* cls, std::span<PyObject* const> positional,
                                 std::span<const Keyword> keywords) {
    if (!PyType_Check(cls)) return ordinary_call(cls, positional, keywords);
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    const Plan* plan = planned(type);
    if (plan == nullptr) {
        // Only the model's own classes get a plan, so the plans stay few and hold no other class.
        if (!is_model_class(type)) return ordinary_call(cls, positional, keywords);
        plan = &new_plan(type);
    }
    if (!still_applies(*plan, type)) return ordinary_call(cls, positional, keywords);
    // The model's classes have about a dozen fields: their arguments fit on the stack.
    std::array<PyObject*, 24> on_stack;
    std::vector<PyObject*> on_heap;
    std::span<PyObject*> bound(on_stack.data(), plan->parameters.size());
    if (plan->parameters.size() > on_stack.size()) {
        on_heap.resize(plan->parameters.size());
        bound = std::span<PyObject*>(on_heap);
    }
    if (!bind(*plan, positional, keywords, bound)) return ordinary_call(cls, positional, keywords);
    return build(*plan, type, bound);
}

}  // namespace tamberlox::fast::source_processor
