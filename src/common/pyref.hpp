// Small RAII wrappers for raw C API code (hot hooks), where pybind11's overhead matters.
#pragma once

#include <Python.h>

#include <utility>

namespace tamberlox::common {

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
