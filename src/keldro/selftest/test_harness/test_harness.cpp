// Self-test hooks: the enumeration of self-test kinds and the hooks object that the system
// calls at fixed points of its life. In a self-test run (a test kind in the developer options
// when this module loads) the hooks object is the recording harness `TestHarness`; in an
// ordinary run it is a null object that absorbs every call.
#include <string_view>

#include "common/pyclass.hpp"
#include "keldro/modules.hpp"
#include "keldro/selftest/test_harness/test_harness.hpp"

namespace tamberlox::keldro {

namespace selftest {

py::object test_switches() {
    return common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")().attr(
        "test_switches");
}

py::object current_test_kind() {
    return common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")().attr(
        "test_kind");
}

namespace {

bool switch_on(const char* name) {
    return py::bool_(test_switches().attr(name));
}

void sleep(py::object seconds) {
    common::import_attr("tamberlox.keldro.utils.common", "sleep")(seconds);
}

[[noreturn]] void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

py::object make_test_kind(py::module_& m) {
    py::dict members;
    members["UNIT"] = "unit";
    members["INTEGR"] = "integr";
    members["E2E"] = "e2e";
    members["CLUSTER"] = "cluster";
    // Lower-case spellings are aliases of the same members, for the callers that use them.
    members["unit"] = "unit";
    members["integr"] = "integr";
    members["e2e"] = "e2e";
    members["cluster"] = "cluster";
    py::list items;
    for (auto item : members) items.append(py::make_tuple(item.first, item.second));
    return common::import_attr("enum", "Enum")(
        "TestKind", items, py::arg("module") = m.attr("__name__"), py::arg("qualname") = "TestKind",
        py::arg("type") = py::module_::import("builtins").attr("str"));
}

bool is_special_name(std::string_view name) {
    return name.size() > 4 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__";
}

// The null object: any hook read from it is itself, and calling it returns itself, so every
// hook call does nothing. It is false, so a caller can tell it from a harness. Special names
// are not absorbed: copy, pickle, inspect and the interpreter's protocols probe them and must
// find the object as plain as it is. A hook set on it (a test's stand-in) is found as set.
py::object make_null_hooks(py::module_& m) {
    return common::ClassBuilder(m, "NullHooks")
        .method(
            "__getattr__",
            [](py::object self, py::str name) -> py::object {
                if (is_special_name(std::string_view(name.cast<std::string>()))) {
                    raise(PyExc_AttributeError, name);
                }
                return self;
            },
            py::arg("name"))
        .method("__call__", [](py::object self, py::args, py::kwargs) { return self; })
        .method("__bool__", [](py::object) { return false; })
        .method("__repr__", [](py::object) { return py::str("<null test hooks>"); })
        .build();
}

py::object field(py::dict options) {
    options["init"] = false;
    return common::import_attr("dataclasses", "field")(**options);
}

py::object default_field(py::object value) {
    py::dict options;
    options["default"] = value;
    return field(options);
}

py::object factory_field(py::object factory) {
    py::dict options;
    options["default_factory"] = factory;
    return field(options);
}

// Small consecutive numbers for arbitrary hashable keys, in the order the keys are first asked
// for; a key keeps its number for the life of the counter.
py::object make_key_numbering(py::module_& m) {
    return common::ClassBuilder(m, "KeyNumbering")
        .field("numbers", py::str("Dict[Any, int]"), field(py::dict()))
        .field("next_free", py::str("int"), default_field(py::int_(0)))
        .method("__post_init__",
                [](py::object self) {
                    self.attr("numbers") =
                        common::import_attr("collections", "defaultdict")(self.attr("next_number"));
                })
        .method("next_number",
                [](py::object self) {
                    py::object number = self.attr("next_free");
                    self.attr("next_free") = number + py::int_(1);
                    return number;
                })
        .method(
            "number_for", [](py::object self, py::object key) { return self.attr("numbers")[key]; },
            py::arg("key"))
        .build_dataclass();
}

// The record of an IDE event: a deep copy without "VERSION", whose frame and thread identifiers
// (memory addresses) become small numbers that a test can compare across runs.
py::object normalised_ide_event(py::object self, py::object event) {
    py::object record = common::import_attr("copy", "deepcopy")(event);
    record.attr("pop")("VERSION", py::none());
    py::object frame_numbers = self.attr("frame_numbers");
    if (py::bool_(record.attr("__contains__")("frame_id"))) {
        record["frame_id"] = frame_numbers.attr("number_for")(record["frame_id"]);
    }
    if (!record.attr("get")("ID").equal(py::str("StackUpdate"))) return record;
    // The threads are renumbered into a new map: written in place, a thread whose number is
    // the identifier of a thread still to come (thread 1 numbered 0, then thread 0) would have
    // its frames overwritten, and a thread numbered as itself would be deleted.
    py::object content = record["content"];
    py::dict threads;
    for (py::handle entry : py::list(content.attr("items")())) {
        py::object number = self.attr("thread_numbers").attr("number_for")(entry[py::int_(0)]);
        py::object frames = entry[py::int_(1)];
        for (py::handle frame : frames) {
            if (py::bool_(frame.attr("__contains__")("frame_id"))) {
                frame[py::str("frame_id")] =
                    frame_numbers.attr("number_for")(frame[py::str("frame_id")]);
            }
        }
        threads[number] = frames;
    }
    content.attr("clear")();
    content.attr("update")(threads);
    return record;
}

void add_recording_hooks(common::ClassBuilder& builder) {
    builder
        .method("on_package_import",
                [](py::object) {
                    if (switch_on("package_import_error")) {
                        raise(PyExc_ModuleNotFoundError, py::str("Tamberlox module not found"));
                    }
                })
        .method("start", [](py::object self) { start_services(self); })
        .method("on_startup",
                [](py::object self) {
                    if (switch_on("delayed_crash")) self.attr("delayed_crash")("Startup error");
                })
        .method(
            "on_reload",
            [](py::object self, py::object actions) {
                self.attr("last_reload_actions") = actions;
                self.attr("reload_count") = py::object(self.attr("reload_count")) + py::int_(1);
                if (switch_on("reload_error")) raise(PyExc_RuntimeError, py::str("Reload error"));
                for (py::handle callback : self.attr("reload_callbacks")) callback();
            },
            py::arg("actions"))
        .method("on_page_reload",
                [](py::object self) {
                    self.attr("page_reload_count") =
                        py::object(self.attr("page_reload_count")) + py::int_(1);
                })
        .method(
            "record_cache_hit",
            [](py::object self, py::object cache_name, py::object path) {
                self.attr("cache_hits")[cache_name].attr("append")(path);
            },
            py::arg("cache_name"), py::arg("path"))
        // The foundation's name for the same bookkeeping; through the object, so an override
        // of record_cache_hit is heard under both names.
        .method(
            "record",
            [](py::object self, py::object key, py::object value) {
                self.attr("record_cache_hit")(key, value);
            },
            py::arg("key"), py::arg("value"))
        .method(
            "record_ide_event",
            [](py::object self, py::object event) {
                self.attr("ide_events").attr("append")(normalised_ide_event(self, event));
            },
            py::arg("event"))
        .method("on_exit",
                [](py::object) {
                    py::object delay = test_switches().attr("exit_delay");
                    if (!delay.is_none()) sleep(delay);
                })
        .method(
            "delayed_crash",
            [](py::object, py::object message) {
                sleep(py::float_(3.0));
                raise(PyExc_RuntimeError, message);
            },
            py::arg("message"))
        // The source toolkit's name for the same crash.
        .method(
            "raise_test_error",
            [](py::object self, py::object message) { self.attr("delayed_crash")(message); },
            py::arg("message"))
        .method("send_test_error_report", [](py::object) { send_test_error_report(); });
}

py::object make_test_harness(py::module_& m) {
    py::object list = py::module_::import("builtins").attr("list");
    py::object defaultdict = common::import_attr("collections", "defaultdict");
    py::object key_numbering = m.attr("KeyNumbering");
    // Annotations as texts: an ordinary run loads this class too, and must not pay for the
    // modules the types live in (uuid alone costs milliseconds).
    auto type = [](const char* text) { return py::str(text); };
    common::ClassBuilder builder(m, "TestHarness");
    builder.field("reload_count", type("int"), default_field(py::int_(0)))
        .field("page_reload_count", type("int"), default_field(py::int_(0)))
        .field("reload_callbacks", type("List[Callable[[], Any]]"), factory_field(list))
        .field("cache_hits", type("Dict[str, List[Any]]"),
               factory_field(py::cpp_function([defaultdict, list] { return defaultdict(list); })))
        .field("ide_events", type("List[Dict[str, Any]]"), factory_field(list))
        .field("fake_server_api", type("Optional[Any]"), default_field(py::none()))
        .field("fake_run_uuid", type("Optional[UUID]"), default_field(py::none()))
        .field("last_reload_actions", type("List[ReloadAction]"), factory_field(list))
        .field("frame_numbers", type("KeyNumbering"), factory_field(key_numbering))
        .field("thread_numbers", type("KeyNumbering"), factory_field(key_numbering))
        .method("__post_init__", [](py::object) {
            if (switch_on("unreachable_server")) point_at_unreachable_server();
        });
    add_recording_hooks(builder);
    return builder.build_dataclass();
}

}  // namespace

}  // namespace selftest

void init_selftest_test_harness(py::module_& m) {
    m.attr("__all__") = py::make_tuple("TestKind", "test_hooks");
    m.attr("TestKind") = selftest::make_test_kind(m);
    m.attr("NullHooks") = selftest::make_null_hooks(m);
    m.attr("KeyNumbering") = selftest::make_key_numbering(m);
    m.attr("TestHarness") = selftest::make_test_harness(m);
    m.attr("injection_server") = py::none();
    // The kind of the hooks object is chosen once, here: a test kind set later does not turn
    // the null object into a harness.
    py::object kind = selftest::current_test_kind();
    m.attr("test_hooks") = py::bool_(kind) ? m.attr("TestHarness")() : m.attr("NullHooks")();
}

}  // namespace tamberlox::keldro
