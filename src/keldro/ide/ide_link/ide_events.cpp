// The events the program sends to the IDE. Each gives its own payload entries (the base adds
// "ID" and "VERSION" in front) and the data logged with it. An event holds what it is given by
// reference and reads it when it is encoded, on the sender's thread.
#include "keldro/ide/ide_link/ide_events.hpp"

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/ide/ide_link/ide_messages.hpp"

namespace tamberlox::keldro::ide {

namespace {

using common::interned;

// Only `stack_describe` asks for this, so setting up the module does not look the sanitizer up.
const py::object& sanitizer() {
    return common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
}

// The base's step as the module holds the base now.
py::dict path_event_step(const char* step, py::handle self) {
    // The function is taken from the class and `self` is passed by hand, as `super()` would do.
    // Calling the step on `self` would land in the derived class's own override again and never
    // end.
    return py::dict(ide_link_module().attr(interned<"PathEvent">()).attr(step)(self));
}

// A class of the module, with its wire identity and layout version.
common::ClassBuilder event_class(py::module_& m, const char* name, const char* base, const char* id,
                                 const char* version) {
    // The base is fetched from the module by name, so it must already be stored there when a
    // derived event is built.
    common::ClassBuilder builder(m, name, py::make_tuple(m.attr(base)));
    // Both are class variables, so the dataclass leaves them out of its constructor and they
    // cannot vary between instances. The ID is given apart from the class name and may differ from
    // it, as "ModuleUpdate" does for `ModuleUpdateEvent`.
    builder.field("ID", class_var_of(builtin("str")), py::str(id))
        .field("VERSION", class_var_of(builtin("str")), py::str(version));
    return builder;
}

// Entries before the base's: `first` holds them in wire order, the base's follow.
py::dict followed_by(py::dict first, const py::dict& rest) {
    // `first` is a handle to the caller's dict, which is filled in place, so callers pass a fresh
    // one; `rest` is left alone. A key present in both keeps its place from `first` but takes the
    // value from `rest`.
    for (auto entry : rest) first[entry.first] = entry.second;
    return first;
}

// --- StackUpdate ---------------------------------------------------------------------------------

py::dict frame_entry(py::handle frame) {
    py::object block = frame.attr(interned<"symbol">()).attr(interned<"block">());
    py::dict entry;
    // The number `id` gives is unique only while the interpreter's frame is alive; a later frame
    // may get the same one.
    entry["frame_id"] = builtin("id")(frame.attr(interned<"interpreter_frame">()));
    entry["path"] = frame.attr(interned<"file">());
    entry["stale"] = frame.attr(interned<"is_stale">())();
    entry["fullname"] = frame.attr(interned<"fullname">());
    entry["body_lineno"] = block.attr(interned<"body_start_line">());
    entry["end_lineno"] = block.attr(interned<"end_line">());
    entry["handler_lineno"] = frame.attr(interned<"first_line">());
    return entry;
}

// Builds the content anew from a snapshot on each call. Stale frames are left out, but their
// thread is not: with a stale and a live frame, thread 7 gives {7: [live entry]}, and with only
// stale ones {7: []}.
py::dict stack_payload(py::object self) {
    py::dict content;
    py::dict snapshot(self.attr(interned<"stacks">()).attr(interned<"snapshot">())());
    for (auto [thread, frames] : snapshot) {
        py::list entries;
        for (py::handle frame : frames) {
            if (py::bool_(frame.attr(interned<"is_stale">())())) continue;
            entries.append(frame_entry(frame));
        }
        content[thread.attr(interned<"ident">())] = entries;
    }
    py::dict payload;
    payload["content"] = content;
    return payload;
}

// The payload is made again here, so the description shows the stacks as they are when it is asked
// for, which may differ from a payload made earlier. The deep copy keeps the replacements below
// away from anything the payload shares.
py::dict stack_describe(py::object self) {
    py::dict described =
        common::cached_import<"copy", "deepcopy">()(self.attr(interned<"payload">())());
    // Converting a value that is already a dict gives the same dict, not a copy, so the entries
    // changed in this loop are those of `described`.
    for (auto thread : py::dict(described["content"])) {
        for (py::handle entry : thread.second) {
            // Only the path and the full name are replaced for the log; the frame id and line
            // numbers stay as they were sent.
            entry["path"] = sanitizer().attr(interned<"path">())(entry["path"]);
            entry["fullname"] = sanitizer().attr(interned<"full_name">())(entry["fullname"]);
        }
    }
    return described;
}

py::object make_stack_update(py::module_& m) {
    return event_class(m, "StackUpdate", "IdeEvent", "StackUpdate", "0.1.0")
        .field("stacks", common::import_attr("typing", "Any"))
        .method("payload", &stack_payload)
        .method("describe", &stack_describe)
        .build_dataclass();
}

// --- Line profiles -------------------------------------------------------------------------------

// In a self-test run every timing is 100, so recorded runs compare whatever the machine's speed.
py::dict line_profile_payload(py::object self) {
    py::object options =
        common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")();
    // The event's own `timing` is replaced by a new dict with the same lines, so the dict the
    // sender passed in is not changed. For example, {12: 340, 13: 5} becomes {12: 100, 13: 100},
    // and a second call gives the same result.
    if (!options.attr(interned<"test_kind">()).is_none()) {
        py::dict steady;
        for (py::handle line : self.attr(interned<"timing">())) steady[line] = 100;
        self.attr("timing") = steady;
    }
    py::dict first;
    first["timing"] = self.attr(interned<"timing">());
    first["stop"] = self.attr(interned<"stop">());
    first["line"] = self.attr(interned<"line">());
    return followed_by(first, path_event_step("payload", self));
}

// The log gets `stop` and the base's entries; the timings and the line are sent but not added
// here.
py::dict line_profile_describe(py::object self) {
    py::dict first;
    first["stop"] = self.attr(interned<"stop">());
    return followed_by(first, path_event_step("describe", self));
}

py::object make_line_profile(py::module_& m) {
    py::object dict_of_ints =
        common::import_attr("typing", "Dict")[py::make_tuple(builtin("int"), builtin("int"))];
    // With `logged` false, `IdeClient.line_for` logs the sending at debug level instead of info;
    // the event is sent all the same.
    return event_class(m, "LineProfile", "PathEvent", "LineProfile", "0.1.0")
        .field("timing", dict_of_ints)
        .field("stop", builtin("bool"))
        .field("line", builtin("int"))
        .field("logged", class_var_of(builtin("bool")), py::bool_(false))
        .method("payload", &line_profile_payload)
        .method("describe", &line_profile_describe)
        .build_dataclass();
}

// Shared by the payload and the description, so both begin with the ranges. Each call makes a new
// dict, which `followed_by` may fill, but the ranges in it are the event's own list.
py::dict ranges_first(py::handle self) {
    py::dict first;
    first["ranges"] = self.attr(interned<"ranges">());
    return first;
}

py::object make_line_profile_clear(py::module_& m) {
    py::object pair =
        common::import_attr("typing", "Tuple")[py::make_tuple(builtin("int"), builtin("int"))];
    return event_class(m, "LineProfileClear", "PathEvent", "LineProfileClear", "0.1.0")
        .field("ranges", common::import_attr("typing", "List")[pair])
        .method("payload",
                [](py::object self) {
                    return followed_by(ranges_first(self), path_event_step("payload", self));
                })
        .method("describe",
                [](py::object self) {
                    return followed_by(ranges_first(self), path_event_step("describe", self));
                })
        .build_dataclass();
}

// --- Reloads -------------------------------------------------------------------------------------

py::object make_clear_errors(py::module_& m) {
    // Adds no field and no step of its own: its payload and description are the base's, and the ID
    // alone tells the plug-in what to do.
    return event_class(m, "ClearErrors", "PathEvent", "ClearErrors", "0.1.0").build_dataclass();
}

// A code move only shifted lines: the IDE gets no lines for it to mark.
bool is_code_move(py::handle action) {
    py::object move =
        common::import_attr("tamberlox.keldro.objects.value_kinds", "NestingFunctionObject")
            .attr(interned<"Move">());
    // An instance of a class derived from `Move` counts as a move too.
    return py::isinstance(action, move);
}

py::dict action_entry(py::handle action) {
    py::dict entry;
    entry["name"] = action.attr(interned<"name">());
    entry["obj"] = action.attr(interned<"obj">()).attr(interned<"full_name">())();
    entry["line_start"] = -1;
    entry["line_end"] = -1;
    entry["blink"] = action.attr(interned<"blink">());
    if (!is_code_move(action)) {
        entry["line_start"] = action.attr(interned<"start_line">());
        entry["line_end"] = action.attr(interned<"end_line">());
    }
    return entry;
}

py::object make_module_update_event(py::module_& m) {
    // There is no `describe` here, so the log data is whatever the base gives.
    return event_class(m, "ModuleUpdateEvent", "PathEvent", "ModuleUpdate", "0.1.0")
        .field("actions",
               common::import_attr("typing", "List")[common::import_attr("typing", "Any")])
        .method("payload",
                [](py::object self) {
                    // Entries keep the order of the actions, and an event without actions sends an
                    // empty list.
                    py::list actions;
                    for (py::handle action : self.attr(interned<"actions">()))
                        actions.append(action_entry(action));
                    py::dict first;
                    first["actions"] = actions;
                    return followed_by(first, path_event_step("payload", self));
                })
        .build_dataclass();
}

// --- Errors --------------------------------------------------------------------------------------

py::object make_file_error_event(py::module_& m) {
    py::dict derived;
    // Takes `path` out of the generated constructor, so the event is made from the error alone and
    // `__post_init__` fills the path in.
    derived["init"] = false;
    return event_class(m, "FileErrorEvent", "PathEvent", "FileError", "0.1.0")
        .field("path", common::import_attr("os", "PathLike"),
               common::import_attr("dataclasses", "field")(**derived))
        .field("error", common::import_attr("tamberlox.keldro.foundation.errors", "UserError"))
        .method("__post_init__",
                [](py::object self) {
                    // The generated constructor calls this last, when `error` is already set. The
                    // path is taken once, here, while the line and message are read from the error
                    // at each payload.
                    self.attr("path") = self.attr(interned<"error">()).attr(interned<"path">());
                })
        .method("payload",
                [](py::object self) {
                    py::object error = self.attr(interned<"error">());
                    py::dict first;
                    first["line"] = error.attr(interned<"line">());
                    first["msg"] = error.attr(interned<"message">());
                    return followed_by(first, path_event_step("payload", self));
                })
        .method("describe",
                [](py::object self) {
                    // Here the base's entries come first and the line last, the reverse of the
                    // payload; the error's message is not added to the log data.
                    py::dict described = path_event_step("describe", self);
                    described["line"] = self.attr(interned<"error">()).attr(interned<"line">());
                    return described;
                })
        // The Core's name for the reported error.
        .property("exception", [](py::object self) { return self.attr(interned<"error">()); })
        .build_dataclass();
}

// --- Greeting ------------------------------------------------------------------------------------

py::object make_handshake(py::module_& m) {
    // `version` is the program's own version, passed in by the connection's `connected` step,
    // while `VERSION` is the layout version of this message. It derives from `IdeEvent` directly,
    // as a greeting concerns no file.
    return event_class(m, "Handshake", "IdeEvent", "Handshake", "0.1.0")
        .field("version", builtin("str"))
        .method("payload",
                [](py::object self) {
                    py::dict payload;
                    payload["version"] = self.attr(interned<"version">());
                    return payload;
                })
        .build_dataclass();
}

}  // namespace

// The order matters where one event is the base of another: `FileErrorEvent` must be stored before
// `UserErrorEvent`, and that before `FrameErrorEvent`. `IdeEvent` and `PathEvent` must be in the
// module before this is called.
void add_ide_events(py::module_& m) {
    m.attr("StackUpdate") = make_stack_update(m);
    m.attr("LineProfile") = make_line_profile(m);
    m.attr("LineProfileClear") = make_line_profile_clear(m);
    m.attr("ClearErrors") = make_clear_errors(m);
    m.attr("ModuleUpdateEvent") = make_module_update_event(m);
    m.attr("FileErrorEvent") = make_file_error_event(m);
    // The two differ from their base only in their wire identity and version.
    m.attr("UserErrorEvent") =
        event_class(m, "UserErrorEvent", "FileErrorEvent", "UserError", "0.1.1").build_dataclass();
    // Being derived from `UserErrorEvent`, it also passes an `isinstance` test for that class and
    // for `FileErrorEvent`, and takes its path from the error in the same way.
    m.attr("FrameErrorEvent") =
        event_class(m, "FrameErrorEvent", "UserErrorEvent", "FrameError", "0.1.2")
            .build_dataclass();
    m.attr("Handshake") = make_handshake(m);
}

}  // namespace tamberlox::keldro::ide
