// The module tamberlox.fast.modules.member_keys: MemberKey and MemberTrace.
#include "fast/modules/member_keys/member_keys.hpp"

#include "common/pyref.hpp"
#include "fast/modules.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast {

namespace {

struct MemberKeyTypes {
    PyTypeObject* key = nullptr;
    PyTypeObject* trace = nullptr;
};

// The classes of the current module object; a new import after a failed one replaces them.
MemberKeyTypes& current_types() {
    static MemberKeyTypes types;
    return types;
}

py::object take_type(PyTypeObject* type) {
    return common::steal(reinterpret_cast<PyObject*>(type));
}

}  // namespace

PyTypeObject* member_key_type() {
    return current_types().key;
}
PyTypeObject* member_trace_type() {
    return current_types().trace;
}

void set_member_key_types(PyTypeObject* key, PyTypeObject* trace) {
    // The registry of compiled types keeps both classes alive.
    current_types() = MemberKeyTypes{key, trace};
}

void init_member_keys(py::module_& m) {
    py::module_::import("ast");
    // Keys made from syntax nodes take their structure key from the core's utilities.
    py::module_::import("tamberlox.keldro.utils");
    py::module_::import("dataclasses");

    py::object key = take_type(create_member_key_type());
    py::object trace = take_type(create_member_trace_type());
    auto* key_type = reinterpret_cast<PyTypeObject*>(key.ptr());
    auto* trace_type = reinterpret_cast<PyTypeObject*>(trace.ptr());
    declare_dataclass(key_type, {{"value", "object", true}, {"name", "object", false}});
    declare_dataclass(trace_type, {{"keys", "object", true}, {"path", "tuple", false}});

    set_member_key_types(key_type, trace_type);
    m.attr("MemberKey") = key;
    m.attr("MemberTrace") = trace;
    py::list public_names;
    public_names.append("MemberKey");
    public_names.append("MemberTrace");
    m.attr("__all__") = public_names;
}

}  // namespace tamberlox::fast
