"""The reload of real modules loaded from files in `tmp_path`, through the real source
processor, differ, kinds and registries: what a save changes in the running module, what the
history, the Core and the IDE receive, the developer's reload functions, the modules that depend
on the saved one, packages, and a failure at any point taking everything back."""

import gc
import sys
import threading

import pytest

from support.reload_engine import ClearErrors, ModuleUpdateEvent, ReloadCore
from tamberlox.keldro import public
from tamberlox.keldro.foundation.errors import UserError
from tamberlox.keldro.objects import module_reload
from tamberlox.keldro.objects.module_reload import ModuleUpdate, RelatedModuleUpdate
from tamberlox.keldro.source_analysis.directives import AfterReload, BeforeReload


LOADED = """\
x = 1


def f():
    return x


class C:
    def m(self):
        return "m1"
"""

SAVED = """\
x = 2


def f():
    return x * 10


class C:
    def m(self):
        return "m2"


def g():
    return "g"
"""


def state_of(module):
    """Every binding of the module and of its class, with the code of each function."""
    def entries(namespace):
        return {
            name: (value, getattr(value, "__code__", None))
            for name, value in namespace.items()
            if name != "__builtins__"
        }

    return entries(vars(module)), entries(vars(module.C))


def test_a_save_reloads_the_module_and_registers_its_new_model(project, engine):
    module = project.load("pkg.mod", LOADED)
    old_model = project.model("pkg.mod")
    obj = module.C()
    project.save("pkg.mod", SAVED)
    history = []
    update = ModuleUpdate(old=old_model, core=engine, history=history)

    assert update.member is old_model
    # The kind words are the kinds' own.
    assert [a.describe().split(": ")[1] for a in update.actions] == [
        "x(1)",
        "f(4-5)",
        "C.m(9-10)",
        "g(13-14)",
    ]
    update.run()

    assert (module.x, module.f(), obj.m(), module.g()) == (2, 20, "m2", "g")
    assert history == [update, *update.actions]
    assert engine.reported[0] is update
    assert project.model("pkg.mod") is update.new
    path = project.path("pkg.mod")
    assert engine.ide_client.sent == [
        ClearErrors(path),
        ModuleUpdateEvent(path, list(update.actions)),
    ]
    assert repr(update) == "Update Module: pkg.mod"
    assert isinstance(update.to_public(), public.Update)
    assert update.to_public().obj.py_obj is module


def test_a_second_save_is_compared_with_the_model_of_the_first(project, engine):
    module = project.load("pkg.mod", LOADED)
    project.save("pkg.mod", SAVED)
    project.update("pkg.mod").run()
    project.save("pkg.mod", SAVED.replace("x = 2", "x = 3"))
    second = project.update("pkg.mod")
    assert [a.describe() for a in second.actions] == ["Update Variable: x(1)"]
    second.run()
    assert module.x == 3


def test_a_save_that_changes_nothing_still_reports_to_the_ide(project, engine):
    project.load("pkg.mod", LOADED)
    update = project.update("pkg.mod")
    update.run()
    path = project.path("pkg.mod")
    assert update.actions == []
    assert engine.ide_client.sent == [ClearErrors(path), ModuleUpdateEvent(path, [])]


POSITIONS = range(4)


@pytest.mark.parametrize("position", POSITIONS)
@pytest.mark.parametrize("after_change", [False, True], ids=["before", "after"])
def test_a_failing_action_leaves_everything_as_before(project, engine, position, after_change):
    module = project.load("pkg.mod", LOADED)
    old_model = project.model("pkg.mod")
    before = state_of(module)
    project.save("pkg.mod", SAVED)
    history = []
    update = project.update("pkg.mod", history)
    failing = update.actions[position]
    execute = failing.execute

    def fail():
        if after_change:
            execute()
        raise RuntimeError("failed")

    failing.execute = fail
    with pytest.raises(RuntimeError, match="failed"):
        update.run()

    after = state_of(module)
    assert after[0].keys() == before[0].keys() and after[1].keys() == before[1].keys()
    for name, (value, code) in before[0].items():
        assert after[0][name][0] is value and after[0][name][1] is code, name
    for name, (value, code) in before[1].items():
        assert after[1][name][0] is value and after[1][name][1] is code, name
    assert (module.x, module.f(), module.C().m()) == (1, 1, "m1")
    assert project.model("pkg.mod") is old_model
    assert history == []


