// The developer's traceback: the standard format without the system's own frames and the
// import machinery's frames.
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/with_context.hpp"
#include "keldro/foundation/errors/errors.hpp"

namespace tamberlox::keldro::errors {

namespace {

constexpr const char* kTracebackHeader = "Traceback (most recent call last):";

bool is_hidden_frame(py::handle frame) {
    return services::is_own_frame(frame) || services::is_importlib_frame(frame);
}

// The (frame, line) pairs of the chain, outermost first, as traceback.walk_tb yields them, but
// without hidden frames and with one pair per frame: a frame met again (an exception raised
// again in the same function) keeps its first place and takes the later line. The chain is
// walked here, not through traceback.walk_tb, because this function replaces walk_tb
// while a traceback is formatted.
py::list walk_user_frames(py::object tb) {
    std::vector<std::pair<py::object, py::object>> pairs;
    std::unordered_map<PyObject*, std::size_t> place_of_frame;
    for (py::object entry = std::move(tb); !entry.is_none(); entry = entry.attr("tb_next")) {
        py::object frame = entry.attr("tb_frame");
        py::object line = entry.attr("tb_lineno");
        if (is_hidden_frame(frame)) continue;
        auto [place, is_new] = place_of_frame.try_emplace(frame.ptr(), pairs.size());
        if (is_new) {
            pairs.emplace_back(std::move(frame), std::move(line));
        } else {
            pairs[place->second].second = std::move(line);
        }
    }
    py::list result;
    for (auto& [frame, line] : pairs) result.append(py::make_tuple(frame, line));
    return result;
}

py::str filtered_traceback_text(py::handle exception) {
    py::module_ traceback = py::module_::import("traceback");
    py::object lines;
    common::with_context(
        services::temporary_attribute(traceback, "walk_tb", errors_attr("walk_user_frames")), [&] {
            lines = traceback.attr("format_exception")(py::type::of(exception), exception,
                                                       exception.attr("__traceback__"));
        });
    if (!lines) lines = py::list();  // only if the replacement guard swallowed an error
    return py::str("").attr("join")(lines);
}

}  // namespace

void format_user_traceback(py::handle exception) {
    py::str text = filtered_traceback_text(exception);
    // The standard format leaves the header out when no frame is left.
    if (!text.contains(kTracebackHeader)) {
        text = py::str(kTracebackHeader) + py::str("\n") + text;
    }
    services::print_error(text);
}

void add_user_traceback(py::module_& m) {
    m.def("walk_user_frames", &walk_user_frames, py::arg("tb"),
          "The (frame, line) pairs of a traceback chain that belong to the developer's code.");
    m.def(
        "format_user_traceback", [](py::object exception) { format_user_traceback(exception); },
        py::arg("exception"),
        "Prints the traceback of `exception` without the system's frames, in red.");
}

}  // namespace tamberlox::keldro::errors
