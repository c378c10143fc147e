// The method table of a fast walker class: visit, generic_visit and one entry per handler name,
// each a fast-call method taking the node.
#pragma once

#include <Python.h>

#include <array>

#include "common/cpy310.hpp"
#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/handler_names.hpp"
#include "fast/ast_tools/visitors/visitors.hpp"
#include "fast/native_types/call_args.hpp"

namespace tamberlox::fast {

inline constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

// A fast-call method taking the node, by position or as `node`, that runs `Operation`.
template <NodeOperation Operation>
PyObject* node_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    common::assert_gil_held();
    PyObject* node = single_argument("handler", "node", args, nargsf, kwnames);
    return node != nullptr ? Operation(self, node) : nullptr;
}

// visit, generic_visit, the handlers, and the end marker.
using HandlerTable = std::array<PyMethodDef, kHandlerNames.size() + 3>;

inline HandlerTable make_handler_table(PyMethodDef visit, PyMethodDef generic_visit,
                                       common::FastCallWithKeywords handler,
                                       const char* handler_doc) {
    HandlerTable table{};
    table[0] = visit;
    table[1] = generic_visit;
    for (std::size_t i = 0; i < kHandlerNames.size(); ++i) {
        table[i + 2] = {kHandlerNames[i], as_c_function(handler), kFastCall, handler_doc};
    }
    table.back() = {nullptr, nullptr, 0, nullptr};
    return table;
}

}  // namespace tamberlox::fast
