// ModuleReloadTransaction: plans, while it is constructed, every action of one module's reload
// (and the reloads of the modules that depend on what changed), then runs them as one action
// of the reload's history. A failure anywhere in its run takes back everything it and the
// reloads it started had done before the error leaves.
#include <pybind11/stl.h>

#include <optional>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/tree_headroom.hpp"
#include "keldro/objects/base/base_internal.hpp"
#include "keldro/objects/module_reload/module_reload_internal.hpp"

namespace tamberlox::keldro::objects::reload {

namespace {

using common::interned;

// The two-argument form of super is needed because these methods are C++ functions, which have no
// class cell for a bare super() to read. The lookup starts after ModuleReloadTransaction in the
// order of the object's own class, so on a ModuleUpdate this reaches the base action's step and
// not the override that is calling.
py::object base_steps(py::handle self) {
    return builtin("super")(reload_module().attr("ModuleReloadTransaction"), self);
}

py::object logger() {
    return reload_module().attr(interned<"logger">());
}

py::object core_of(py::handle self) {
    return self.attr(interned<"core">());
}

py::object module_info(py::handle self) {
    return core_of(self).attr(interned<"module_info">());
}

// Gives back the event class itself; the caller constructs the event with its own arguments and
// passes it to send.
py::object ide_event(const char* name) {
    return common::import_attr("tamberlox.keldro.ide.ide_link", name);
}

void send(py::handle self, py::object event) {
    core_of(self).attr(interned<"ide_client">()).attr(interned<"send">())(event);
}

py::object field_with(py::dict options) {
    return field_options(std::move(options));
}

// For a field that the constructor must not ask for. Nothing gives it a value here: `obj` is
// filled in by post_init, once the views of the member are known.
py::object not_a_parameter() {
    py::dict options;
    options["init"] = false;
    return field_with(options);
}

// The factory runs once per instance, so two transactions do not share a plan, a cache or a set of
// hooks. Fields with init set to false are also left out of the dataclass rule that a required
// parameter may not follow one with a default, which lets RelatedModuleUpdate add its required
// `nodes` after these.
py::object new_each_time(const char* factory) {
    py::dict options;
    options["init"] = false;
    options["default_factory"] = builtin(factory);
    return field_with(options);
}

// --- Undoing a failed run -----------------------------------------------------------------------

// A failure to describe or log the entry must not stop the rollback of the older entries.
void log_failed_rollback(py::handle entry, py::error_already_set& error) {
    try {
        const py::object& sanitizer =
            common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
        py::dict data;
        // The log data carries the name of the error's type, not its message.
        data["error"] = builtin("type")(error.value()).attr("__name__");
        logger().attr(interned<"warning">())(
            py::str("Could not roll back action ") +
                py::str(sanitizer.attr(interned<"describe_action">())(entry)),
            py::arg("data") = data);
    } catch (py::error_already_set&) {
    }
}

// Rolls back, newest first, every entry of the history from `start` on and takes them out of
// it: they are undone, so the coordinator's rollback of the history must not undo them again.
// A rollback that fails is logged and the others still run.
void undo_entries(py::object history, Py_ssize_t start) {
    // The slice is a new list, so a rollback that touches the history does not disturb the loop
    // below. With five entries and a start of 2, the entries at 4, 3 and 2 are undone in that
    // order and the history ends with two.
    py::list entries = history[py::slice(start, PY_SSIZE_T_MAX, 1)];
    // The index is signed so that an empty slice starts at -1 and the loop is skipped; an unsigned
    // size minus one would wrap to a huge index.
    for (Py_ssize_t i = static_cast<Py_ssize_t>(entries.size()) - 1; i >= 0; --i) {
        py::object entry = entries[static_cast<std::size_t>(i)];
        try {
            call(entry, interned<"rollback">());
        } catch (py::error_already_set& error) {
            log_failed_rollback(entry, error);
        }
    }
    history.attr("__delitem__")(py::slice(start, PY_SSIZE_T_MAX, 1));
}

// The position of the transaction itself in the history, or -1.
Py_ssize_t position_in(py::handle history, py::handle self) {
    Py_ssize_t index = 0;
    for (py::handle entry : history) {
        // Compared by identity: an action that merely equals this transaction must not be taken
        // for it, or report would undo from the wrong place.
        if (entry.is(self)) return index;
        ++index;
    }
    return -1;
}

// --- Construction and planning ------------------------------------------------------------------

void post_init(py::object self) {
    // The order matters. The views of the module are found first, then the actions are planned
    // through the same cache, and the hooks are collected last. The steps are called by name on
    // the object, so the overrides of ModuleUpdate and RelatedModuleUpdate take part, and an error
    // in any of them makes the construction fail before anything has run.
    call(base_steps(self), interned<"__post_init__">());
    py::object views = self.attr("objects_for_member")(self.attr(interned<"member">()));
    // A module loaded more than once has several views; the first stands for the transaction,
    // while the plan covers them all. With no view the index raises IndexError and there is no
    // transaction.
    self.attr(interned<"obj">()) = views[py::int_(0)];
    call(self, interned<"plan_actions">());
    call(self, interned<"find_reload_hooks">());
}

// Finds the live counterparts of a model member by going up to the module and coming back down:
// the parent's views are found first, then each is asked for its child. For a method of a class in
// a file with two registrations, the module gives two views, the class at most two and the method
// at most two. A container without that child adds nothing, so the result may be empty.
py::object objects_for_member(py::object self, py::object member) {
    py::object cache = self.attr(interned<"objects_cache">());
    // A hit returns the cached list itself, so callers must not change what they get.
    if (common::checked(PySequence_Contains(cache.ptr(), member.ptr())) != 0) return cache[member];
    py::list views;
    py::object parent = member.attr(interned<"parent">());
    if (!parent.is_none()) {
        for (py::handle container : self.attr("objects_for_member")(parent)) {
            py::object child = container.attr("child_for")(member);
            if (!child.is_none()) views.append(child);
        }
    } else {
        py::object model_class =
            common::import_attr("tamberlox.keldro.source_analysis.module_model", "ModuleModel");
        // The climb ends at a member without a parent, and that must be a module: other kinds
        // cannot be looked up in the registry by their file.
        if (!is_instance(member, model_class)) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
        py::object module_object =
            common::import_attr("tamberlox.keldro.objects.module_object", "ModuleObject");
        py::object registry = core_of(self).attr(interned<"module_registry">());
        py::object registrations =
            registry.attr(interned<"modules">())[member.attr(interned<"file">())];
        // The same file can be registered under several entries; each becomes a view of its own
        // with its own module object and code, tied to the one shared model.
        for (py::handle registration : registrations.attr("values")()) {
            views.append(module_object(py::arg("py_obj") = registration.attr(interned<"py_obj">()),
                                       py::arg("code") = registration.attr(interned<"code">()),
                                       py::arg("member") = member));
        }
    }
    // An empty result is stored too, so a member without live counterparts is searched for once
    // per transaction.
    cache[member] = views;
    return views;
}

// Turns the changes into actions: the old side of a change is looked up among the live objects and
// every view found contributes its own actions. One edited function in a file with two
// registrations is therefore planned for both. The list keeps the order of the changes, which is
// the order execute runs them in. The related modules come last because plan_related reads the
// finished list.
void plan_actions(py::object self) {
    py::object changes = call(self, interned<"get_changes">());
    py::object actions = self.attr(interned<"actions">());
    for (py::handle change : changes) {
        py::object views = self.attr("objects_for_member")(change.attr(interned<"old">()));
        for (py::handle view : views) {
            actions.attr("extend")(view.attr("actions_for")(change));
        }
    }
    call(self, interned<"plan_related">());
}

// Whether what a star import of the module brings in may have changed: names added to a module
// without __all__, an added exported name, an update or deletion of __all__ itself, or an
// __all__ added anywhere.
bool interface_changed(py::object self, py::object actions) {
    py::object base = base_module();
    py::object container_add = base.attr("ContainerObject").attr("Add");
    py::object update = base.attr("ReloadableObject").attr("Update");
    py::object remove = base.attr("ReloadableObject").attr("Delete");
    py::object module_add =
        common::import_attr("tamberlox.keldro.objects.module_object", "ModuleObject").attr("Add");
    // This is the loaded model, so declares_all and exports describe the module before the reload.
    // If its exports hold `b` but not `c`, adding `b` returns true at once, while adding `c`
    // leaves the answer to the checks further down.
    py::object model = self.attr(interned<"member">());
    // The kind of __all__ comes with the value kinds; without them no view is one.
    py::object all_kind = py::none();
    try {
        all_kind = common::import_attr("tamberlox.keldro.objects.value_kinds", "AllObject");
    } catch (py::error_already_set& error) {
        // Only a failed import is tolerated; any other error while loading the value kinds stops
        // the planning.
        if (!error.matches(PyExc_ImportError)) throw;
    }
    for (py::handle action : actions) {
        if (is_instance(action, container_add)) {
            if (!truthy(model.attr("declares_all"))) return true;
            py::object exported = model.attr("exports");
            for (py::handle added : action.attr("added")) {
                if (common::checked(PySequence_Contains(exported.ptr(), added.ptr())) != 0)
                    return true;
            }
        }
        if (!all_kind.is_none() && is_instance(action.attr(interned<"obj">()), all_kind) &&
            (is_instance(action, update) || is_instance(action, remove))) {
            return true;
        }
        if (is_instance(action, module_add)) {
            for (py::handle added : action.attr("added")) {
                if (py::str(added.attr(interned<"name">())).equal(py::str("__all__"))) return true;
            }
        }
    }
    return false;
}

// The models this thread is planning related reloads for, outermost first: a module that leads
// back to one of them is already being reloaded, and planning it again would never end.
py::list planning_chain() {
    py::object local = reload_module().attr("_planning");
    // The attribute belongs to the current thread, so each thread creates its own list the first
    // time it plans.
    if (!py::hasattr(local, "models")) local.attr("models") = py::list();
    // The conversion keeps a reference to the same list and does not copy it. Nested planning
    // relies on this: what one plan_related appends must be seen by those it sets off.
    return local.attr("models");
}

// Collects, per dependent model, the statements to run again, then constructs one
// RelatedModuleUpdate for each. That constructor plans in turn and comes back here, so the whole
// tree of reloads exists before the first action runs. If A and B use each other and A is saved, A
// plans B with the chain at A; B's planning then finds A in the chain and stops there.
void plan_related(py::object self) {
    py::object related = self.attr(interned<"related_updates">());
    // Planned afresh each time: planning twice never gives a module two updates.
    related.attr("clear")();
    py::object actions = builtin("list")(self.attr(interned<"actions">()));
    py::object base = base_module();
    py::object update = base.attr("ReloadableObject").attr("Update");
    py::object container_update = base.attr("ContainerObject").attr("Update");
    py::object info = module_info(self);
    py::object member = self.attr(interned<"member">());

    py::dict reasons;
    // The nodes are kept in a set, so a statement that uses two changed members is listed once.
    auto add_nodes = [&](py::handle model, py::handle nodes) {
        if (!reasons.contains(model)) reasons[model] = py::set();
        reasons[model].attr("update")(nodes);
    };
    for (py::handle action : actions) {
        // Additions, deletions and updates of containers give no usages here. Additions, and
        // changes to `__all__`, can still reach the importing modules through interface_changed.
        if (!is_instance(action, update) || is_instance(action, container_update)) continue;
        py::object trace = action.attr(interned<"obj">()).attr(interned<"member">()).attr("trace");
        for (auto [model, nodes] : py::dict(info.attr("usages_of")(trace))) add_nodes(model, nodes);
    }
    if (interface_changed(self, actions)) {
        for (auto [model, node] : py::dict(info.attr("importers_of")(member))) {
            // An importer comes with a single node, which is wrapped in a tuple because add_nodes
            // iterates over what it is given.
            add_nodes(model, py::make_tuple(node));
        }
    }

    py::list chain = planning_chain();
    // The module goes on the chain before any related update is constructed and must come off on
    // both ways out: an entry left behind would make later reloads on this thread skip the module
    // as if it were still being planned.
    chain.append(member);
    try {
        py::object related_class = reload_module().attr("RelatedModuleUpdate");
        for (auto [model, nodes] : reasons) {
            if (py::len(nodes) == 0 || model.equal(member)) continue;
            if (common::checked(PySequence_Contains(chain.ptr(), model.ptr())) != 0) continue;
            // Core and history are shared with the new update. The shared history is how
            // already_reloaded recognises a module reached by two paths, and how a failure here
            // can also take back what the related updates did.
            related.attr("append")(
                related_class(py::arg("member") = model, py::arg("core") = core_of(self),
                              py::arg("nodes") = builtin("list")(nodes),
                              py::arg("history") = self.attr(interned<"history">())));
        }
    } catch (py::error_already_set&) {
        chain.attr("pop")();
        throw;
    }
    chain.attr("pop")();
}

// The live functions marked with the option: the first function of the first view of each
// marked function member. Other members cannot be called.
void collect_hooks(py::object self, py::object option, py::object target) {
    // Collecting again replaces the earlier hooks instead of adding to them.
    target.attr("clear")();
    py::object function_member =
        common::import_attr("tamberlox.keldro.source_analysis.module_model", "FunctionMember");
    // The walk goes over the loaded model, so a function that is first marked in the text now
    // being loaded is not found by this reload.
    for (py::handle member : self.attr(interned<"member">()).attr("walk")()) {
        if (!is_instance(member, function_member)) continue;
        if (!truthy(member.attr("has_directive")(option))) continue;
        py::object views = self.attr("objects_for_member")(member);
        if (py::len(views) == 0) continue;
        // The program may have rebound the name: then no live function carries the option.
        py::object functions = views[py::int_(0)].attr("functions");
        if (py::len(functions) == 0) continue;
        // The target is a set: a function met twice is one hook, and the hooks have no fixed order
        // among themselves.
        target.attr("add")(functions[py::int_(0)]);
    }
}

void find_reload_hooks(py::object self) {
    const char* directives = "tamberlox.keldro.source_analysis.directives";
    self.attr("collect_hooks")(common::import_attr(directives, "BeforeReload"),
                               self.attr("before_reload_hooks"));
    self.attr("collect_hooks")(common::import_attr(directives, "AfterReload"),
                               self.attr("after_reload_hooks"));
}

// The thread is returned unstarted, so the caller decides whether to wait for it. As a daemon it
// does not keep the program from exiting. An `extra` of None is left out of the arguments:
// run_hook then receives the hook alone.
py::object hook_thread(const char* name, py::handle hook, py::object extra) {
    py::tuple args = extra.is_none() ? py::make_tuple(hook) : py::make_tuple(hook, extra);
    return common::import_attr("threading", "Thread")(
        py::arg("name") = name, py::arg("daemon") = true,
        py::arg("target") = common::cached_import<"tamberlox.reload_hooks", "run_hook">(),
        py::arg("args") = args);
}

// --- Running ------------------------------------------------------------------------------------

// The syntax tree of a model; none for one without a block.
py::object model_tree(py::handle model) {
    py::object block = py::getattr(model, interned<"block">(), py::none());
    if (block.is_none()) return py::none();
    return block.attr(interned<"node">());
}

// The actions copy, shift and compile the statements of the module's trees, and undoing them
// runs the loaded ones again: each of those walks goes as deep as the deepest of the trees.
class ReloadHeadroom {
  public:
    // `new` is read with a default because RelatedModuleUpdate has no such field; ModuleUpdate
    // sets it in get_changes, during construction. Without it, or when it is the loaded model
    // itself, one tree is enough.
    explicit ReloadHeadroom(py::handle self) {
        py::object loaded = self.attr(interned<"member">());
        loaded_.emplace(model_tree(loaded));
        py::object saved = py::getattr(self, "new", py::none());
        if (!saved.is_none() && !saved.is(loaded)) saved_.emplace(model_tree(saved));
    }

