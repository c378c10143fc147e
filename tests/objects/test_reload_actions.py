"""Reload actions: their lines and descriptions, a run (log line, change, report to the Core),
rollback, the public view, equality; and the stateful action, which puts back its container's
namespace as it was just before it executed."""

import abc
import dataclasses
import inspect

import pytest

from support.object_views import LiveContainer, install_core, remove_core
from tamberlox.keldro import public
from tamberlox.keldro.objects import base
from tamberlox.keldro.objects.base import (
    ACTION_DATACLASS_OPTIONS,
    BaseObject,
    ReloadAction,
    StatefulAction,
)
from tamberlox.keldro.telemetry.sanitizer import sanitizer

# The log manager names the loggers of the core below its package.
LOGGER = "objects.base"


def action_kind(class_name, base=ReloadAction, /, **body):
    return dataclasses.dataclass(**ACTION_DATACLASS_OPTIONS)(type(class_name, (base,), body))


def executing(records):
    return [r.getMessage() for r in records if r.msg.startswith("Executing action ")]


class Block:
    def __init__(self, start_line, end_line):
        self.start_line = start_line
        self.end_line = end_line


class Member:
    """A member with just what an action reads of it."""

    def __init__(self, start_line, end_line, relative_name="a.b", kind="Function"):
        self.block = Block(start_line, end_line)
        self.relative_name = relative_name
        self.full_name = "pkg." + relative_name
        self.kind = kind


def test_record_shape():
    assert ACTION_DATACLASS_OPTIONS == {"repr": False}
    assert ReloadAction.__bases__ == (abc.ABC,)
    assert StatefulAction.__bases__ == (ReloadAction, abc.ABC)
    assert [f.name for f in dataclasses.fields(ReloadAction)] == [
        "obj",
        "start_line",
        "end_line",
        "blink",
    ]
    assert [f.name for f in dataclasses.fields(StatefulAction)][4:] == [
        "parent",
        "namespace_snapshot",
        "namespace_owner",
    ]
    for kind in (ReloadAction, StatefulAction):
        assert list(inspect.signature(kind).parameters) == ["obj"]
    assert (ReloadAction.name, StatefulAction.name) == ("Action", "Update")


@pytest.mark.parametrize(
    "lines, suffix", [((3, 5), "(3-5)"), ((3, 3), "(3)"), ((10, 14), "(10-14)"), ((10, 10), "(10)")]
)
@pytest.mark.parametrize("kind, word", [(ReloadAction, "Action"), (StatefulAction, "Update")])
def test_descriptions(lines, suffix, kind, word):
    action = kind(BaseObject(None, None, Member(*lines)))
    assert (action.start_line, action.end_line) == lines
    assert action.describe() == word + " BaseObject: a.b" + suffix
    assert repr(action) == action.describe(sanitize=False)
    assert action.describe(True) == word + " BaseObject: " + sanitizer.full_name("a.b") + suffix
    assert sanitizer.describe_action(action) == action.describe(sanitize=True)


def test_description_of_a_real_member(views):
    action = ReloadAction(views.view("C.f"))
    assert (action.start_line, action.end_line) == (4, 5)
    assert repr(action) == "Action BaseObject: C.f(4-5)"
    single = ReloadAction(views.view("x"))
    assert repr(single) == "Action BaseObject: x(1)"


def test_sanitised_and_plain_descriptions_are_equal_without_anonymising(views, plain_names):
    action = ReloadAction(views.view("C.f"))
    assert action.describe(True) == action.describe(False) == "Action BaseObject: C.f(4-5)"


@pytest.mark.parametrize(
    "kind, member, lines, expected",
    [
        (ReloadAction, Member(7, 7), (7, 7), "Action Function: a.b(7)"),
        (ReloadAction, Member(1, 1, "C", "Class"), (4, 9), "Action Class: C(4-9)"),
        (StatefulAction, Member(1, 1, "x", "Variable"), (2, 2), "Update Variable: x(2)"),
    ],
)
def test_member_descriptions(kind, member, lines, expected):
    assert kind.describe_member(member, *lines) == expected
    sanitised = kind.describe_member(member, *lines, sanitize=True)
    assert sanitised == expected.replace(
        member.relative_name + "(", sanitizer.full_name(member.relative_name) + "("
    )


def test_the_kind_word_and_the_view_come_from_the_classes(views):
    update = action_kind("Update", name="Update")
    view_kind = dataclasses.dataclass(repr=False, eq=False)(
        type("Route", (BaseObject,), {"namespace": "web", "type_name": "Route"})
    )
    action = update(views.view("C.f", kind=view_kind))
    assert repr(action) == "Update web.Route: C.f(4-5)"


