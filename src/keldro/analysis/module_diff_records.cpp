// Change records built as their generated __init__ builds them; see module_diff_records.hpp.
#include "keldro/analysis/module_diff_records.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "keldro/analysis/native_dataclass_init.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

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
    py::object keywords;                       // the keyword names as a call passes them
    py::object type;                           // the module's class the plan was read from
    std::optional<model::GeneratedInit> init;  // the __init__ it had then, and what it stores
    std::vector<std::size_t> value_of;         // per store, the position of its keyword
};

std::array<Plan, kKinds>& plans() {
    static auto* all = new std::array<Plan, kKinds>();
    return *all;
}

// The position of the keyword that names `parameter`, or none.
std::optional<std::size_t> keyword_of(const model::InitParameter& parameter,
                                      const KindShape& shape) {
    for (std::size_t slot = 0; slot < shape.keywords.size(); ++slot) {
        if (PyUnicode_CompareWithASCIIString(parameter.name, shape.keywords[slot]) == 0) {
            return slot;
        }
    }
    return std::nullopt;
}

// Where each store takes its value, when every store is a parameter named by one of the
// keywords and none has a default: then a call with every keyword binds them one to one.
bool read_stores(Plan& plan, const model::GeneratedInit& init, const KindShape& shape) {
    // A __post_init__ present when the class was made is called by the generated __init__.
    if (init.post_init || init.parameters.size() != shape.keywords.size()) return false;
    for (const model::FieldStore& store : init.stores) {
        if (store.parameter < 0) return false;  // made by a factory: not a keyword's value
        const model::InitParameter& parameter =
            init.parameters[static_cast<std::size_t>(store.parameter)];
        std::optional<std::size_t> slot = keyword_of(parameter, shape);
        if (parameter.missing != model::Missing::refused || !slot) return false;
        plan.value_of.push_back(*slot);
    }
    return true;
}

void read_plan(Plan& plan, py::handle cls, const KindShape& shape) {
    if (!PyType_Check(cls.ptr())) return;
    std::optional<model::GeneratedInit> init = model::read_generated_init(cls);
    if (!init || !read_stores(plan, *init, shape)) {
        plan.value_of.clear();
        return;
    }
    plan.type = py::reinterpret_borrow<py::object>(cls);
    plan.init = std::move(init);
}

py::object keyword_names(const KindShape& shape) {
    py::object names = model::owned(PyTuple_New(static_cast<Py_ssize_t>(shape.keywords.size())));
    for (std::size_t i = 0; i < shape.keywords.size(); ++i) {
        // interned_name hands out a reference of its own: the tuple takes it.
        PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i),
                         model::interned_name(shape.keywords[i]));
    }
    return names;
}

// Whether calling `cls` runs exactly the plan: the same class, its generated __init__ still the
// one a lookup finds, with the code it was made with, created by object.__new__ through the
// plain metaclass call.
bool plan_applies(const Plan& plan, py::handle cls) {
    if (!plan.init || !cls.is(plan.type)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    return Py_TYPE(cls.ptr())->tp_call == PyType_Type.tp_call &&
           type->tp_new == PyBaseObject_Type.tp_new &&
           !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT) &&
           model::still_generated(type, *plan.init);
}

py::object built(const Plan& plan, py::handle cls, std::initializer_list<PyObject*> values) {
    static PyObject* const no_arguments = PyTuple_New(0);  // kept for the process
    if (no_arguments == nullptr) throw py::error_already_set();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object record =
        py::reinterpret_steal<py::object>(PyBaseObject_Type.tp_new(type, no_arguments, nullptr));
    if (!record) throw py::error_already_set();
    PyObject* const* given = values.begin();
    const std::vector<model::FieldStore>& stores = plan.init->stores;
    for (std::size_t i = 0; i < stores.size(); ++i) {
        if (PyObject_SetAttr(record.ptr(), stores[i].name, given[plan.value_of[i]]) < 0) {
            throw py::error_already_set();
        }
    }
    return record;
}

py::object called(const Plan& plan, py::handle cls, std::initializer_list<PyObject*> values) {
    std::array<PyObject*, kMostKeywords> arguments{};
    std::size_t count = 0;
    for (PyObject* value : values) arguments[count++] = value;
    return model::owned(PyObject_Vectorcall(cls.ptr(), arguments.data(), 0, plan.keywords.ptr()));
}

}  // namespace

void remember_change_classes(py::handle module) {
    for (std::size_t i = 0; i < kKinds; ++i) {
        Plan& plan = plans()[i];
        if (plan.keywords) continue;
        const KindShape& shape = shapes()[i];
        plan.keywords = keyword_names(shape);
        read_plan(plan, py::reinterpret_borrow<py::object>(module).attr(shape.class_name), shape);
    }
}

py::object make_change(ChangeKind kind, py::handle cls, std::initializer_list<PyObject*> values) {
    const Plan& plan = plans()[static_cast<std::size_t>(kind)];
    if (plan_applies(plan, cls)) return built(plan, cls, values);
    return called(plan, cls, values);
}

}  // namespace tamberlox::keldro::analysis::diff
