// Change records built as their generated __init__ builds them; see module_diff_records.hpp.
#include "keldro/analysis/module_diff_records.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "common/pyref.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

using common::OwnedRef;

constexpr std::size_t kKinds = 6;
constexpr std::size_t kMostKeywords = 4;

struct KindShape {
    const char* class_name;
    std::vector<const char*> keywords;  // in the order the differ has always passed them
};

const std::array<KindShape, kKinds>& shapes() {
    static const std::array<KindShape, kKinds> all{{
        {"UpdateChange", {"old", "new", "node"}},
        {"HardUpdateChange", {"old", "new", "node"}},
        {"ExecChange", {"old", "node"}},
        {"AddChange", {"node", "old", "new", "added"}},
        {"MoveChange", {"old", "new"}},
        {"DeleteChange", {"old", "parent"}},
    }};
    return all;
}

// What the generated __init__ of one change class does: assign each keyword's value to its field,
// in field order. Kept for the process: the plans hold their classes.
struct Plan {
    OwnedRef keywords;                  // the keyword names as a call passes them
    OwnedRef type;                      // the module's class the plan was read from
    OwnedRef init;                      // the __init__ it had then
    std::vector<OwnedRef> fields;       // in field order
    std::vector<std::size_t> value_of;  // per field, the position of its keyword
    bool usable = false;
};

std::array<Plan, kKinds>& plans() {
    static auto* all = new std::array<Plan, kKinds>();
    return *all;
}

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;
}

OwnedRef owned_or_throw(PyObject* value) {
    if (value == nullptr) throw py::error_already_set();
    return OwnedRef(value);
}

bool true_attribute(PyObject* object, const char* name) {
    OwnedRef value = owned_or_throw(PyObject_GetAttrString(object, name));
    int truth = PyObject_IsTrue(value.get());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// The fields the generated __init__ assigns, in order, when each is one of the keywords and
// none has a default: then a call with every keyword binds them one to one.
bool read_fields(Plan& plan, PyTypeObject* type, const KindShape& shape) {
    OwnedRef dataclasses = owned_or_throw(PyImport_ImportModule("dataclasses"));
    OwnedRef missing = owned_or_throw(PyObject_GetAttrString(dataclasses.get(), "MISSING"));
    OwnedRef plain = owned_or_throw(PyObject_GetAttrString(dataclasses.get(), "_FIELD"));
    PyObject* fields = PyDict_GetItemString(type->tp_dict, "__dataclass_fields__");
    if (fields == nullptr || !PyDict_Check(fields)) return false;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;    // Borrowed reference
    PyObject* field = nullptr;  // Borrowed reference
    while (PyDict_Next(fields, &position, &key, &field)) {
        OwnedRef kind = owned_or_throw(PyObject_GetAttrString(field, "_field_type"));
        if (kind.get() != plain.get()) continue;  // class variables are not assigned
        OwnedRef name = owned_or_throw(PyObject_GetAttrString(field, "name"));
        OwnedRef value = owned_or_throw(PyObject_GetAttrString(field, "default"));
        OwnedRef factory = owned_or_throw(PyObject_GetAttrString(field, "default_factory"));
        if (!PyUnicode_CheckExact(name.get()) || value.get() != missing.get() ||
            factory.get() != missing.get() || !true_attribute(field, "init")) {
            return false;
        }
        std::size_t slot = 0;
        while (slot < shape.keywords.size() &&
               PyUnicode_CompareWithASCIIString(name.get(), shape.keywords[slot]) != 0) {
            ++slot;
        }
        if (slot == shape.keywords.size()) return false;
        PyObject* field_name = name.release();
        PyUnicode_InternInPlace(&field_name);
        plan.fields.emplace_back(field_name);
        plan.value_of.push_back(slot);
    }
    return plan.fields.size() == shape.keywords.size();
}

bool read_plan(Plan& plan, py::handle cls, const KindShape& shape) {
    static PyObject* const post_init_name = interned("__post_init__");
    if (!PyType_Check(cls.ptr())) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* init = PyDict_GetItemString(type->tp_dict, "__init__");
    PyObject* params = PyDict_GetItemString(type->tp_dict, "__dataclass_params__");
    if (init == nullptr || !PyFunction_Check(init) || params == nullptr) return false;
    if (!true_attribute(params, "init") || true_attribute(params, "frozen")) return false;
    // A __post_init__ present when the class was made is called by the generated __init__.
    if (_PyType_Lookup(type, post_init_name) != nullptr) return false;
    if (!read_fields(plan, type, shape)) return false;
    plan.type = OwnedRef::borrow(cls.ptr());
    plan.init = OwnedRef::borrow(init);
    return true;
}

OwnedRef keyword_names(const KindShape& shape) {
    OwnedRef names = owned_or_throw(PyTuple_New(static_cast<Py_ssize_t>(shape.keywords.size())));
    for (std::size_t i = 0; i < shape.keywords.size(); ++i) {
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), interned(shape.keywords[i]));
    }
    return names;
}

// Whether calling `cls` runs exactly the plan: the same class, its generated __init__ still the
// one a lookup finds, created by object.__new__ through the plain metaclass call.
bool plan_applies(const Plan& plan, py::handle cls) {
    static PyObject* const init_name = interned("__init__");
    if (!plan.usable || cls.ptr() != plan.type.get()) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    return Py_TYPE(cls.ptr())->tp_call == PyType_Type.tp_call &&
           type->tp_new == PyBaseObject_Type.tp_new &&
           !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT) &&
           _PyType_Lookup(type, init_name) == plan.init.get();
}

py::object built(const Plan& plan, py::handle cls, std::initializer_list<PyObject*> values) {
    static PyObject* const no_arguments = PyTuple_New(0);  // kept for the process
    if (no_arguments == nullptr) throw py::error_already_set();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object record =
        py::reinterpret_steal<py::object>(PyBaseObject_Type.tp_new(type, no_arguments, nullptr));
    if (!record) throw py::error_already_set();
    PyObject* const* given = values.begin();
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
        if (PyObject_SetAttr(record.ptr(), plan.fields[i].get(), given[plan.value_of[i]]) < 0) {
            throw py::error_already_set();
        }
    }
    return record;
}

py::object called(const Plan& plan, py::handle cls, std::initializer_list<PyObject*> values) {
    std::array<PyObject*, kMostKeywords> arguments{};
    std::size_t count = 0;
    for (PyObject* value : values) arguments[count++] = value;
    PyObject* record = PyObject_Vectorcall(cls.ptr(), arguments.data(), 0, plan.keywords.get());
    if (record == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(record);
}

}  // namespace

void remember_change_classes(py::handle module) {
    for (std::size_t i = 0; i < kKinds; ++i) {
        Plan& plan = plans()[i];
        if (plan.keywords) continue;
        const KindShape& shape = shapes()[i];
        plan.keywords = keyword_names(shape);
        py::object cls = py::reinterpret_borrow<py::object>(module).attr(shape.class_name);
        plan.usable = read_plan(plan, cls, shape);
        if (!plan.usable) {
            plan.fields.clear();
            plan.value_of.clear();
        }
    }
}

py::object make_change(ChangeKind kind, py::handle cls, std::initializer_list<PyObject*> values) {
    const Plan& plan = plans()[static_cast<std::size_t>(kind)];
    if (plan_applies(plan, cls)) return built(plan, cls, values);
    return called(plan, cls, values);
}

}  // namespace tamberlox::keldro::analysis::diff
