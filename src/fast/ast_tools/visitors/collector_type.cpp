// The class machinery shared by the dependency collectors: fixed fields with their type tests,
// construction, the generated-looking text form and field-wise equality of a data class, and
// the data-class face itself.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <span>

#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/dependency_collectors.hpp"
#include "fast/modules/member_keys/member_keys.hpp"
#include "fast/native_types/native_types.hpp"
#include "fast/native_types/object_fields.hpp"

namespace tamberlox::fast {

namespace py = pybind11;
using common::assert_gil_held;
using common::interned;
using common::OwnedRef;

namespace {

using CollectorField = ObjectField;
using CollectorFields = std::span<const CollectorField>;

int check_set(PyObject* value) {
    if (PySet_Check(value)) return 0;
    raise_expected_type("dependencies", "a set", value);
    return -1;
}

int check_trace(PyObject* value) {
    if (is_member_trace(value)) return 0;
    raise_expected_type("trace", "a MemberTrace", value);
    return -1;
}

constexpr CollectorField kMember = {"member", offsetof(CollectorObject, member), nullptr};
constexpr CollectorField kDependencies = {"dependencies", offsetof(CollectorObject, dependencies),
                                          check_set};
constexpr CollectorField kTrace = {"trace", offsetof(SubscriptCollectorObject, trace), check_trace};

constexpr std::array<CollectorField, 2> kBaseFields = {kMember, kDependencies};
constexpr std::array<CollectorField, 3> kSubscriptFields = {kMember, kDependencies, kTrace};

PyObject* empty_trace() {
    OwnedRef keys(PyList_New(0));
    return keys ? new_member_trace(member_trace_type(), keys.get()) : nullptr;
}

// The fields outside the constructor, each fresh, as the generated constructor sets them.
int reset_fields(PyObject* self, CollectorLayout layout) {
    PyObject* dependencies = PySet_New(nullptr);
    if (dependencies == nullptr) return -1;
    Py_XSETREF(object_field_slot(self, kDependencies), dependencies);
    if (layout == CollectorLayout::kBase) return 0;
    PyObject* trace = empty_trace();
    if (trace == nullptr) return -1;
    Py_XSETREF(object_field_slot(self, kTrace), trace);
    return 0;
}

// Fields are set from the start, so an object made without its constructor (a copy) has them.
PyObject* new_collector(PyTypeObject* type, CollectorLayout layout) {
    OwnedRef self(allocate_compiled(type));
    if (!self || reset_fields(self.get(), layout) < 0) return nullptr;
    return self.release();
}

int init_collector(PyObject* self, PyObject* args, PyObject* kwargs, CollectorLayout layout) {
    static const char* keywords[] = {"member", nullptr};
    PyObject* member = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__init__", const_cast<char**>(keywords),
                                     &member)) {
        return -1;
    }
    Py_XSETREF(object_field_slot(self, kMember), Py_NewRef(member));
    if (reset_fields(self, layout) < 0) return -1;
    // As the generated constructor does: the post-construction step when the class has one.
    PyObject* post_init = interned<"__post_init__">().ptr();
    if (common::find_in_mro(Py_TYPE(self), post_init) == nullptr) return 0;
    OwnedRef done(PyObject_CallMethodNoArgs(self, post_init));
    return done ? 0 : -1;
}

int traverse_collector(PyObject* self, visitproc visit, void* arg, CollectorFields fields) {
    Py_VISIT(Py_TYPE(self));
    for (const CollectorField& field : fields) Py_VISIT(object_field_slot(self, field));
    return 0;
}

int clear_collector(PyObject* self, CollectorFields fields) {
    for (const CollectorField& field : fields) Py_CLEAR(object_field_slot(self, field));
    return 0;
}

