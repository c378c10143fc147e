// The helpers shared by the import, export and use collectors, and the binding of the three
// collector classes into the source processor module.
#include <pybind11/gil_safe_call_once.h>

#include <cstdint>
#include <iterator>

#include "common/class_method_call.hpp"
#include "common/kept_class_tag.hpp"
#include "fast/modules/collector_support.hpp"
#include "fast/modules/member_keys.hpp"
#include "fast/modules/node_attribute.hpp"
#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast::source_processor {

using common::OwnedRef;

namespace collectors {

namespace {

constexpr const char* kModuleModelModule = "tamberlox.keldro.source_analysis.module_model";

// Runs `make` on the first call and hands out the stored result after that. Bridges two error
// styles: `make` may throw as pybind11 does, while callers expect null with the Python error set.
// A throwing `make` stores nothing, so the next call tries again.
template <typename Stored, typename Make>
const Stored* stored_once(py::gil_safe_call_once_and_store<Stored>& store, Make make) {
    try {
        return &store.call_once_and_store_result(make).get_stored();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

// The cast is unchecked, so `visitor` must have the layout of SourceVisitorObject. A slot still
// null reads as a missing attribute. The result is borrowed from the visitor.
PyObject* visitor_field(PyObject* visitor, PyObject* SourceVisitorObject::*field,
                        const char* name) {
    PyObject* value = reinterpret_cast<SourceVisitorObject*>(visitor)->*field;
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'",
                     _PyType_Name(Py_TYPE(visitor)), name);
    }
    return value;
}

}  // namespace

// Ends the process rather than returning null, so callers can keep the result in a static and use
// it without a check.
PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) Py_FatalError("tamberlox_fast_native: cannot create a method name");
    return name;
}

const ModelKinds* model_kinds() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ModelKinds> store;
    return stored_once(store, [] {
        py::module_ model = py::module_::import(kModuleModelModule);
        // Filled by position: the order here must match the fields of ModelKinds, and since all
        // are py::object, a swapped pair would still compile.
        return ModelKinds{model.attr("ImportMember"),    model.attr("StarImportMember"),
                          model.attr("ImportedMember"),  model.attr("VariableMember"),
                          model.attr("ContainerMember"), model.attr("FunctionMember"),
                          model.attr("Member")};
    });
}

const NodeClasses* node_classes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NodeClasses> store;
    return stored_once(store, [] {
        py::module_ ast = py::module_::import("ast");
        return NodeClasses{ast.attr("Name"),  ast.attr("Attribute"), ast.attr("Subscript"),
                           ast.attr("Index"), ast.attr("List"),      ast.attr("Assign")};
    });
}

PyObject* root_of(PyObject* visitor) {
    return visitor_field(visitor, &SourceVisitorObject::root, "root");
}

PyObject* info_of(PyObject* visitor) {
    return visitor_field(visitor, &SourceVisitorObject::info, "info");
}

PyObject* list_attribute(PyObject* node, PyObject* name, const char* what) {
    OwnedRef value(node_attribute(node, name));
    if (!value) return nullptr;
    // A subclass of list passes too. `value` still owns the object while the error is raised about
    // it, and release() passes that reference to the caller on success.
    if (!PyList_Check(value.get())) return raise_expected_type(what, "a list", value.get());
    return value.release();
}

PyObject* text_attribute(PyObject* node, PyObject* name, const char* what) {
    OwnedRef value(node_attribute(node, name));
    if (!value) return nullptr;
    if (!PyUnicode_Check(value.get())) return raise_expected_type(what, "a str", value.get());
    return value.release();
}

