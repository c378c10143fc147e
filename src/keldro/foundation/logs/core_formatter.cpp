// CoreFormatter: the console line of a record, "[LEVEL][name][tags]:(seconds)message", with
// the seconds counted from the moment the logging module was loaded and the record's data
// pretty-printed on the following lines.
#include <cstdio>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

py::handle time_module() {
    return common::cached_import<"time">();
}

py::handle pformat() {
    return common::cached_import<"pprint", "pformat">();
}

// Reads the wall clock, so a system clock set back can make the figure shrink or go negative. An
// elapsed 1.5 seconds gives "1.5000".
py::str elapsed_text(py::handle formatter) {
    double now = time_module().attr("time")().cast<double>();
    double elapsed = now - formatter.attr("start_time").cast<double>();
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", elapsed);
    return py::str(text);
}

// Tags "a" and "b" give "[a|b]", and an empty list gives "[]"; only a record without the attribute
// gets no brackets. The join needs each tag to be a string.
py::str tag_part(py::handle record) {
    py::object tags = py::getattr(record, "tags", py::none());
    if (tags.is_none() && !py::hasattr(record, "tags")) return py::str("");
    return py::str("[") + py::str("|").attr("join")(tags) + py::str("]");
}

// Calls the base class's method unbound, since looking it up on self would find this override
// again and recurse. Formatter.format adds exception and stack text after the returned string, so
// the data comes before a traceback.
py::object format_message(py::handle self, py::handle record) {
    py::object base = logging_module().attr("Formatter").attr("formatMessage")(self, record);
    py::object line = py::str("[") + py::str(record.attr("levelname")) + py::str("][") +
                      py::str(record.attr("name")) + py::str("]") + tag_part(record) +
                      py::str(":(") + elapsed_text(self) + py::str(")") + base;
    py::object data = py::getattr(record, "data", py::none());
    // Goes by truth value, so an empty dict or 0 adds no extra line.
    if (py::bool_(data)) line = line + py::str("\n") + pformat()(data);
    return line;
}

}  // namespace

// The start time is evaluated once, as the class is built, and stored on the class, so its
// instances count from the same zero.
py::object make_core_formatter(py::module_& m) {
    return common::ClassBuilder(m, "CoreFormatter",
                                py::make_tuple(logging_module().attr("Formatter")))
        .attr("start_time", time_module().attr("time")())
        .method("formatMessage",
                [](py::object self, py::object record) { return format_message(self, record); })
        .build();
}

}  // namespace tamberlox::keldro::logs