def test_lines_are_taken_once_through_the_line_operations(views):
    shifted = action_kind(
        "Shifted", get_start_line=lambda self: 100, get_end_line=lambda self: 101
    )
    assert repr(shifted(views.view("x"))) == "Action BaseObject: x(100-101)"
    member = Member(3, 4)
    action = ReloadAction(BaseObject(None, None, member))
    member.block = Block(8, 9)
    assert (action.start_line, action.end_line) == (3, 4)


def test_blink_is_on_and_no_constructor_argument(views):
    action = ReloadAction(views.view("x"))
    assert action.blink is True
    with pytest.raises(TypeError):
        ReloadAction(views.view("x"), blink=False)


def test_a_plain_action_logs_and_fails_before_the_core(views, core, records):
    action = ReloadAction(views.view("C.f"))
    with pytest.raises(NotImplementedError) as raised:
        action.run()
    assert raised.value.args == ()
    assert executing(records) == ["Executing action " + action.describe(sanitize=True)]
    assert {(r.name, r.levelname) for r in records if r.msg.startswith("Executing")} == {
        (LOGGER, "INFO")
    }
    assert core.reported == []
    assert action.rollback() is None


def test_run_logs_executes_and_reports(views, core, records):
    seen = []

    def execute(self):
        seen.append((executing(records), list(core.reported)))

    action = action_kind("Update", execute=execute, name="Update")(views.view("C.f"))
    assert action.run() is None
    described = "Executing action Update BaseObject: " + sanitizer.full_name("C.f") + "(4-5)"
    assert seen == [([described], [])]
    assert core.reported == [action] and core.reported[0] is action
    assert executing(records) == [described]


def test_the_log_line_ends_in_the_placeholder_when_describing_fails(core, records):
    class Unnamed:
        block = Block(1, 1)

        @property
        def relative_name(self):
            raise LookupError("no name")

    action = action_kind("Done", execute=lambda self: None)(BaseObject(None, None, Unnamed()))
    action.run()
    assert executing(records) == ["Executing action <sanitize_fail>"]
    assert core.reported == [action]
    with pytest.raises(LookupError):
        repr(action)


STEPS = ["prepare", "execute", "report"]


@pytest.mark.parametrize("failing", STEPS)
def test_a_failing_step_ends_the_run(views, core, failing):
    calls = []

    def step(name):
        def run_step(self):
            calls.append(name)
            if name == failing:
                raise ValueError(name)

        return run_step

    steps = {name: step(name) for name in STEPS + ["rollback"]}
    action = action_kind("Steps", **steps)(views.view("x"))
    with pytest.raises(ValueError, match=failing):
        action.run()
    # A failed prepare has changed nothing; after execute began, the change is taken back.
    rolled_back = ["rollback"] if failing != "prepare" else []
    assert calls == STEPS[: STEPS.index(failing) + 1] + rolled_back
    assert core.reported == []


def test_a_change_that_fails_halfway_is_taken_back_before_the_error_leaves(views, core):
    live = {"a": 1}

    def execute(self):
        live["a"] = 2
        live["b"] = 3
        raise KeyError("halfway")

    def rollback(self):
        live.clear()
        live["a"] = 1

    action = action_kind("Halfway", execute=execute, rollback=rollback)(views.view("x"))
    with pytest.raises(KeyError, match="halfway"):
        action.run()
    assert live == {"a": 1}


def test_a_failing_rollback_is_logged_and_the_run_keeps_its_own_error(views, core, records):
    def rollback(self):
        raise OSError("cannot undo")

    action = action_kind("Stuck", execute=lambda self: 1 / 0, rollback=rollback)(views.view("x"))
    with pytest.raises(ZeroDivisionError):
        action.run()
    warnings = [r for r in records if r.levelname == "WARNING"]
    assert [r.msg for r in warnings] == [
        "Could not roll back failed action " + action.describe(sanitize=True)
    ]
    assert warnings[0].data == {"error": "OSError"}


def test_run_without_a_core_takes_the_change_back(views):
    changed = []
    action = action_kind(
        "Done", execute=lambda self: changed.append(self), rollback=lambda self: changed.remove(self)
    )(views.view("x"))
    with pytest.raises(RuntimeError, match="^Core not ready$"):
        action.run()
    assert changed == []


def test_the_core_is_looked_up_at_each_report(views, core):
    action = action_kind("Done", execute=lambda self: None)(views.view("x"))
    action.run()
    remove_core()
    try:
        with pytest.raises(RuntimeError, match="Core not ready"):
            action.report()
    finally:
        install_core(core)
    assert core.reported == [action]


def test_a_replaced_logger_is_used(views, core, monkeypatch):
    lines = []
    logger = type("Logger", (), {"info": lambda self, text: lines.append(text)})()
    monkeypatch.setattr(base, "logger", logger)
    action_kind("Done", execute=lambda self: None)(views.view("x")).run()
    assert lines == ["Executing action Action BaseObject: " + sanitizer.full_name("x") + "(1)"]