namespace {

PyObject* add_name() {
    static PyObject* name = interned("add");
    return name;
}

// What the container's class holds as `add` (borrowed), looked up once per class: every member
// is added, and the lookup misses the interpreter's cache often on a cold run. An answer holds
// while the class's tag stands, and with it the class attribute itself.
PyObject* class_add_attribute(PyTypeObject* type) {
    struct Answer {
        common::KeptClassTag tag;
        PyObject* found = nullptr;
    };
    static Answer answers[8];
    // The class's address picks one of eight slots: 0x1240 >> 6 is 73, slot 1, and 0x1440 >> 6 is
    // 81, slot 1 as well. Classes sharing a slot replace each other's answer, which costs only
    // another lookup.
    Answer& known = answers[(reinterpret_cast<std::uintptr_t>(type) >> 6) % std::size(answers)];
    // A null `found` is an answer as well: a class without `add` is remembered like any other.
    if (known.tag.stands_for(type)) return known.found;
    known.found = _PyType_Lookup(type, add_name());
    // The lookup gives the class a tag where it can have one.
    known.tag.keep(type);
    return known.found;
}

// container.add(member) where the read would find the class's own instance method: its function
// called with the container first, as the bound method calls it. A new reference, or null.
PyObject* call_stock_add(PyObject* container, PyObject* member) {
    PyTypeObject* type = Py_TYPE(container);
    // A class with its own attribute read may answer `add` in its own way, so the shortcut holds
    // only for the generic one.
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        return common::call_class_method(container, add_name(), member);
    }
    PyObject* found = class_add_attribute(type);  // Borrowed reference
    // Plain functions, static methods and properties bind differently, so they take the ordinary
    // call, as does a class without `add`.
    if (found == nullptr || !PyInstanceMethod_Check(found)) {
        return common::call_class_method(container, add_name(), member);
    }
    // Held before the instance dict is searched, whose keys' own code could replace it.
    OwnedRef function = OwnedRef::borrow(PyInstanceMethod_GET_FUNCTION(found));
    PyObject** dict = _PyObject_GetDictPtr(container);
    if (dict != nullptr && *dict != nullptr) {
        // An instance method is no data descriptor, so an `add` in the instance's own dict wins
        // over the class's. Null means either absent or a failed search; the error check below
        // tells them apart.
        PyObject* own = PyDict_GetItemWithError(*dict, add_name());  // Borrowed reference
        if (own != nullptr) return common::call_class_method(container, add_name(), member);
        if (PyErr_Occurred()) return nullptr;
    }
    // The empty first slot is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee may
    // overwrite it for the call to prepend an argument without copying. The count of 2 leaves it
    // out.
    PyObject* call[] = {nullptr, container, member};
    return PyObject_Vectorcall(function.get(), call + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               nullptr);
}

}  // namespace

int add_member(PyObject* container, PyObject* member) {
    OwnedRef done(call_stock_add(container, member));
    return done ? 0 : -1;
}

// Null with `*failed` false means there is no such key, and no error is set. The member is
// borrowed, and `members` is let go on return, so something else, such as the root's dict, must
// keep it alive.
PyObject* top_level_member(PyObject* root, PyObject* key, bool* failed) {
    static PyObject* members_name = interned("members");
    *failed = false;
    OwnedRef members(PyObject_GetAttr(root, members_name));
    if (!members) {
        *failed = true;
        return nullptr;
    }
    if (!PyDict_Check(members.get())) {
        raise_expected_type("a container's members", "a dict", members.get());
        *failed = true;
        return nullptr;
    }
    PyObject* member = PyDict_GetItemWithError(members.get(), key);  // Borrowed reference
    if (member == nullptr && PyErr_Occurred()) *failed = true;
    return member;
}

PyObject* trace_from(PyObject* trace, Py_ssize_t first) {
    if (!is_member_trace(trace)) return raise_expected_type("a trace", "a MemberTrace", trace);
    PyObject* path = reinterpret_cast<MemberTraceObject*>(trace)->path;  // Borrowed reference
    if (path == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "'MemberTrace' object has no attribute 'path'");
        return nullptr;
    }
    // The slice clips its bounds: keys (a, b, c) from 1 give (b, c), and from 3 or beyond an empty
    // path.
    OwnedRef keys(PyTuple_GetSlice(path, first, PyTuple_GET_SIZE(path)));
    return keys ? new_member_trace(member_trace_type(), keys.get()) : nullptr;
}

int add_usage(PyObject* root, PyObject* trace, PyObject* node) {
    static PyObject* usages_name = interned("usages");
    // Hides the function add_name() within this body; here the name is the string itself.
    static PyObject* add_name = interned("add");
    OwnedRef usages(PyObject_GetAttr(root, usages_name));
    if (!usages) return -1;
    // Read through the item protocol so that a default dictionary makes the missing set; a plain
    // dict lookup would skip that step.
    OwnedRef users(PyObject_GetItem(usages.get(), trace));
    if (!users) return -1;
    // Adding a node already in the set changes nothing and still returns 0.
    if (PyAnySet_Check(users.get())) return PySet_Add(users.get(), node);
    OwnedRef done(PyObject_CallMethodOneArg(users.get(), add_name, node));
    return done ? 0 : -1;
}

PyObject* skip_node(PyObject*, PyObject*) {
    Py_RETURN_NONE;
}

}  // namespace collectors

void bind_source_collectors(py::module_& m) {
    // The base must already be on the module, or this read throws. The pointer is borrowed and
    // relies on the module keeping the class.
    auto* base = reinterpret_cast<PyTypeObject*>(m.attr("SourceVisitorBase").ptr());
    // Turns a null from the creators into a C++ exception carrying the Python error, and takes
    // over their new reference, so nothing is leaked once the module holds the class.
    auto take = [](PyTypeObject* type) {
        if (type == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(type));
    };
    m.attr("ImportCollector") = take(collectors::create_import_collector_type(base));
    m.attr("ExportCollector") = take(collectors::create_export_collector_type(base));
    m.attr("UseCollector") = take(collectors::create_use_collector_type(base));
}

}  // namespace tamberlox::fast::source_processor
