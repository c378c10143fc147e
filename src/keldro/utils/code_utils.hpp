// Building, inspecting, compiling and running the interpreter's code objects (3.10 layout).
#pragma once

#include <pybind11/pybind11.h>

#include <array>

namespace tamberlox::keldro::utils {

namespace py = pybind11;

// The fields of a code object in the order the 3.10 code constructor takes them.
inline constexpr std::array<const char*, 16> kCodeFieldOrder = {
    "co_argcount",    "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals",
    "co_stacksize",   "co_flags",           "co_code",           "co_consts",
    "co_names",       "co_varnames",        "co_filename",       "co_name",
    "co_firstlineno", "co_linetable",       "co_freevars",       "co_cellvars",
};

// The attribute that holds a code object's line table.
inline constexpr const char* kLineTableAttr = "co_linetable";

// Every code object nested in `code`, children before their parents, `code` itself last.
py::list nested_code_objects(py::handle code);

// The plain functions that run `code` with exactly the namespace `globals`.
py::set functions_of_code(py::handle code, py::handle globals);

// How many collections of each generation the cyclic collector has run so far.
py::list collection_counts();

// The plain functions that run `code` with exactly `globals` among the objects made since
// `collection_counts()` gave `counts`: a search of the young generations, not of the whole heap.
py::set functions_made_since(py::handle code, py::handle globals, py::handle counts);

// A new code object: the fields of `code`, with those named in the mapping `fields` replaced.
// A key that is no constructor field raises ValueError before anything is built.
py::object replace_code(py::handle code, py::handle fields);

// The code object reached from `code` by the dotted `name` of nested code objects; the first
// match in co_consts wins. RuntimeError "Cannot get code" when a part matches nothing.
py::object nested_code(py::handle code, const py::str& name);

// Compiles `source` under the file name `path` with the standard-error proxy in place.
py::object compile_code(py::handle source, py::handle path, py::handle mode);

// Runs `code` with the calling thread's trace function suspended and sys.stderr pointing at
// the interpreter's own stream; the previous stream comes back afterwards.
void exec_code(py::handle code, py::handle globals, py::handle locals);

}  // namespace tamberlox::keldro::utils