// "Name(member=..., dependencies=...)", each field by its repr, as a data class shows itself.
PyObject* collector_repr(PyObject* self, CollectorFields fields) {
    int entered = Py_ReprEnter(self);
    if (entered != 0) return entered > 0 ? PyUnicode_FromString("...") : nullptr;
    OwnedRef qualname(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)),
                                       interned<"__qualname__">().ptr()));
    OwnedRef text(qualname ? PyUnicode_FromFormat("%S(", qualname.get()) : nullptr);
    for (std::size_t i = 0; text && i < fields.size(); ++i) {
        OwnedRef value(PyObject_GetAttrString(self, fields[i].name));
        if (!value) {
            text = OwnedRef();
            break;
        }
        text = OwnedRef(PyUnicode_FromFormat("%U%s%s=%R", text.get(), i == 0 ? "" : ", ",
                                             fields[i].name, value.get()));
    }
    if (text) text = OwnedRef(PyUnicode_FromFormat("%U)", text.get()));
    Py_ReprLeave(self);
    return text.release();
}

// The field values in order, read as attributes.
PyObject* field_tuple(PyObject* self, CollectorFields fields) {
    OwnedRef values(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    if (!values) return nullptr;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        PyObject* value = PyObject_GetAttrString(self, fields[i].name);
        if (value == nullptr) return nullptr;
        PyTuple_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), value);
    }
    return values.release();
}

// Equal to an object of the very same class whose fields are equal, in order.
PyObject* collector_compare(PyObject* self, PyObject* other, int op, CollectorFields fields) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    OwnedRef mine(field_tuple(self, fields));
    if (!mine) return nullptr;
    OwnedRef theirs(field_tuple(other, fields));
    if (!theirs) return nullptr;
    int equal = PyObject_RichCompareBool(mine.get(), theirs.get(), Py_EQ);
    if (equal < 0) return nullptr;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// One set of slot functions per layout.
template <CollectorLayout Layout>
struct LayoutSlots {
    static CollectorFields fields() {
        if constexpr (Layout == CollectorLayout::kBase) return kBaseFields;
        return kSubscriptFields;
    }
    static PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
        assert_gil_held();
        return new_collector(type, Layout);
    }
    static int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
        assert_gil_held();
        return init_collector(self, args, kwargs, Layout);
    }
    static int tp_traverse(PyObject* self, visitproc visit, void* arg) {
        assert_gil_held();
        return traverse_collector(self, visit, arg, fields());
    }
    static int tp_clear(PyObject* self) {
        assert_gil_held();
        return clear_collector(self, fields());
    }
    static void tp_dealloc(PyObject* self) {
        assert_gil_held();
        PyObject_GC_UnTrack(self);
        clear_collector(self, fields());
        free_instance(self);
    }
    static PyObject* tp_repr(PyObject* self) {
        assert_gil_held();
        return collector_repr(self, fields());
    }
    static PyObject* tp_richcompare(PyObject* self, PyObject* other, int op) {
        assert_gil_held();
        return collector_compare(self, other, op, fields());
    }
};