def test_a_failing_report_takes_back_the_run(project, engine, monkeypatch):
    module = project.load("pkg.mod", LOADED)
    before = state_of(module)
    project.save("pkg.mod", SAVED)
    history = []
    update = project.update("pkg.mod", history)

    def refuse(event):
        if isinstance(event, ModuleUpdateEvent):
            raise ConnectionError("ide gone")

    monkeypatch.setattr(engine.ide_client, "send", refuse)
    with pytest.raises(ConnectionError):
        update.run()
    assert {name: value for name, (value, _) in state_of(module)[0].items()} == {
        name: value for name, (value, _) in before[0].items()
    }
    assert module.f.__code__ is before[0]["f"][1]
    assert history == []


HOOKS = """\
import threading

calls = []
done = threading.Event()


#tamberlox:before_reload
def before():
    calls.append(("before", threading.current_thread().name))


#tamberlox:after_reload
def after(actions):
    calls.append(("after", threading.current_thread().name, actions))
    done.set()


#tamberlox:before_reload
class Marked:
    pass


value = 1
"""


def test_before_and_after_reload_functions_run_in_their_threads(project, engine):
    module = project.load("pkg.hooks", HOOKS)
    project.save("pkg.hooks", HOOKS.replace("value = 1", "value = 2"))
    update = project.update("pkg.hooks")
    assert update.before_reload_hooks == {module.before}
    assert update.after_reload_hooks == {module.after}
    update.run()
    assert module.done.wait(10)
    (before, after) = module.calls
    assert before == ("before", "before-reload")
    assert after[:2] == ("after", "after-reload")
    assert [type(a) for a in after[2]] == [public.Update]
    assert module.value == 2


def test_a_failing_reload_function_prints_and_the_reload_goes_on(project, engine, capfd):
    first_line = '    calls.append(("before"'
    source = HOOKS.replace(first_line, '    raise ValueError("hook broke")\n' + first_line)
    module = project.load("pkg.hooks", source)
    project.save("pkg.hooks", source.replace("value = 1", "value = 2"))
    project.update("pkg.hooks").run()
    assert module.done.wait(10)
    assert module.value == 2
    assert "hook broke" in capfd.readouterr().err


def test_a_marked_name_the_program_rebound_is_no_hook(project, engine):
    module = project.load("pkg.hooks", HOOKS)
    # The function object goes: the marked name now holds a value no view of it finds.
    module.before = None
    gc.collect()
    project.save("pkg.hooks", HOOKS.replace("value = 1", "value = 2"))
    update = project.update("pkg.hooks")
    assert update.before_reload_hooks == set()
    update.run()
    assert module.done.wait(10)
    assert module.value == 2


def test_collect_hooks_takes_only_functions(project, engine):
    project.load("pkg.hooks", HOOKS)
    update = project.update("pkg.hooks")
    found = set()
    update.collect_hooks(BeforeReload, found)
    assert [f.__name__ for f in found] == ["before"]
    update.collect_hooks(AfterReload, found)
    assert [f.__name__ for f in found] == ["after"]


PROVIDER = """\
__all__ = ["f", "h"]


def f():
    return 1


def h():
    return "h"
"""

# A new exported function: what a star import of the provider brings in changes.
WIDENED = PROVIDER.replace('["f", "h"]', '["f", "h", "k"]') + """

def k():
    return "k"
"""

USER = """\
from pkg.provider import *

doubled = f() * 2
"""


def related_of(update):
    return [(type(u).__name__, u.member.full_name) for u in update.related_updates]


