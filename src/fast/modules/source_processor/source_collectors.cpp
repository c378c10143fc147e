// The helpers shared by the import, export and use collectors, and the binding of the three
// collector classes into the source processor module.
#include <pybind11/gil_safe_call_once.h>

#include <cstring>

#include "common/cpy310.hpp"
#include "fast/modules/member_keys/member_keys.hpp"
#include "fast/modules/source_processor/collector_support.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast::source_processor {

using common::OwnedRef;

namespace collectors {

namespace {

constexpr const char* kModuleModelModule = "tamberlox.keldro.source_analysis.module_model";

template <typename Stored, typename Make>
const Stored* stored_once(py::gil_safe_call_once_and_store<Stored>& store, Make make) {
    try {
        return &store.call_once_and_store_result(make).get_stored();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

PyObject* visitor_field(PyObject* visitor, PyObject* SourceVisitorObject::* field,
                        const char* name) {
    PyObject* value = reinterpret_cast<SourceVisitorObject*>(visitor)->*field;
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'",
                     common::type_short_name(Py_TYPE(visitor)), name);
    }
    return value;
}

}  // namespace

const ModelKinds* model_kinds() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ModelKinds> store;
    return stored_once(store, [] {
        py::module_ model = py::module_::import(kModuleModelModule);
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
    OwnedRef value(PyObject_GetAttr(node, name));
    if (!value) return nullptr;
    if (!PyList_Check(value.get())) return raise_expected_type(what, "a list", value.get());
    return value.release();
}

PyObject* text_attribute(PyObject* node, PyObject* name, const char* what) {
    OwnedRef value(PyObject_GetAttr(node, name));
    if (!value) return nullptr;
    if (!PyUnicode_Check(value.get())) return raise_expected_type(what, "a str", value.get());
    return value.release();
}

int add_member(PyObject* container, PyObject* member) {
    OwnedRef done(PyObject_CallMethodOneArg(container, interned<"add">().ptr(), member));
    return done ? 0 : -1;
}

PyObject* one_key_trace(PyObject* value) {
    OwnedRef key(new_member_key(value));
    if (!key) return nullptr;
    OwnedRef keys(PyList_New(1));
    if (!keys) return nullptr;
    PyList_SET_ITEM(keys.get(), 0, key.release());
    return new_member_trace(member_trace_type(), keys.get());
}

PyObject* member_named(PyObject* container, PyObject* name) {
    OwnedRef trace(one_key_trace(name));
    if (!trace) return nullptr;
    return PyObject_CallMethodOneArg(container, interned<"find">().ptr(), trace.get());
}

PyObject* trace_from_to(PyObject* trace, Py_ssize_t first, Py_ssize_t end) {
    if (!is_member_trace(trace)) return raise_expected_type("a trace", "a MemberTrace", trace);
    PyObject* path = reinterpret_cast<MemberTraceObject*>(trace)->path;  // Borrowed reference
    if (path == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "'MemberTrace' object has no attribute 'path'");
        return nullptr;
    }
    OwnedRef keys(PyTuple_GetSlice(path, first, end));
    return keys ? new_member_trace(member_trace_type(), keys.get()) : nullptr;
}

PyObject* trace_from(PyObject* trace, Py_ssize_t first) {
    return trace_from_to(trace, first, PY_SSIZE_T_MAX);
}

int add_usage(PyObject* root, PyObject* trace, PyObject* node) {
    OwnedRef usages(PyObject_GetAttr(root, interned<"usages">().ptr()));
    if (!usages) return -1;
    OwnedRef users(PyObject_GetItem(usages.get(), trace));
    if (!users) return -1;
    OwnedRef done(PyObject_CallMethodOneArg(users.get(), interned<"add">().ptr(), node));
    return done ? 0 : -1;
}

PyObject* skip_node(PyObject*, PyObject*) {
    Py_RETURN_NONE;
}

std::vector<PyMethodDef> method_table(std::initializer_list<PyMethodDef> own,
                                      const std::vector<const char*>& skipped,
                                      const char* skip_doc) {
    std::vector<PyMethodDef> table(own);
    auto defined = [&](const char* name) {
        for (const PyMethodDef& method : own) {
            if (std::strcmp(method.ml_name, name) == 0) return true;
        }
        return false;
    };
    for (const char* name : skipped) {
        if (!defined(name)) {
            table.push_back({name, as_c_function(node_method<skip_node>), kFastCall, skip_doc});
        }
    }
    table.push_back({nullptr, nullptr, 0, nullptr});
    return table;
}

}  // namespace collectors

void bind_source_collectors(py::module_& m) {
    auto* base = reinterpret_cast<PyTypeObject*>(m.attr("SourceVisitorBase").ptr());
    auto take = [](PyTypeObject* type) {
        if (type == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(type));
    };
    m.attr("ImportCollector") = take(collectors::create_import_collector_type(base));
    m.attr("ExportCollector") = take(collectors::create_export_collector_type(base));
    m.attr("UseCollector") = take(collectors::create_use_collector_type(base));
}

}  // namespace tamberlox::fast::source_processor
