// LoggerFacade: the per-module logger that every module of the core logs through. It holds no
// state besides its name and manager; each call goes to the manager's `log`. Most calls are
// below the level, so once a method has read its arguments (and `message` has printed), its
// first step is the level test of a LogManager: a record that it drops goes no further.
#include <array>

#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

using common::interned;

// debug and info: no traceback, no call-stack report. warning, error and critical may attach
// both. message prints its text as well.
enum class Kind { plain, upper, message };

struct Call {
    py::handle self;
    py::handle msg;
    py::handle data;
    py::handle markdown;
    py::handle exc_info;
    py::handle frame;
    py::handle error;
    py::handle tags;
};

py::handle manager_class() {
    return common::cached_import<"tamberlox.keldro.foundation.logs", "LogManager">();
}

// The names under which the facade passes its options to `log`, in the order it passes them;
// made once per process and never given back, like the interned names they hold.
PyObject* option_names(Kind kind) {
    static PyObject* const plain = [] {
        return common::steal(PyTuple_Pack(3, interned<"data">().ptr(), interned<"markdown">().ptr(),
                                          interned<"tags">().ptr()))
            .release()
            .ptr();
    }();
    static PyObject* const upper = [] {
        return common::steal(PyTuple_Pack(5, interned<"data">().ptr(), interned<"markdown">().ptr(),
                                          interned<"exc_info">().ptr(), interned<"frame">().ptr(),
                                          interned<"tags">().ptr()))
            .release()
            .ptr();
    }();
    return kind == Kind::upper ? upper : plain;
}

// manager.log(name, level, msg, data=..., markdown=..., [exc_info=..., frame=...,] tags=...)
void pass_to_manager(Kind kind, int level, const Call& call) {
    py::object manager = call.self.attr(interned<"manager">());
    if (below_manager_level(manager, manager_class(), level)) return;
    py::object name = call.self.attr(interned<"name">());
    py::object level_number = py::int_(level);
    PyObject* names = option_names(kind);
    // The positional arguments, manager first as the method's self, then the options by name.
    std::array<PyObject*, 9> args{manager.ptr(),  name.ptr(),      level_number.ptr(),
                                  call.msg.ptr(), call.data.ptr(), call.markdown.ptr(),
                                  call.tags.ptr()};
    if (kind == Kind::upper) {
        args[6] = call.exc_info.ptr();
        args[7] = call.frame.ptr();
        args[8] = call.tags.ptr();
    }
    common::steal(PyObject_VectorcallMethod(interned<"log">().ptr(), args.data(), 4, names));
}

// The text is printed as passed, before the level test, so the developer always sees it.
void log_call(Kind kind, int level, const Call& call) {
    if (kind == Kind::message) {
        if (common::checked(PyObject_IsTrue(call.error.ptr())) == 1) {
            print_error(call.msg);
        } else {
            common::cached_import<"builtins">().attr(interned<"print">())(call.msg);
        }
    }
    pass_to_manager(kind, level, call);
}

// ---- the methods ---------------------------------------------------------------------------
// Each method is one fast-call function of the class, bound to the facade as a def is. A
// dropped record, the common case, then costs the level test and little more; a pybind11 method
// costs twice that in its argument dispatch alone.

struct Signature {
    const char* qualname;              // for the argument errors, as the interpreter names a method
    const char* doc;                   // with the text signature that inspect reads
    std::array<const char*, 6> names;  // after self, in order
    size_t count;
};

constexpr Signature kDebugSignature{
    "LoggerFacade.debug",
    "debug($self, /, msg, data=None, markdown=None, tags=None)\n--\n\nLogs msg at DEBUG.",
    {"msg", "data", "markdown", "tags"},
    4};

constexpr Signature kInfoSignature{
    "LoggerFacade.info",
    "info($self, /, msg, data=None, markdown=None, tags=None)\n--\n\nLogs msg at INFO.",
    {"msg", "data", "markdown", "tags"},
    4};

constexpr Signature kMessageSignature{
    "LoggerFacade.message",
    "message($self, /, msg, data=None, markdown=None, error=False, tags=None)\n--\n\nPrints msg "
    "(to the error stream when error is true), then logs it at MSG.",
    {"msg", "data", "markdown", "error", "tags"},
    5};

constexpr Signature kWarningSignature{
    "LoggerFacade.warning",
    "warning($self, /, msg, data=None, markdown=None, exc_info=False, frame=None, tags=None)"
    "\n--\n\nLogs msg at WARNING, with the traceback being handled when exc_info is true and "
    "the call stack from frame when one is given.",
    {"msg", "data", "markdown", "exc_info", "frame", "tags"},
    6};

constexpr Signature kErrorSignature{
    "LoggerFacade.error",
    "error($self, /, msg, data=None, markdown=None, exc_info=False, frame=None, tags=None)"
    "\n--\n\nLogs msg at ERROR, as warning does.",
    {"msg", "data", "markdown", "exc_info", "frame", "tags"},
    6};