def test_a_changed_interface_reloads_the_star_importers_once(project, engine):
    project.load("pkg.provider", PROVIDER)
    user = project.load("pkg.user", USER)
    user_model = project.model("pkg.user")
    project.save("pkg.provider", WIDENED)
    history = []
    update = project.update("pkg.provider", history)
    assert related_of(update) == [("RelatedModuleUpdate", "pkg.user")]
    update.plan_related()
    assert related_of(update) == [("RelatedModuleUpdate", "pkg.user")]
    update.run()

    assert user.k() == "k"
    transactions = [e for e in history if isinstance(e, module_reload.ModuleReloadTransaction)]
    assert [t.member.full_name for t in transactions] == ["pkg.provider", "pkg.user"]
    user_path = project.path("pkg.user")
    assert [e for e in engine.ide_client.sent if e.path == user_path] == [
        ClearErrors(user_path),
        ModuleUpdateEvent(user_path, list(transactions[1].actions)),
    ]
    assert repr(transactions[1]) == "Update RelatedModule: pkg.user"
    assert type(transactions[1].to_public()) is public.Action
    # The related file did not change: its loaded model stays registered.
    assert project.model("pkg.user") is user_model


def test_a_module_already_reloaded_is_left_alone(project, engine):
    project.load("pkg.provider", PROVIDER)
    project.load("pkg.user", USER)
    project.save("pkg.provider", WIDENED)
    history = []
    update = project.update("pkg.provider", history)
    update.run()
    sent = len(engine.ide_client.sent)
    again = RelatedModuleUpdate(
        member=project.model("pkg.user"),
        core=engine,
        history=history,
        nodes=list(update.related_updates[0].nodes),
    )
    entries = len(history)
    again.run()
    assert len(history) == entries
    assert len(engine.ide_client.sent) == sent


def test_an_unsaved_edit_of_a_related_file_neither_fails_nor_is_lost(project, engine):
    project.load("pkg.provider", PROVIDER)
    user = project.load("pkg.user", USER)
    user_model = project.model("pkg.user")
    project.save("pkg.provider", WIDENED)
    update = project.update("pkg.provider")
    project.save("pkg.user", USER + "broken = (\n")
    update.run()
    assert user.k() == "k"
    assert project.model("pkg.user") is user_model
    # Its next save is compared with the loaded version: the edit is a change.
    project.save("pkg.user", USER + "late = 3\n")
    later = project.update("pkg.user")
    assert "late(4)" in [a.describe().split(": ")[1] for a in later.actions]


def test_only_a_change_of_the_interface_reloads_star_importers(project, engine):
    project.load("pkg.provider", PROVIDER)
    project.load("pkg.user", USER)
    project.save("pkg.provider", PROVIDER.replace("return 1", "return 5"))
    assert related_of(project.update("pkg.provider")) == []
    project.save("pkg.provider", PROVIDER.replace('["f", "h"]', '["f"]'))
    assert related_of(project.update("pkg.provider")) == [("RelatedModuleUpdate", "pkg.user")]


def test_a_failing_related_update_takes_back_the_whole_reload(project, engine):
    provider = project.load("pkg.provider", PROVIDER)
    user = project.load("pkg.user", USER)
    provider_model = project.model("pkg.provider")
    before = dict(vars(provider)), dict(vars(user))
    project.save("pkg.provider", WIDENED)
    history = []
    update = project.update("pkg.provider", history)
    related = update.related_updates[0]
    execute = related.actions[-1].execute

    def fail():
        execute()
        raise RuntimeError("late")

    related.actions[-1].execute = fail
    with pytest.raises(RuntimeError, match="late"):
        update.run()
    assert dict(vars(provider)) == before[0] and dict(vars(user)) == before[1]
    assert project.model("pkg.provider") is provider_model
    assert history == []


def submodule_entries(model):
    return [m for k, m in model.members.items() if str(k) == "sub"]


