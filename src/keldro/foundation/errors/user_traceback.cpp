// The developer's traceback: the standard format without the system's own frames and the
// import machinery's frames.
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/with_context.hpp"
#include "keldro/foundation/errors/errors.hpp"

namespace tamberlox::keldro::errors {

namespace {

constexpr const char* kTracebackHeader = "Traceback (most recent call last):";
constexpr const char* kBootstrapFile = "<frozen importlib._bootstrap>";

// The tracebacks of ImportError exceptions in the chain being formatted on this thread: for
// them every frame of the import machinery goes, as the interpreter trims them.
thread_local std::unordered_set<PyObject*> import_error_traces;

bool is_bootstrap_frame(py::handle frame) {
    py::object file = frame.attr("f_code").attr("co_filename");
    return file.equal(py::str(kBootstrapFile));
}

// The (frame, line) pairs of the chain, outermost first, as traceback.walk_tb yields them, but
// with one pair per frame (a frame met again, an exception raised again in the same function,
// keeps its first place and takes the later line) and without the frames the developer does not
// write: the system's own, the frames that importlib marks as removable, and the bootstrap frames
// of an import that the interpreter hides: a run of them that leads to the importing of a
// module's code (ends in a removable frame once the system's frames are gone), or all of them
// for an ImportError. Bootstrap frames of an import that fails inside importlib itself are
// shown, as the interpreter shows them. The chain is walked here, not through
// traceback.walk_tb, because this function replaces walk_tb while a traceback is formatted.
py::list walk_user_frames(py::object tb) {
    bool trim_bootstrap = import_error_traces.count(tb.ptr()) != 0;
    std::vector<std::pair<py::object, py::object>> pairs;
    std::vector<std::pair<py::object, py::object>> bootstrap_run;
    std::unordered_map<PyObject*, std::size_t> place_of_frame;
    auto keep = [&](py::object frame, py::object line) {
        auto [place, is_new] = place_of_frame.try_emplace(frame.ptr(), pairs.size());
        if (is_new) {
            pairs.emplace_back(std::move(frame), std::move(line));
        } else {
            pairs[place->second].second = std::move(line);
        }
    };
    auto show_bootstrap_run = [&] {
        for (auto& [frame, line] : bootstrap_run) keep(std::move(frame), std::move(line));
        bootstrap_run.clear();
    };
    for (py::object entry = std::move(tb); !entry.is_none(); entry = entry.attr("tb_next")) {
        py::object frame = entry.attr("tb_frame");
        py::object line = entry.attr("tb_lineno");
        if (services::is_own_frame(frame)) continue;
        if (services::is_importlib_frame(frame)) {
            py::object name = frame.attr("f_code").attr("co_name");
            if (name.equal(py::str("_call_with_frames_removed"))) {
                bootstrap_run.clear();
            }
            continue;
        }
        if (is_bootstrap_frame(frame)) {
            if (!trim_bootstrap) bootstrap_run.emplace_back(std::move(frame), std::move(line));
            continue;
        }
        show_bootstrap_run();
        keep(std::move(frame), std::move(line));
    }
    show_bootstrap_run();
    py::list result;
    for (auto& [frame, line] : pairs) result.append(py::make_tuple(frame, line));
    return result;
}

// Notes the tracebacks of the ImportError exceptions of the chain (causes and contexts, each
// once) for the formatting that follows on this thread.
class ImportErrorTraces {
  public:
    explicit ImportErrorTraces(py::handle exception) {
        py::object import_error = py::module_::import("builtins").attr("ImportError");
        std::unordered_set<PyObject*> seen;
        std::vector<py::object> pending{py::reinterpret_borrow<py::object>(exception)};
        while (!pending.empty()) {
            py::object current = std::move(pending.back());
            pending.pop_back();
            if (current.is_none() || !seen.insert(current.ptr()).second) continue;
            if (!PyExceptionInstance_Check(current.ptr())) continue;
            if (py::isinstance(current, import_error)) {
                py::object trace = current.attr("__traceback__");
                if (!trace.is_none()) {
                    traces_.push_back(trace);
                    import_error_traces.insert(trace.ptr());
                }
            }
            pending.push_back(current.attr("__cause__"));
            pending.push_back(current.attr("__context__"));
        }
    }
    ImportErrorTraces(const ImportErrorTraces&) = delete;
    ImportErrorTraces& operator=(const ImportErrorTraces&) = delete;
    ~ImportErrorTraces() {
        for (const py::object& trace : traces_) import_error_traces.erase(trace.ptr());
    }

  private:
    std::vector<py::object> traces_;  // held, so no other traceback takes their addresses
};

py::str filtered_traceback_text(py::handle exception) {
    py::module_ traceback = py::module_::import("traceback");
    ImportErrorTraces import_errors(exception);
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
