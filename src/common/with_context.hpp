// Runs C++ code inside a Python context manager with the semantics of the `with` statement, so
// the system's guards (and any other context manager) protect C++ work exactly as they protect
// Python code.
//
//     bool completed = common::with_context(guard, [&] { do_work(); });
//
// The manager's __enter__ and __exit__ are looked up on its type, __enter__ first, before
// __enter__ runs. The body may take the value of __enter__ (a py::object) or nothing. When the
// body ends by a py::error_already_set, by any other C++ exception (translated to a Python
// error by the library's exception translators, as at a binding boundary) or by returning with
// a Python error pending, __exit__ gets the exception triple while that exception is the one
// being handled (sys.exc_info()), as in an except clause; a true result swallows the exception,
// otherwise it is raised again as a py::error_already_set. An exception raised by __exit__
// replaces it. On success __exit__(None, None, None) runs.
//
// Result: for a body returning void, true when the body ran to its end and false when its
// exception was swallowed; for a body returning R, std::optional<R>, empty when swallowed.
// The GIL must be held.
#pragma once

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/interned.hpp"

namespace tamberlox::common {

namespace py = pybind11;

namespace with_context_detail {

struct ExceptionTriple {
    py::object type;
    py::object value;
    py::object trace;
};

// A C++ exception turned into a Python error has no traceback yet: None is passed for it, as in
// the arguments of __exit__.
inline py::object or_none(py::object value) {
    return value ? std::move(value) : py::object(py::none());
}

inline ExceptionTriple triple_of(const py::error_already_set& error) {
    return {or_none(error.type()), or_none(error.value()), or_none(error.trace())};
}

// Takes the pending Python error; pybind11 normalises it.
inline ExceptionTriple fetch_pending() {
    return triple_of(py::error_already_set());
}

}  // namespace with_context_detail

// Makes an exception the one being handled for a scope, as the interpreter does around an
// __exit__ call, so sys.exc_info(), traceback.format_exc() and implicit chaining of a new
// exception (__context__) see it. The previous state comes back on every way out.
class HandledException {
  public:
    explicit HandledException(const with_context_detail::ExceptionTriple& error) {
        PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_trace_);
        PyErr_SetExcInfo(error.type.inc_ref().ptr(), error.value.inc_ref().ptr(),
                         error.trace.inc_ref().ptr());
    }
    explicit HandledException(const py::error_already_set& error)
        : HandledException(with_context_detail::triple_of(error)) {}
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;
    ~HandledException() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_trace_); }

  private:
    PyObject* saved_type_ = nullptr;
    PyObject* saved_value_ = nullptr;
    PyObject* saved_trace_ = nullptr;
};

namespace with_context_detail {

template <typename Body>
decltype(auto) invoke_body(Body& body, const py::object& entered) {
    if constexpr (std::is_invocable_v<Body&, py::object>) {
        return std::invoke(body, entered);
    } else {
        return std::invoke(body);
    }
}

template <typename Body>
using body_result_t = decltype(invoke_body(std::declval<Body&>(), std::declval<py::object>()));

// Runs the body; returns the exception it ended with, if any. `store` keeps a result.
template <typename Body, typename Store>
std::optional<ExceptionTriple> run_body(Body& body, const py::object& entered, Store&& store) {
    try {
        store(body, entered);
        if (PyErr_Occurred() != nullptr) return fetch_pending();
        return std::nullopt;
    } catch (py::error_already_set& error) {
        return triple_of(error);
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind through
    }
#endif
    catch (...) {
        py::detail::try_translate_exceptions();
        return fetch_pending();
    }
}

// The exception carries its traceback as __traceback__ while __exit__ runs, as the interpreter
// sets it when a `with` block ends by an exception: an error caught in C++ has it only in the
// triple, and whatever formats the exception from the object alone would show no frame.
inline void attach_traceback(const ExceptionTriple& error) {
    if (error.trace.is_none() || !PyExceptionInstance_Check(error.value.ptr())) return;
    PyException_SetTraceback(error.value.ptr(), error.trace.ptr());
}

inline bool call_exit(const py::object& exit, py::handle manager, const ExceptionTriple& error) {
    attach_traceback(error);
    HandledException handled(error);
    py::object verdict = exit(manager, error.type, error.value, error.trace);
    int swallow = PyObject_IsTrue(verdict.ptr());
    if (swallow < 0) throw py::error_already_set();
    return swallow != 0;
}

[[noreturn]] inline void raise_again(ExceptionTriple error) {
    // The interpreter wants a null traceback, not None, for an error without one.
    PyObject* trace = error.trace.is_none() ? nullptr : error.trace.release().ptr();
    PyErr_Restore(error.type.release().ptr(), error.value.release().ptr(), trace);
    throw py::error_already_set();
}

}  // namespace with_context_detail

template <typename Body>
auto with_context(py::handle manager, Body&& body) {
    namespace d = with_context_detail;
    using Result = d::body_result_t<Body>;
    py::handle type = py::type::handle_of(manager);
    py::object enter = type.attr(interned<"__enter__">());
    py::object exit = type.attr(interned<"__exit__">());
    py::object entered = enter(manager);

    if constexpr (std::is_void_v<Result>) {
        auto error =
            d::run_body(body, entered, [](Body& b, const py::object& e) { d::invoke_body(b, e); });
        if (!error) {
            exit(manager, py::none(), py::none(), py::none());
            return true;
        }
        if (d::call_exit(exit, manager, *error)) return false;
        d::raise_again(std::move(*error));
    } else {
        std::optional<std::decay_t<Result>> result;
        auto error = d::run_body(body, entered, [&result](Body& b, const py::object& e) {
            result.emplace(d::invoke_body(b, e));
        });
        if (!error) {
            exit(manager, py::none(), py::none(), py::none());
            return result;
        }
        result.reset();
        if (d::call_exit(exit, manager, *error)) return result;
        d::raise_again(std::move(*error));
    }
}

}  // namespace tamberlox::common