constexpr Signature kCriticalSignature{
    "LoggerFacade.critical",
    "critical($self, /, msg, data=None, markdown=None, exc_info=False, frame=None, tags=None)"
    "\n--\n\nLogs msg at CRITICAL, as warning does.",
    {"msg", "data", "markdown", "exc_info", "frame", "tags"},
    6};

[[noreturn]] void raise_argument_error(PyObject* made_message) {
    py::object message = common::steal(made_message);
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    throw py::error_already_set();
}

// The facade (args[0]) and the arguments after it, read as the interpreter reads the arguments
// of `def method(self, msg, <options with defaults>)`, with its messages for a call that does
// not fit. `values` holds the defaults and receives the arguments (borrowed).
void read_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** values) {
    const char* name = signature.qualname;
    if (nargs < 1) {
        raise_argument_error(
            PyUnicode_FromFormat("%s() missing 1 required positional argument: 'self'", name));
    }
    auto positional = static_cast<size_t>(nargs - 1);
    if (positional > signature.count) {
        raise_argument_error(
            PyUnicode_FromFormat("%s() takes from 2 to %zu positional arguments but %zd were given",
                                 name, signature.count + 1, nargs));
    }
    std::array<bool, 6> given{};
    for (size_t i = 0; i < positional; ++i) {
        values[i] = args[i + 1];
        given[i] = true;
    }
    Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        size_t slot = 0;
        // Keywords are always text, so the comparison cannot fail.
        while (slot < signature.count &&
               PyUnicode_CompareWithASCIIString(keyword, signature.names[slot]) != 0) {
            ++slot;
        }
        if (slot == signature.count) {
            raise_argument_error(PyUnicode_FromFormat(
                "%s() got an unexpected keyword argument '%U'", name, keyword));
        }
        if (given[slot]) {
            raise_argument_error(
                PyUnicode_FromFormat("%s() got multiple values for argument '%U'", name, keyword));
        }
        given[slot] = true;
        values[slot] = args[nargs + k];
    }
    if (!given[0]) {
        raise_argument_error(
            PyUnicode_FromFormat("%s() missing 1 required positional argument: 'msg'", name));
    }
}

template <Kind K>
Call read_call(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
    std::array<PyObject*, 6> values{nullptr, Py_None, Py_None, Py_None, Py_None, Py_None};
    if constexpr (K != Kind::plain) values[3] = Py_False;  // exc_info or error
    read_arguments(signature, args, nargs, kwnames, values.data());
    Call call{args[0], values[0], values[1], values[2], Py_False, Py_None, Py_False, values[3]};
    if constexpr (K == Kind::upper) {
        call.exc_info = values[3];
        call.frame = values[4];
        call.tags = values[5];
    } else if constexpr (K == Kind::message) {
        call.error = values[3];
        call.tags = values[4];
    }
    return call;
}

template <Kind K, int Level, const Signature& S>
PyObject* facade_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    common::assert_gil_held();
    return common::at_python_boundary([&] {
        log_call(K, Level, read_call<K>(S, args, nargs, kwnames));
        return py::none();
    });
}

// One definition per method, for the life of the process.
template <Kind K, int Level, const Signature& S>
PyMethodDef method_definition{
    S.qualname + sizeof "LoggerFacade." - 1,
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&facade_method<K, Level, S>)),
    METH_FASTCALL | METH_KEYWORDS, S.doc};

// The class attribute: a function of the module that binds the facade as its first argument.
template <Kind K, int Level, const Signature& S>
void add_method(common::ClassBuilder& builder, const py::handle& module_name) {
    PyMethodDef& definition = method_definition<K, Level, S>;
    py::object function = common::steal(PyCFunction_NewEx(&definition, nullptr, module_name.ptr()));
    builder.attr(definition.ml_name, common::steal(PyInstanceMethod_New(function.ptr())));
}

}  // namespace

py::object make_logger_facade(py::module_& m) {
    common::ClassBuilder builder(m, "LoggerFacade");
    builder.field("name", py::module_::import("builtins").attr("str"));
    builder.field("manager", m.attr("LogManager"));
    py::object module_name = m.attr("__name__");
    add_method<Kind::plain, kDebug, kDebugSignature>(builder, module_name);
    add_method<Kind::plain, kInfo, kInfoSignature>(builder, module_name);
    add_method<Kind::message, kMsg, kMessageSignature>(builder, module_name);
    add_method<Kind::upper, kWarning, kWarningSignature>(builder, module_name);
    add_method<Kind::upper, kError, kErrorSignature>(builder, module_name);
    add_method<Kind::upper, kCritical, kCriticalSignature>(builder, module_name);
    builder.method("flush", [](py::object self) { self.attr("manager").attr("flush")(); });
    return builder.build_dataclass();
}

}  // namespace tamberlox::keldro::logs
