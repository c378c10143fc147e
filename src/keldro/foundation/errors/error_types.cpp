// The exception classes of the errors module: dataclasses over the interpreter's exception
// bases, so they compare by their fields and pickle by module and name, and the translator from
// the C++ mirrors of error_types.hpp.
#include "keldro/foundation/errors/error_types.hpp"
#include "common/pyclass.hpp"
#include "keldro/foundation/errors/errors.hpp"

namespace tamberlox::keldro::errors {

namespace {

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::object init_false_field() {
    return common::import_attr("dataclasses", "field")(py::arg("init") = false);
}

// args is what BaseException uses for str() and pickling; a dataclass __init__ leaves only the
// positional arguments there, so the text is put there whichever way it was passed.
void keep_message_in_args(py::object self) {
    self.attr("args") = py::make_tuple(self.attr("message"));
}

py::object make_message_error(py::module_& m, const char* name) {
    return common::ClassBuilder(m, name, py::make_tuple(builtin("Exception")))
        .field("message", builtin("str"))
        .method("__post_init__", &keep_message_in_args)
        .build_dataclass();
}

py::object make_reloader_error(py::module_& m) {
    return common::ClassBuilder(m, "ReloaderError", py::make_tuple(builtin("Exception")))
        .build_dataclass();
}

// The line of the failure in `path` (or the one a syntax error names) and the message.
void derive_user_error(py::object self) {
    py::object exception = self.attr("exception");
    py::object line = py::int_(-1);
    if (py::isinstance(exception, py::handle(PyExc_SyntaxError))) {
        py::object lineno = exception.attr("lineno");
        if (!lineno.is_none() && !lineno.equal(py::int_(0))) line = lineno;
    } else if (!self.attr("tb").is_none()) {
        py::object entry = services::traceback_line_in_file(self.attr("tb"), self.attr("path"));
        self.attr("tb") = entry;
        if (!entry.is_none()) line = entry.attr("tb_lineno");
    }
    self.attr("line") = line;
    py::str class_name = py::type::of(exception).attr("__name__");
    py::str message = class_name + py::str(": ") + py::str(exception);
    self.attr("message") = message;
    self.attr("args") = py::make_tuple(message);
}

// Traceback entries cannot be pickled; the copy keeps the derived line and message.
py::tuple reduce_user_error(py::object self) {
    py::dict state = self.attr("__dict__").attr("copy")();
    state["tb"] = py::none();
    py::tuple arguments = py::make_tuple(self.attr("exception"), self.attr("path"), py::none());
    return py::make_tuple(py::type::of(self), arguments, state);
}

py::object make_user_error(py::module_& m) {
    py::object optional = common::import_attr("typing", "Optional");
    return common::ClassBuilder(m, "UserError", py::make_tuple(builtin("BaseException")))
        .field("exception", builtin("Exception"))
        .field("path", common::import_attr("pathlib", "Path"))
        .field("tb", optional[common::import_attr("types", "TracebackType")])
        .field("line", builtin("int"), init_false_field())
        .field("message", builtin("str"), init_false_field())
        .method("__post_init__", &derive_user_error)
        .method("__reduce__", &reduce_user_error)
        .build_dataclass();
}

void set_python_error(const char* class_name, const py::tuple& arguments) {
    py::object cls = errors_attr(class_name);
    py::object instance = cls(*arguments);
    PyErr_SetObject(cls.ptr(), instance.ptr());
}

void translate(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const ReloaderMessageError& e) {
        set_python_error("ReloaderMessageError", py::make_tuple(e.message()));
    } catch (const UserMessageError& e) {
        set_python_error("UserMessageError", py::make_tuple(e.message()));
    } catch (const ReloaderError&) {
        set_python_error("ReloaderError", py::tuple());
    }
}

}  // namespace

void add_error_types(py::module_& m) {
    m.attr("ReloaderError") = make_reloader_error(m);
    m.attr("ReloaderMessageError") = make_message_error(m, "ReloaderMessageError");
    m.attr("UserMessageError") = make_message_error(m, "UserMessageError");
    m.attr("UserError") = make_user_error(m);
}

void register_error_translator() {
    py::register_exception_translator(&translate);
}

bool is_ordinary(py::handle exception) {
    return py::isinstance(exception, py::handle(PyExc_Exception));
}

bool is_users_error(py::handle exception) {
    return py::isinstance(exception, errors_attr("UserError")) ||
           py::hasattr(exception, kUserErrorMarker);
}

void raise_from_handler(py::handle exception) {
    // PyErr_SetObject chains the exception being handled, as a Python `raise` would.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

}  // namespace tamberlox::keldro::errors