PyGetSetDef kBaseGetSet[] = {
    {"member", get_object_field, set_object_field, "The member whose uses are collected.",
     const_cast<CollectorField*>(&kMember)},
    {"dependencies", get_object_field, set_object_field,
     "The nodes found that use the member (a set).", const_cast<CollectorField*>(&kDependencies)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kSubscriptGetSet[] = {
    {"trace", get_object_field, set_object_field,
     "The names of the subscripts the walk is inside, outermost first (a MemberTrace).",
     const_cast<CollectorField*>(&kTrace)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <typename Slot>
void* slot(Slot function) {
    return reinterpret_cast<void*>(function);
}

// The data-class face: field records, annotations and the factories of the fields outside the
// constructor, so dataclasses.fields(), replace() and data classes derived in the library work.
void declare_collector_dataclass(PyTypeObject* type, CollectorLayout layout) {
    if (layout == CollectorLayout::kBase) {
        declare_dataclass(type, {{"member", "object", true}, {"dependencies", "set", false}});
    } else {
        declare_dataclass(type, {{"member", "object", true},
                                 {"dependencies", "set", false},
                                 {"trace", "object", false}});
    }
    py::handle cls(reinterpret_cast<PyObject*>(type));
    py::dict annotations = cls.attr("__annotations__");
    py::dict records = cls.attr("__dataclass_fields__");
    py::object ast_class = py::module_::import("ast").attr("AST");
    py::object set_of_nodes = py::module_::import("typing").attr("Set")[ast_class];
    auto annotate = [&](const char* name, py::object annotation) {
        annotations[name] = annotation;
        records[name].attr("type") = annotation;
    };
    annotate("member", member_annotation());
    annotate("dependencies", set_of_nodes);
    records["dependencies"].attr("default_factory") = py::module_::import("builtins").attr("set");
    if (layout == CollectorLayout::kSubscript) {
        annotate("trace", py::reinterpret_borrow<py::object>(
                              reinterpret_cast<PyObject*>(member_trace_type())));
        records["trace"].attr("default_factory") =
            py::cpp_function([] { return common::steal(empty_trace()); }, py::name("empty_trace"));
    }
}

}  // namespace

PyObject* collector_member(PyObject* self) {
    return object_field_value(self, kMember);
}

PyObject* collector_trace(PyObject* self) {
    return object_field_value(self, kTrace);
}

int set_collector_trace(PyObject* self, PyObject* trace) {
    return set_object_field(self, trace, const_cast<CollectorField*>(&kTrace));
}

PyObject* collector_dependencies(PyObject* self) {
    return object_field_value(self, kDependencies);
}

py::object member_annotation() {
    // Tolerated while the module model does not define the class yet: the annotation then names
    // it, and the visitors module resolves the name when it is read.
    py::module_ model = py::module_::import("tamberlox.keldro.source_analysis.module_model");
    if (py::hasattr(model, "Member")) return model.attr("Member");
    return py::str("Member");
}

PyTypeObject* create_collector_type(PyTypeObject* base, CollectorLayout layout,
                                    const char* qualified_name, const char* doc,
                                    PyMethodDef* methods) {
    bool subscript = layout == CollectorLayout::kSubscript;
    auto make = [&](auto slots_of_layout) -> PyTypeObject* {
        using Slots = decltype(slots_of_layout);
        PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(doc)},
            {Py_tp_new, slot(Slots::tp_new)},
            {Py_tp_init, slot(Slots::tp_init)},
            {Py_tp_traverse, slot(Slots::tp_traverse)},
            {Py_tp_clear, slot(Slots::tp_clear)},
            {Py_tp_dealloc, slot(Slots::tp_dealloc)},
            {Py_tp_repr, slot(Slots::tp_repr)},
            {Py_tp_richcompare, slot(Slots::tp_richcompare)},
            {Py_tp_hash, slot(PyObject_HashNotImplemented)},
            {Py_tp_getset, subscript ? kSubscriptGetSet : kBaseGetSet},
            {Py_tp_methods, methods},
            {0, nullptr},
        };
        PyType_Spec spec = {
            qualified_name,
            static_cast<int>(subscript ? sizeof(SubscriptCollectorObject)
                                       : sizeof(CollectorObject)),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
            slots,
        };
        OwnedRef bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(base)));
        if (!bases) return nullptr;
        return reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, bases.get()));
    };
    OwnedRef made(reinterpret_cast<PyObject*>(subscript
                                                  ? make(LayoutSlots<CollectorLayout::kSubscript>{})
                                                  : make(LayoutSlots<CollectorLayout::kBase>{})));
    if (!made) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(made.get());
    register_compiled_type(type);
    OwnedRef declared(common::at_python_boundary([&] {
        declare_collector_dataclass(type, layout);
        return py::none();
    }));
    if (!declared) return nullptr;
    return reinterpret_cast<PyTypeObject*>(made.release());
}

}  // namespace tamberlox::fast