  private:
    // Destroyed in reverse order of declaration: the headroom for the saved tree goes first, then
    // the one for the loaded tree.
    std::optional<common::TreeHeadroom> loaded_, saved_;
};

void prepare(py::object self) {
    for (py::handle hook : builtin("list")(self.attr("before_reload_hooks"))) {
        logger().attr(interned<"info">())("Executing before reload hook");
        py::object thread = hook_thread("before-reload", hook, py::none());
        thread.attr("start")();
        // Waits up to five seconds per hook, one hook after the other, then goes on. The timeout
        // does not stop the thread, so a slow hook may still be running while the actions run; an
        // error raised inside it stays in its thread and does not stop the reload.
        thread.attr("join")(5.0);
    }
    py::object file = self.attr(interned<"member">()).attr(interned<"file">());
    send(self, ide_event("ClearErrors")(file));
}

// Everything done here lands in the shared history from `start` on. With three entries before,
// this transaction sits at 3, its two actions at 4 and 5, and a related update at 6 with its
// action at 7. If a later step fails, 7 down to 3 are rolled back and three entries remain. A
// related update that fails has already removed its own part by then.
void execute(py::object self) {
    ReloadHeadroom headroom(self);
    py::object history = self.attr(interned<"history">());
    Py_ssize_t start = py::len(history);
    try {
        // The transaction goes in before its actions, so that undoing newest first reaches its own
        // rollback, which registers the loaded model, after theirs.
        history.attr("append")(self);
        core_of(self).attr("report_action")(self);
        for (py::handle action : builtin("list")(self.attr(interned<"actions">()))) {
            call(action, interned<"run">());
            // An action is recorded once its run has returned; one that raises is not in the
            // history, and undo_entries will not roll it back.
            history.attr("append")(action);
        }
        // The commit waits for the actions, so ModuleUpdate registers the new model after they all
        // succeeded. Frames come next, and the related modules last, because their statements must
        // run against the module as it now is.
        call(self, interned<"commit">());
        if (!py::getattr(core_of(self), "frame_reloader", py::none()).is_none()) {
            call(self, interned<"update_frames">());
        }
        for (py::handle update : builtin("list")(self.attr(interned<"related_updates">()))) {
            call(update, interned<"run">());
        }
    } catch (py::error_already_set&) {
        undo_entries(history, start);
        throw;
    }
}

void update_frames(py::object self) {
    py::object reloader = py::getattr(core_of(self), "frame_reloader", py::none());
    if (reloader.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object actions = self.attr(interned<"actions">());
    py::object frame_actions = builtin("list")(reloader.attr("collect_update_frames")(
        py::arg("path") = self.attr(interned<"member">()).attr(interned<"file">()),
        py::arg("actions") = actions));
    // Added to the transaction's own actions before they run, so that report includes the frames
    // in its event and in the list given to the after-reload hooks.
    actions.attr("extend")(frame_actions);

    // Per file, the line ranges whose profile is cleared: the block of the frame's symbol and the
    // lines of the action. A block at 10 to 20 with an action at 10 to 23 gives two pairs; when
    // both are equal the set keeps one.
    py::dict ranges;
    for (py::handle action : frame_actions) {
        py::object frame = action.attr(interned<"obj">());
        py::object file = frame.attr("file");
        if (!ranges.contains(file)) ranges[file] = py::set();
        py::object block = frame.attr("symbol").attr(interned<"block">());
        ranges[file].attr("add")(py::make_tuple(block.attr(interned<"start_line">()),
                                                block.attr(interned<"end_line">())));
        ranges[file].attr("add")(py::make_tuple(action.attr(interned<"start_line">()),
                                                action.attr(interned<"end_line">())));
    }
    if (truthy(common::import_attr("tamberlox.keldro.environ", "env").attr("time_profile"))) {
        for (auto [file, pairs] : ranges) {
            send(self, ide_event("LineProfileClear")(py::arg("path") = file,
                                                     py::arg("ranges") = builtin("sorted")(pairs)));
        }
    }
    py::object history = self.attr(interned<"history">());
    // Same rule as in execute: run first, then record. An error leaves through execute, which
    // undoes the frame actions along with the rest.
    for (py::handle action : frame_actions) {
        call(action, interned<"run">());
        history.attr("append")(action);
    }
}

void report_steps(py::object self) {
    py::object options =
        common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")();
    py::object e2e =
        common::import_attr("tamberlox.keldro.selftest.test_harness", "TestKind").attr("E2E");
    py::object kind = options.attr("test_kind");
    if (kind.equal(e2e)) {
        common::import_attr("tamberlox.keldro.utils.common", "sleep")(0.5);
    }
    py::object actions = self.attr(interned<"actions">());
    py::object file = self.attr(interned<"member">()).attr(interned<"file">());
    send(self, ide_event("ModuleUpdateEvent")(file, py::arg("actions") = actions));
    py::list public_actions;
    // All actions are converted before the first hook starts, so a conversion that fails takes the
    // run back without any after-reload hook having been called.
    for (py::handle action : actions) public_actions.append(action.attr("to_public")());
    for (py::handle hook : builtin("list")(self.attr("after_reload_hooks"))) {
        logger().attr(interned<"info">())("Executing after reload hook");
        // Not joined, unlike the hooks before the reload: the reload does not wait for them, and
        // an error in one cannot undo it. All of them receive the same list object.
        hook_thread("after-reload", hook, public_actions).attr("start")();
    }
}

// A report that fails after the run took its place in the history takes the run back too.
void report(py::object self) {
    // The headroom taken in execute ended with that call, and undoing from here walks the same
    // trees again.
    ReloadHeadroom headroom(self);
    try {
        report_steps(self);
    } catch (py::error_already_set&) {
        py::object history = self.attr(interned<"history">());
        Py_ssize_t start = position_in(history, self);
        // From its own position on, the history holds this run's actions and the related updates
        // it started. A position of -1 means there is nothing of this run left to undo, and the
        // error just goes on.
        if (start >= 0) undo_entries(history, start);
        throw;
    }
}

// Undoes the commit alone, by registering the loaded model again. The live objects are put back by
// the rollbacks of the actions, which have their own entries in the history.
void rollback(py::object self) {
    module_info(self).attr("add_model")(self.attr(interned<"member">()));
}

// Lines of the loaded model's block. Unlike model_tree this has no fallback: a member without a
// block raises an error.
py::object block_line(py::object self, const char* which) {
    return self.attr(interned<"member">()).attr(interned<"block">()).attr(which);
}

}  // namespace

void bind_transaction(py::module_& m) {
    py::object base = base_module();
    py::object any = any_type();
    py::object list_of = common::import_attr("typing", "List");
    py::object action = base.attr("ReloadAction");
    py::object cls =
        common::ClassBuilder(m, "ModuleReloadTransaction", py::make_tuple(action))
            .field("obj", base.attr("ReloadableObject"), not_a_parameter())
            .field("core", any)
            .field("member", any)
            .field("history", list_of[action])
            .field("actions", list_of[action], new_each_time("list"))
            .field("related_updates", list_of[action], new_each_time("list"))
            .field("objects_cache", common::import_attr("typing", "Dict")[py::make_tuple(any, any)],
                   new_each_time("dict"))
            .field("before_reload_hooks", common::import_attr("typing", "Set")[any],
                   new_each_time("set"))
            .field("after_reload_hooks", common::import_attr("typing", "Set")[any],
                   new_each_time("set"))
            .method("__post_init__", &post_init)
            .method("execute", &execute)
            .method("update_frames", &update_frames)
            .method("commit", [](py::object) {})
            .method("collect_hooks", &collect_hooks, py::arg("option"), py::arg("target"))
            .method("find_reload_hooks", &find_reload_hooks)
            .method("get_start_line",
                    [](py::object self) { return block_line(self, "start_line"); })
            .method("get_end_line", [](py::object self) { return block_line(self, "end_line"); })
            .method("prepare", &prepare)
            .method("report", &report)
            .method("get_changes",
                    [](py::object) -> py::object {
                        // Planning starts with get_changes, so constructing this class directly
                        // fails in post_init; a subclass has to supply it.
                        PyErr_SetNone(PyExc_NotImplementedError);
                        throw py::error_already_set();
                    })
            .method("objects_for_member", &objects_for_member, py::arg("member"))
            .method("plan_related", &plan_related)
            .method("plan_actions", &plan_actions)
            .method("rollback", &rollback)
            .build_dataclass(py::dict(base.attr("ACTION_DATACLASS_OPTIONS")));
    // Has to follow build_dataclass, since it wraps the constructor generated there. The
    // subclasses get generated constructors of their own, which is why bind_module_updates does
    // the same for each.
    accept_old_keyword(cls);
    // base_steps finds the class under this name whenever a method runs, so the name must stay
    // bound to this very class: super raises TypeError for an object that is not an instance of
    // it.
    m.attr("ModuleReloadTransaction") = cls;
}

}  // namespace tamberlox::keldro::objects::reload
