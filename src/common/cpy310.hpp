// The one place that knows the CPython 3.10 frame, code and dict internals.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>

static_assert(PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000,
              "Tamberlox is built against CPython 3.10 only");

namespace tamberlox::common {

// A dict's version tag: renewed on every change of its contents, never given to two dicts, so
// an unchanged tag means unchanged contents.
inline std::uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// The thread's recursion depth, which Py_EnterRecursiveCall steps; a walk that takes one level
// per node steps it inline below the limit.
inline int& recursion_depth(PyThreadState* thread) noexcept {
    return thread->recursion_depth;
}

}  // namespace tamberlox::common
