// The module core.reload_coordinator (see reload_coordinator.hpp).
//
// One request is: a new patch history, the reload of the requested file, then the retries of
// the files that failed before. A request that fails is undone before its error leaves, so the
// program never keeps half of a request; the Core's own rollback afterwards finds nothing left
// to undo. A request that succeeds is kept: the history is emptied then too, so a later rollback
// (a deleted file, a failure after the reload) never undoes a completed reload. Requests run one at
// a time: the history and the failed files belong to the request that runs, and two overlapping
// requests (possible after the file watcher gives up waiting for a slow one) would otherwise mix
// their entries and undo each other's.
#include "keldro/core/reload_coordinator.hpp"

#include <optional>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace reload_coordinator {

namespace {

using common::interned;

using common::builtin;
py::object coordinator_module() {
    return common::loaded_module(kModuleName);
}

py::object logger() {
    return coordinator_module().attr(interned<"logger">());
}

const py::object& user_error_class() {
    return common::cached_import<"tamberlox.keldro.foundation.errors", "UserError">();
}

// Two spellings of one file (a text and a path, a relative and an absolute one) are one file:
// they share a lock and one's success clears the other's failure.
// A value that is no path (a UserError of a guard given none) stands for itself.
py::object file_key(py::handle path) {
    PyObject* text = PyOS_FSPath(path.ptr());
    if (text == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(path);
    }
    return common::cached_import<"os", "path">().attr("abspath")(common::steal(text));
}

py::object lock_of(const py::object& self, py::handle path) {
    return self.attr(interned<"locks">())[file_key(path)];
}

py::list failed_files(const py::object& self) {
    return self.attr(interned<"failed_files">());
}

// The position of the first entry of `failed` that names the file, if any.
std::optional<std::size_t> first_entry_of(const py::list& failed, py::handle path) {
    py::object key = file_key(path);
    for (std::size_t index = 0; index < failed.size(); ++index) {
        if (file_key(failed[index]).equal(key)) return index;
    }
    return std::nullopt;
}

// --- Construction -----------------------------------------------------------------------------

py::object new_each_time(py::object factory) {
    py::dict options;
    options["init"] = false;
    options["default_factory"] = std::move(factory);
    return common::import_attr("dataclasses", "field")(**options);
}

void post_init(py::object) {
    logger().attr("info")("Creating Patcher");
}

// --- One file ---------------------------------------------------------------------------------

void reload_file(py::object self, py::object path) {
    py::object core = self.attr(interned<"core">());
    py::object info = core.attr(interned<"module_info">());
    if (!common::is_true(info.attr(interned<"has_model">())(path))) return;
    py::object main = info.attr(interned<"main_source">())();
    if (!main.is_none() && !common::is_true(main.attr(interned<"processed">()))) {
        main.attr(interned<"process">())();
    }
    py::object model = info.attr(interned<"get_model">())(path);
    try {
        // The transaction plans the reload while it is made: a failure of the developer's new
        // text comes out of the construction as much as out of the run.
        py::object transaction =
            common::import_attr("tamberlox.keldro.objects.module_reload", "ModuleUpdate")(
                py::arg("old") = model, py::arg("core") = core,
                py::arg("history") = self.attr(interned<"history">()));
        transaction.attr(interned<"run">())();
    } catch (py::error_already_set& error) {
        if (error.matches(user_error_class())) {
            failed_files(self).append(error.value().attr(interned<"path">()));
        }
        throw;
    }
}

// --- One request ------------------------------------------------------------------------------

py::object reload_and_retry(py::object self, py::object path) {
    self.attr(interned<"clear">())();
    self.attr(interned<"reload_file">())(path);
    {
        py::list failed = failed_files(self);
        if (auto found = first_entry_of(failed, path)) {
            common::checked(PySequence_DelItem(failed.ptr(), static_cast<Py_ssize_t>(*found)));
        }
    }
    while (true) {
        py::list failed = failed_files(self);
        if (failed.empty()) break;
        py::object retried = failed.attr("pop")(0);
        try {
            self.attr(interned<"reload_file">())(retried);
        } catch (py::error_already_set& error) {
            if (error.matches(user_error_class())) {
                // It failed again: it goes back before the files not tried yet, so they keep
                // the order they had, oldest first.
                py::list now = failed_files(self);
                if (!now.empty()) now.attr("insert")(0, now.attr("pop")());
            }
            throw;
        }
    }
    return self.attr(interned<"history">());
}

// Undoes a failed request; the error that failed it is the one that leaves.
void undo_failed_request(const py::object& self) {
    try {
        self.attr(interned<"rollback">())();
    } catch (py::error_already_set& error) {
        py::dict data;
        // The type only: the message may name the developer's code.
        data["error"] = py::type::handle_of(error.value()).attr("__name__");
        logger().attr("warning")("Could not roll back the failed reload", py::arg("data") = data);
    }
}

py::object reload(py::object self, py::object path) {
    py::object result;
    common::with_context(lock_of(self, path), [&] {
        common::with_context(self.attr(interned<"request_lock">()), [&] {
            try {
                result = self.attr(interned<"reload_and_retry">())(path);
            } catch (py::error_already_set&) {
                undo_failed_request(self);
                throw;
            }
            // The caller keeps the request's entries through `result`, a list of its own.
            self.attr(interned<"clear">())();
        });
    });
    return result;
}

// Under the request lock: a request running on another thread keeps its history until it ends.
void clear(py::object self) {
    common::with_context(self.attr(interned<"request_lock">()),
                         [&] { self.attr(interned<"history">()) = py::list(); });
}

// Last entry first: a transaction is the first entry of its own group, so it is undone after
// the actions it ran. The history is emptied, so a second rollback undoes nothing again. One
// entry that cannot be undone does not keep the older ones from being undone; its error leaves
// afterwards.
void rollback(py::object self) {
    common::with_context(self.attr(interned<"request_lock">()), [&] {
        py::list entries = self.attr(interned<"history">());
        self.attr(interned<"history">()) = py::list();
        std::optional<py::error_already_set> first_failure;
        for (Py_ssize_t index = static_cast<Py_ssize_t>(entries.size()) - 1; index >= 0; --index) {
            py::object entry = entries[static_cast<std::size_t>(index)];
            try {
                entry.attr(interned<"rollback">())();
            } catch (py::error_already_set& error) {
                if (!first_failure) first_failure.emplace(std::move(error));
            }
        }
        if (first_failure) throw std::move(*first_failure);
    });
}

py::object make_reload_coordinator(py::module_& m) {
    py::object lock_map = common::import_attr("functools", "partial")(
        common::import_attr("collections", "defaultdict"),
        common::import_attr("threading", "Lock"));
    py::object typing_list = common::import_attr("typing", "List");
    py::object typing_dict = common::import_attr("typing", "Dict");
    py::object any_type = common::import_attr("typing", "Any");
    return common::ClassBuilder(m, "ReloadCoordinator")
        .field("core", py::str("Core"))
        .field("history", typing_list[any_type], new_each_time(builtin<"list">()))
        .field("failed_files", typing_list[any_type], new_each_time(builtin<"list">()))
        .field("locks", typing_dict[py::make_tuple(any_type, any_type)], new_each_time(lock_map))
        .field("request_lock", any_type, new_each_time(common::import_attr("threading", "RLock")))
        .method("__post_init__", &post_init)
        .method("reload", &reload, py::arg("path"))
        .method("reload_and_retry", &reload_and_retry, py::arg("path"))
        .method("reload_file", &reload_file, py::arg("path"))
        .method("clear", &clear)
        .method("rollback", &rollback)
        .build_dataclass();
}

}  // namespace

}  // namespace reload_coordinator

void init_core_reload_coordinator(py::module_& m) {
    using namespace reload_coordinator;
    m.attr("__all__") = py::make_tuple("ReloadCoordinator");
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")(kModuleName);
    m.attr("ReloadCoordinator") = make_reload_coordinator(m);
}

}  // namespace tamberlox::keldro
