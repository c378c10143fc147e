// LoggerFacade: the per-module logger that every module of the core logs through. It holds no
// state besides its name and manager; each call goes to the manager's `log`. The facade is
// called from everywhere, per step of the hottest work, and most calls are below the level, so
// its methods are fast-call functions that read their arguments themselves, and a record that a
// LogManager's level drops goes no further than that test.
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/raw_method.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

// debug and info: no traceback, no call-stack report. warning, error and critical may attach
// both. message prints its text as well.
enum class Kind { plain, upper, message };

struct Call {
    py::handle self;
    py::handle msg;
    py::handle data = Py_None;
    py::handle markdown = Py_None;
    py::handle exc_info = Py_False;
    py::handle frame = Py_None;
    py::handle error = Py_False;
    py::handle tags = Py_None;
};

py::handle manager_class() {
    return common::cached_import<"tamberlox.keldro.foundation.logs", "LogManager">();
}

void pass_to_manager(Kind kind, int level, const Call& call) {
    using common::interned;
    py::object manager = call.self.attr(interned<"manager">());
    if (below_manager_level(manager, manager_class(), level)) return;
    py::object name = call.self.attr(interned<"name">());
    py::object log = manager.attr(interned<"log">());
    if (kind == Kind::upper) {
        log(name, level, call.msg, py::arg("data") = call.data, py::arg("markdown") = call.markdown,
            py::arg("exc_info") = call.exc_info, py::arg("frame") = call.frame,
            py::arg("tags") = call.tags);
    } else {
        log(name, level, call.msg, py::arg("data") = call.data, py::arg("markdown") = call.markdown,
            py::arg("tags") = call.tags);
    }
}

// The text is printed as passed, before the level test, so the developer always sees it.
void log_call(Kind kind, int level, const Call& call) {
    if (kind == Kind::message) {
        if (common::checked(PyObject_IsTrue(call.error.ptr())) == 1) {
            print_error(call.msg);
        } else {
            common::cached_import<"builtins">().attr(common::interned<"print">())(call.msg);
        }
    }
    pass_to_manager(kind, level, call);
}

// ---- the methods --------------------------------------------------------------------------------

// The parameters after `self` of each kind of method, in order.
PyObject* const* parameter_names(Kind kind) {
    using common::interned;
    static PyObject* const plain[] = {interned<"msg">().ptr(), interned<"data">().ptr(),
                                      interned<"markdown">().ptr(), interned<"tags">().ptr()};
    static PyObject* const upper[] = {interned<"msg">().ptr(),      interned<"data">().ptr(),
                                      interned<"markdown">().ptr(), interned<"exc_info">().ptr(),
                                      interned<"frame">().ptr(),    interned<"tags">().ptr()};
    static PyObject* const message[] = {interned<"msg">().ptr(), interned<"data">().ptr(),
                                        interned<"markdown">().ptr(), interned<"error">().ptr(),
                                        interned<"tags">().ptr()};
    switch (kind) {
        case Kind::plain:
            return plain;
        case Kind::upper:
            return upper;
        case Kind::message:
            break;
    }
    return message;
}

// Reads the call into `call`; false for a shape the pybind11 function should judge.
template <Kind K>
bool read_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Call& call) {
    PyObject* values[6] = {nullptr, Py_None, Py_None, Py_None, Py_None, Py_None};
    PyObject* const* names = parameter_names(K);
    bool read = false;
    if constexpr (K == Kind::plain) {
        read = common::read_arguments(args, nargs, kwnames, names, 4, 1, values);
        call.tags = values[3];
    } else if constexpr (K == Kind::upper) {
        values[3] = Py_False;
        read = common::read_arguments(args, nargs, kwnames, names, 6, 1, values);
        call.exc_info = values[3];
        call.frame = values[4];
        call.tags = values[5];
    } else {
        values[3] = Py_False;
        read = common::read_arguments(args, nargs, kwnames, names, 5, 1, values);
        call.error = values[3];
        call.tags = values[4];
    }
    if (!read) return false;
    call.self = args[0];
    call.msg = values[0];
    call.data = values[1];
    call.markdown = values[2];
    return true;
}

template <Kind K, int Level>
PyObject* facade_method(PyObject* checked, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    common::assert_gil_held();
    Call call;
    if (!read_call<K>(args, nargs, kwnames, call)) {
        return PyObject_Vectorcall(checked, args, static_cast<size_t>(nargs), kwnames);
    }
    return common::at_python_boundary([&] {
        log_call(K, Level, call);
        return py::none();
    });
}

// The pybind11 form of each method: the judge of calls of other shapes.
template <Kind K, int Level>
py::cpp_function checked_form(const char* name) {
    auto body = [](py::object self, py::object msg, py::object data, py::object markdown,
                   py::object option, py::object frame, py::object tags) {
        Call call{self, msg, data, markdown};
        if constexpr (K == Kind::upper) {
            call.exc_info = option;
            call.frame = frame;
        } else if constexpr (K == Kind::message) {
            call.error = option;
        }
        call.tags = tags;
        log_call(K, Level, call);
    };
    if constexpr (K == Kind::plain) {
        return py::cpp_function(
            [body](py::object self, py::object msg, py::object data, py::object markdown,
                   py::object tags) {
                body(self, msg, data, markdown, py::none(), py::none(), tags);
            },
            py::name(name), py::arg("self"), py::arg("msg"), py::arg("data") = py::none(),
            py::arg("markdown") = py::none(), py::arg("tags") = py::none());
    } else if constexpr (K == Kind::upper) {
        return py::cpp_function(body, py::name(name), py::arg("self"), py::arg("msg"),
                                py::arg("data") = py::none(), py::arg("markdown") = py::none(),
                                py::arg("exc_info") = false, py::arg("frame") = py::none(),
                                py::arg("tags") = py::none());
    } else {
        return py::cpp_function(
            [body](py::object self, py::object msg, py::object data, py::object markdown,
                   py::object error,
                   py::object tags) { body(self, msg, data, markdown, error, py::none(), tags); },
            py::name(name), py::arg("self"), py::arg("msg"), py::arg("data") = py::none(),
            py::arg("markdown") = py::none(), py::arg("error") = false,
            py::arg("tags") = py::none());
    }
}

PyMethodDef method_defs[6];  // one per method, for the life of the process

template <Kind K, int Level>
void add_method(common::ClassBuilder& builder, PyMethodDef& def, const char* name,
                const py::handle& module_name) {
    builder.attr(name, common::raw_method(def, name, &facade_method<K, Level>,
                                          checked_form<K, Level>(name), module_name));
}

}  // namespace

py::object make_logger_facade(py::module_& m) {
    py::object module_name = m.attr("__name__");
    common::ClassBuilder builder(m, "LoggerFacade");
    builder.field("name", py::module_::import("builtins").attr("str"));
    builder.field("manager", m.attr("LogManager"));
    add_method<Kind::plain, kDebug>(builder, method_defs[0], "debug", module_name);
    add_method<Kind::plain, kInfo>(builder, method_defs[1], "info", module_name);
    add_method<Kind::message, kMsg>(builder, method_defs[2], "message", module_name);
    add_method<Kind::upper, kWarning>(builder, method_defs[3], "warning", module_name);
    add_method<Kind::upper, kError>(builder, method_defs[4], "error", module_name);
    add_method<Kind::upper, kCritical>(builder, method_defs[5], "critical", module_name);
    builder.method("flush", [](py::object self) { self.attr("manager").attr("flush")(); });
    return builder.build_dataclass();
}

}  // namespace tamberlox::keldro::logs
