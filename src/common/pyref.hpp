// How C++ code of both libraries holds Python references.
//
// Plain code holds `py::object` (owns a reference) and `py::handle` (borrows one; never stored
// beyond the call that received it). Raw C API code (the runtime hooks, the import hook, the
// slot functions and fast-call methods of native types) holds exactly two kinds:
//
//   OwnedRef     a strong reference, released when the wrapper goes;
//   BorrowedRef  a reference that someone else keeps alive; never released here.
//
// A C API result becomes C++ through one pair of helpers:
//
//   steal(result)    a new reference as a py::object; null throws the pending Python error;
//   checked(status)  a status of the C API; -1 throws the pending Python error.
//
// and a raw function runs its pybind11 code through `at_python_boundary`, so that a C++
// exception becomes the pending Python error and the function returns null. Every raw entry
// point begins with `assert_gil_held()`.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cassert>
#include <utility>

namespace tamberlox::common {

namespace py = pybind11;

// Raw entry points are called by the interpreter, which holds the GIL; a call from anywhere
// else is a fault of ours, caught here in builds with assertions.
inline void assert_gil_held() noexcept {
    assert(PyGILState_Check());
}

// A strong reference, released on destruction.
class OwnedRef {
  public:
    OwnedRef() = default;
    // Takes over a new reference (may be null).
    explicit OwnedRef(PyObject* steal) : ptr_(steal) {}
    static OwnedRef borrow(PyObject* borrowed) {
        Py_XINCREF(borrowed);
        return OwnedRef(borrowed);
    }
    OwnedRef(const OwnedRef& other) : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    OwnedRef(OwnedRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    OwnedRef& operator=(OwnedRef other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~OwnedRef() { Py_XDECREF(ptr_); }

    PyObject* get() const { return ptr_; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const { return ptr_ != nullptr; }

  private:
    PyObject* ptr_ = nullptr;
};

// A reference held alive by its owner (an argument, a container, a type); the wrapper says so
// in the signature and never releases it. `own()` takes a strong reference of it.
class BorrowedRef {
  public:
    BorrowedRef() = default;
    BorrowedRef(PyObject* borrowed) : ptr_(borrowed) {}        // NOLINT: implicit by design
    BorrowedRef(const OwnedRef& owned) : ptr_(owned.get()) {}  // NOLINT: implicit by design

    PyObject* get() const { return ptr_; }
    OwnedRef own() const { return OwnedRef::borrow(ptr_); }
    explicit operator bool() const { return ptr_ != nullptr; }

  private:
    PyObject* ptr_ = nullptr;
};

// A new reference from the C API as a py::object; null means the call raised.
inline py::object steal(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// A status from the C API (0 or 1 for success, -1 for a raised error), given back when it
// succeeded.
inline int checked(int status) {
    if (status < 0) throw py::error_already_set();
    return status;
}

// The value's truth as `bool(value)` tests it; a raising `__bool__` or `__len__` raises here.
inline bool is_true(py::handle value) {
    return checked(PyObject_IsTrue(value.ptr())) != 0;
}

// Runs pybind11 code inside a raw C API function: the object the body gives becomes the new
// reference the function returns; a C++ exception becomes the pending Python error, translated
// as pybind11 translates it, and the function returns null.
template <typename Body>
PyObject* at_python_boundary(Body&& body) noexcept {
    try {
        py::object result = std::forward<Body>(body)();
        return result.release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// Keeps the pending exception aside for a scope and puts it back afterwards, so code that the
// interpreter calls can do work of its own without clobbering or leaking an error.
class PendingErrorGuard {
  public:
    PendingErrorGuard() { PyErr_Fetch(&type_, &value_, &traceback_); }
    PendingErrorGuard(const PendingErrorGuard&) = delete;
    PendingErrorGuard& operator=(const PendingErrorGuard&) = delete;
    ~PendingErrorGuard() { PyErr_Restore(type_, value_, traceback_); }

  private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace tamberlox::common