def test_public_views(views):
    value = object()
    action = ReloadAction(views.view("C.f", value))
    shown = action.to_public()
    assert type(shown) is public.Action
    assert type(shown.obj) is public.Object
    assert (shown.obj.py_obj, shown.obj.fullname) == (value, "pkg.mod.C.f")
    assert shown.obj.module == views.module.to_public()
    update = action_kind("Update", to_public=lambda self: self.build_public(public.Update))
    assert type(update(views.view("x")).to_public()) is public.Update
    assert type(action.build_public(public_type=public.DeepUpdate)) is public.DeepUpdate


def test_equality(views):
    view = views.view("C.f")
    other_kind = action_kind("Other")
    action = ReloadAction(view)
    assert action == ReloadAction(view)
    assert action != ReloadAction(views.view("C.f"))
    assert action != other_kind(view)
    switched_off = ReloadAction(view)
    switched_off.blink = False
    assert action != switched_off
    moved = ReloadAction(view)
    moved.end_line = 7
    assert action != moved


@pytest.mark.parametrize("kind", [ReloadAction, StatefulAction, action_kind("Sub")])
def test_actions_are_not_hashable(views, kind):
    action = kind(views.view("x"))
    with pytest.raises(TypeError):
        hash(action)
    with pytest.raises(TypeError):
        {action}


def test_stateful_actions_compare_before_and_after_they_ran(views):
    """Their container and snapshot are unset at first; the snapshot holds the developer's
    values, which need not be comparable."""

    class Incomparable:
        def __eq__(self, other):
            raise ValueError("cannot compare")

    view = views.view("x")
    first, second = StatefulAction(view), StatefulAction(view)
    assert first == second
    for action in (first, second):
        action.namespace_owner = LiveContainer(value=Incomparable())
        action.prepare()
    first.namespace_owner = second.namespace_owner
    assert first == second
    assert first != StatefulAction(views.view("x"))


@pytest.fixture
def container():
    return LiveContainer(kept=[1], rebound="old", removed="gone")


def stateful(views, container, execute):
    action = action_kind("Add", StatefulAction, name="Add", execute=execute)(views.view("x"))
    action.namespace_owner = container
    return action


def change_namespace(self):
    namespace = self.namespace_owner.namespace_dict()
    namespace["added"] = "new"
    namespace["rebound"] = "new"
    del namespace["removed"]
    namespace["kept"].append(2)


def test_stateful_action_puts_the_namespace_back(views, container, core, records):
    live = container.live.__dict__
    kept, rebound = live["kept"], live["rebound"]
    action = stateful(views, container, change_namespace)
    action.run()
    assert executing(records) == ["Executing action " + action.describe(True)]
    assert core.reported == [action]
    snapshot = action.namespace_snapshot
    assert type(snapshot) is dict and snapshot is not live
    assert {k: snapshot[k] for k in ("kept", "rebound", "removed")} == {
        "kept": [1, 2],
        "rebound": "old",
        "removed": "gone",
    }
    assert "added" not in snapshot
    action.rollback()
    assert container.applied == [snapshot]
    assert "added" not in live
    assert (live["removed"], live["rebound"]) == ("gone", "old")
    assert live["rebound"] is rebound
    # the old binding comes back, not the old state of a mutated value
    assert live["kept"] is kept and kept == [1, 2]


def test_stateful_action_snapshots_when_it_is_prepared(views, container):
    action = stateful(views, container, change_namespace)
    container.live.before = 1
    action.prepare()
    container.live.after = 2
    action.rollback()
    assert hasattr(container.live, "before") and not hasattr(container.live, "after")


def test_stateful_action_preconditions(views, records, container):
    action = StatefulAction(views.view("x"))
    assert action.namespace_owner is NotImplemented
    for name in ("parent", "namespace_snapshot"):
        assert not hasattr(action, name)
    with pytest.raises(AttributeError, match="namespace_dict"):
        action.prepare()
    assert executing(records) == ["Executing action " + action.describe(True)]
    action.namespace_owner = container
    with pytest.raises(AttributeError, match="namespace_snapshot"):
        action.rollback()


def test_stateful_steps_go_through_the_class_order(views, container, records):
    """A class placed between the stateful action and the base is honoured by both steps."""
    calls = []

    @dataclasses.dataclass(**ACTION_DATACLASS_OPTIONS)
    class Tracing(ReloadAction):
        def __post_init__(self):
            calls.append("post_init")
            super().__post_init__()

        def prepare(self):
            calls.append("prepare")
            super().prepare()

    @dataclasses.dataclass(**ACTION_DATACLASS_OPTIONS)
    class Traced(StatefulAction, Tracing):
        pass

    action = Traced(views.view("C"))
    action.namespace_owner = container
    action.prepare()
    assert calls == ["post_init", "prepare"]
    assert (action.start_line, action.end_line) == (3, 5)
    assert action.namespace_snapshot == container.live.__dict__
    assert len(executing(records)) == 1
