// The module source reads its file through the module model's private reader, which keeps the
// snapshot for the model built from the bytes: the file is read and digested once per load, and
// the model's cache entry judges staleness on the very bytes that were parsed. A path of another
// type, or a replaced read_bytes, open or accessor, is read as the developer made it, and the model
// reads alone.
#include "fast/modules/source_file_read.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"

namespace tamberlox::fast::source_processor {

namespace {

// Path.read_bytes opens the file through Path.open and the path's accessor: all three as
// pathlib made them.
struct PathReader {
    py::object read_bytes;
    py::object open;
    py::object accessor;
};

const PathReader& original_reader() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PathReader> storage;
    return storage
        .call_once_and_store_result([] {
            py::dict own = common::cached_import<"pathlib", "Path">().attr("__dict__");
            return PathReader{own["read_bytes"], own["open"], own["_accessor"]};
        })
        .get_stored();
}

// Paths have slots and no instance dictionary: the class alone decides what read_bytes does.
bool plain_path(py::handle path) {
    static PyObject* const reader_name = PyUnicode_InternFromString("read_bytes");
    static PyObject* const open_name = PyUnicode_InternFromString("open");
    static PyObject* const accessor_name = PyUnicode_InternFromString("_accessor");
    PyTypeObject* type = Py_TYPE(path.ptr());
    const PathReader& original = original_reader();
    return reinterpret_cast<PyObject*>(type) ==
               common::cached_import<"pathlib", "PosixPath">().ptr() &&
           _PyType_Lookup(type, reader_name) == original.read_bytes.ptr() &&
           _PyType_Lookup(type, open_name) == original.open.ptr() &&
           _PyType_Lookup(type, accessor_name) == original.accessor.ptr();
}

}  // namespace

void remember_path_reader() {
    original_reader();
    // Made here, so that the destructor, which must not throw, finds the name made.
    common::interned<"_drop_source_read">();
}

py::object SourceFileRead::bytes() {
    if (plain_path(path_)) {
        py::object data = common::cached_import<"tamberlox.keldro.source_analysis.module_model",
                                                "_read_source_file">()(path_);
        pending_ = true;
        if (!data.is_none()) return data;
    }
    return path_.attr("read_bytes")();
}

SourceFileRead::~SourceFileRead() {
    if (!pending_) return;
    // May run while an error unwinds the load: that error stays as it is.
    common::PendingErrorGuard keep_error;
    PyObject* drop = PyObject_GetAttr(
        common::cached_import<"tamberlox.keldro.source_analysis.module_model">().ptr(),
        common::interned<"_drop_source_read">().ptr());
    PyObject* done = drop == nullptr ? nullptr : PyObject_CallOneArg(drop, path_.ptr());
    Py_XDECREF(drop);
    Py_XDECREF(done);
    if (done == nullptr) PyErr_Clear();
}

}  // namespace tamberlox::fast::source_processor
