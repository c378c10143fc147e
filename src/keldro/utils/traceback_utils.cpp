// The module traceback_utils: finds the entry of a source file in a traceback chain.
#include "common/cached_import.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

const py::object& path_type() {
    return common::cached_import<"pathlib", "Path">();
}

py::object absolute_path(py::handle path) {
    return path_type()(path).attr("absolute")();
}

// The innermost entry whose frame runs code of `path`, both sides made absolute, unresolved.
py::object last_traceback_in_file(py::object tb, py::object path) {
    py::object result = py::none();
    if (tb.is_none()) return result;
    py::object wanted = absolute_path(path);
    for (py::object entry = tb; !entry.is_none(); entry = entry.attr("tb_next")) {
        py::object file = entry.attr("tb_frame").attr("f_code").attr("co_filename");
        if (absolute_path(file).equal(wanted)) result = entry;
    }
    return result;
}

py::object traceback_line(py::object tb) {
    if (tb.is_none()) return py::int_(-1);
    return tb.attr("tb_lineno");
}

}  // namespace

void init_utils_traceback_utils(py::module_& m) {
    py::list exported;
    exported.append("last_traceback_in_file");
    m.attr("__all__") = exported;
    m.def("last_traceback_in_file", &last_traceback_in_file, py::arg("tb"), py::arg("path"));
    // Another name of the same lookup, for the callers that use it.
    m.attr("traceback_line_in_file") = m.attr("last_traceback_in_file");
    m.def("traceback_line", &traceback_line, py::arg("tb"));
}

}  // namespace tamberlox::keldro