def test_a_package_keeps_its_loaded_submodules(project, engine):
    package = sys.modules["pkg"]
    sub = project.load("pkg.sub", "value = 1\n")
    project.save("pkg.sub", "value = 2\n")
    project.update("pkg.sub").run()
    (entry,) = submodule_entries(project.model("pkg"))
    assert list(entry.redefinitions) == []

    project.save("pkg", "flag = True\n")
    update = project.update("pkg")
    assert [a.describe() for a in update.actions] == ["Add Variable: flag(1)"]
    update.run()
    assert package.sub is sub and package.flag is True
    assert len(submodule_entries(project.model("pkg"))) == 1

    project.save("pkg", "flag = False\n")
    project.update("pkg").run()
    assert package.sub is sub and package.flag is False


def test_the_frame_step_runs_the_frame_actions_after_the_planned_ones(project, engine, monkeypatch):
    import dataclasses
    from types import SimpleNamespace

    from support.reload_engine import LineProfileClear
    from tamberlox.keldro.environ import env
    from tamberlox.keldro.objects.base import ACTION_DATACLASS_OPTIONS, ReloadAction

    ran = []

    @dataclasses.dataclass(**ACTION_DATACLASS_OPTIONS)
    class FrameAction(ReloadAction):
        def get_start_line(self):
            return 5

        def get_end_line(self):
            return 5

        def execute(self):
            ran.append(self)

        def to_public(self):
            return public.UpdateFrame(obj=None)

    class FrameReloader:
        def collect_update_frames(self, path, actions):
            self.asked = (path, list(actions))
            member = next(m for m in project.model("pkg.mod").walk() if m.relative_name == "f")
            return [FrameAction(SimpleNamespace(file=path, symbol=member))]

    monkeypatch.setattr(env, "time_profile", True, raising=False)
    engine.frame_reloader = FrameReloader()
    project.load("pkg.mod", LOADED)
    project.save("pkg.mod", SAVED)
    history = []
    update = project.update("pkg.mod", history)
    planned = list(update.actions)
    update.run()
    (frame_action,) = ran
    assert engine.frame_reloader.asked == (project.path("pkg.mod"), planned)
    assert update.actions == planned + [frame_action]
    assert history == [update, *planned, frame_action]
    path = project.path("pkg.mod")
    assert LineProfileClear(path=path, ranges=[(4, 5), (5, 5)]) in engine.ide_client.sent


class RecordedUses:
    """The Core's module registry, answering `usages_of` from a table of (module name, function
    name) -> (using module name, name of the using function)."""

    def __init__(self, project, table):
        self.registry = project.core.source_registry
        self.project = project
        self.table = table

    def __getattr__(self, name):
        return getattr(self.registry, name)

    def usages_of(self, trace):
        found = {}
        for (module, used), (user, using) in self.table.items():
            if str(trace) != f"{module}.{used}":
                continue
            model = self.project.model(user)
            node = next(m for m in model.walk() if m.relative_name == using).block.node
            found[model] = {node}
        return found


def test_modules_that_use_each_other_are_planned_once(project, engine, monkeypatch):
    a = project.load("pkg.a", "def f():\n    return 1\n\n\ndef h():\n    return 2\n")
    b = project.load("pkg.b", "def g():\n    return 3\n")
    table = {
        ("pkg.a", "f"): ("pkg.b", "g"),
        ("pkg.b", "g"): ("pkg.a", "h"),
        ("pkg.a", "h"): ("pkg.b", "g"),
    }
    uses = RecordedUses(project, table)
    monkeypatch.setattr(ReloadCore, "module_info", property(lambda self: uses))
    project.save("pkg.a", "def f():\n    return 10\n\n\ndef h():\n    return 2\n")
    history = []
    update = project.update("pkg.a", history)
    assert related_of(update) == [("RelatedModuleUpdate", "pkg.b")]
    assert update.related_updates[0].related_updates == []
    update.run()
    assert (a.f(), b.g()) == (10, 3)


def test_a_save_that_does_not_parse_fails_before_anything_runs(project, engine):
    module = project.load("pkg.mod", LOADED)
    model = project.model("pkg.mod")
    project.save("pkg.mod", "def broken(:\n")
    history = []
    with pytest.raises(UserError):
        project.update("pkg.mod", history)
    assert history == [] and engine.ide_client.sent == []
    assert project.model("pkg.mod") is model and module.x == 1

