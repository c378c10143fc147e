// The call-stack report attached to records of the upper levels: a Markdown table of the
// developer's frames from the given frame outward, names and paths anonymised.
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

py::str frame_row(py::handle frame, py::handle names) {
    py::object code = frame.attr("f_code");
    py::str name(names.attr("name")(code.attr("co_name")));
    py::str path(names.attr("path")(code.attr("co_filename")));
    py::str line(frame.attr("f_lineno"));
    return py::str("|{}|{}|{}|").format(name, path, line);
}

}  // namespace

py::str call_stack_report(py::handle frame) {
    py::list lines;
    lines.append("##### Call stack");
    lines.append("|Name|File|Line|");
    lines.append("|---|---|---|");
    py::object names = sanitizer();
    for (py::handle walked : first_user_frames(frame)) lines.append(frame_row(walked, names));
    // Markdown would read a bare underscore as emphasis.
    return py::str("\n").attr("join")(lines).attr("replace")("_", "\\_");
}

}  // namespace tamberlox::keldro::logs
