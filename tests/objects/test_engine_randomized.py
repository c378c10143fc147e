"""Random sequences of edits of one small module, each reloaded through the real engine (source
processor, differ, kinds, module reload transaction) and checked against a fresh import of the
same text; bad versions in between must leave the module exactly as it was.

The seeds and the number of steps come from `--engine-seeds` and `--engine-rounds`; a failure
names the seed and the step and shows both texts, so `--engine-seeds=<seed>` replays it.
"""

import difflib
import random
import traceback
import types

import pytest

from support import engine_edits as edits
from tamberlox.keldro.foundation.errors import UserError

SLOTS = (
    edits.FUNCTIONS + edits.VALUES + edits.CLASS + edits.ENUMS + edits.DATACLASSES + edits.EXPORTS
)

# Takes its references the way another module of the program does; the engine re-points the
# bindings of namespaces when it replaces a function.
USER = "from pkg.mod import f, g, h, sq, Shape, Color, Point, TABLE, ITEMS, PAIR\n"


def seeds_of(spec):
    seeds = []
    for part in spec.split(","):
        first, _, last = part.partition("-")
        seeds.extend(range(int(first), int(last or first) + 1))
    return seeds


def pytest_generate_tests(metafunc):
    if "seed" in metafunc.fixturenames:
        metafunc.parametrize("seed", seeds_of(metafunc.config.getoption("engine_seeds")))


def fresh_import(text, path):
    module = types.ModuleType("pkg.mod")
    module.__file__ = str(path)
    exec(compile(text, str(path), "exec"), module.__dict__)
    return module


class Session:
    """The live module, the references taken at the start, and what each step checks."""

    def __init__(self, project, slots, seed):
        self.project = project
        self.slots = slots
        self.rng = random.Random(seed)
        self.seed = seed
        self.choice = {slot.name: 0 for slot in slots}
        self.text = edits.render(slots, self.choice)
        self.module = project.load("pkg.mod", self.text)
        self.user = project.load("pkg.user", USER)
        names = edits.stable_names(slots)
        functions = [n for n in names if callable(getattr(self.module, n)) and n != "Shape"]
        functions = [n for n in functions if not isinstance(getattr(self.module, n), type)]
        # A test's own references: a mapping, a list of callbacks, an instance and its bound
        # methods. A number, a text or a tuple is a new value after the reload: only the
        # module's own binding follows it.
        self.refs = {
            name: getattr(self.module, name)
            for name in names
            if isinstance(getattr(self.module, name), (dict, list, type, types.FunctionType))
        }
        self.callbacks = [(name, getattr(self.module, name)) for name in functions]
        self.instance = self.module.Shape()
        self.bound = {
            name: getattr(self.instance, name)
            for name, value in vars(self.module.Shape).items()
            if callable(value) and not name.startswith("__")
        }
        self.decorators_changed = False
        self.started = edits.observe(vars(self.module))

    def fail(self, step, old, new, what):
        diff = "".join(
            difflib.unified_diff(
                old.splitlines(True), new.splitlines(True), "before the step", "the step"
            )
        )
        pytest.fail(
            f"seed {self.seed}, step {step}: {what}\n{diff}\n"
            f"--- version before the step\n{old}\n--- version of the step\n{new}",
            pytrace=False,
        )

    def reload(self, text):
        self.project.save("pkg.mod", text)
        self.project.update("pkg.mod").run()

    def good_step(self, step, choice):
        text = edits.render(self.slots, choice)
        try:
            self.reload(text)
        except (Exception, UserError):
            self.fail(step, self.text, text, "the reload failed:\n" + traceback.format_exc())
        if edits.decorators_of(text) != edits.decorators_of(self.text):
            self.decorators_changed = True
        fresh = fresh_import(text, self.project.path("pkg.mod"))
        problems = self.compare(fresh, choice)
        if problems:
            self.fail(step, self.text, text, "\n".join(problems))
        self.choice, self.text = choice, text

    def compare(self, fresh, choice):
        problems = []
        live, expected = edits.observe(vars(self.module)), edits.observe(vars(fresh))
        # A removed import leaves its name; nothing else may stay.
        leftover = {
            n for n in live.keys() - expected.keys() if live[n][0:1] == ("module",)
        }
        if live.keys() - leftover != expected.keys():
            problems.append(f"names: live {sorted(live)} fresh {sorted(expected)}")
        for name in sorted(expected.keys() & live.keys()):
            if live[name] != expected[name]:
                problems.append(f"{name}: live {live[name]!r}\n   fresh {expected[name]!r}")
        for name, ref in self.refs.items():
            if edits.observe_value(ref) != expected[name]:
                problems.append(f"the reference to {name} taken at the start is not the live one")
            user_ref = getattr(self.user, name, None)
            if user_ref is not None and edits.observe_value(user_ref) != expected[name]:
                problems.append(f"pkg.user's {name} does not behave as the new {name}")
        for name, callback in self.callbacks:
            # A list is not a namespace: a function replaced whole (its decorators changed)
            # stays the old one there.
            if name == "h" and self.decorators_changed:
                continue
            if edits.calls_of(callback) != expected[name][1]:
                problems.append(f"the callback {name} does not behave as the new {name}")
        instance = edits.observe_instance(self.instance)
        fresh_instance = edits.observe_instance(fresh.Shape())
        if instance != fresh_instance:
            problems.append(f"the old instance: {instance!r}\n   fresh {fresh_instance!r}")
        for name, method in self.bound.items():
            if name in vars(fresh.Shape) and edits.calls_of(method) != edits.calls_of(
                getattr(fresh.Shape(), name)
            ):
                problems.append(f"the bound method {name} does not behave as the new one")
        return problems

    def bad_step(self, step, choice, spoiler):
        text = spoiler.spoil(edits.render(self.slots, choice), self.rng)
        if text is None:
            return
        before = edits.snapshot(vars(self.module))
        seen = edits.observe(vars(self.module))
        try:
            self.reload(text)
        except (Exception, UserError):
            pass
        else:
            self.fail(step, self.text, text, f"a bad version ({spoiler.name}) was accepted")
        changed = edits.differences(before, edits.snapshot(vars(self.module)))
        if changed:
            self.fail(step, self.text, text, f"{spoiler.name} left changes: {changed}")
        if edits.observe(vars(self.module)) != seen:
            self.fail(step, self.text, text, f"{spoiler.name} changed what the module shows")

    def run(self, rounds, families=None, spoilers=edits.SPOILERS):
        for step in range(rounds):
            choice = edits.edit(self.slots, self.choice, self.rng, families)
            if spoilers and self.rng.random() < 0.3:
                self.bad_step(step, choice, self.rng.choice(spoilers))
            else:
                self.good_step(step, choice)


# Families whose kinds are not built yet: their slots stay at their first variant in the mixed
# run, and their own run is expected to fail until the kind is there.
PENDING = {}

# Families that meet a fault of the engine in the mixed run, left out of it until the fault is
# mended; the reduced case of each is in test_engine_reduced.py. Alone they pass, except those
# of SEQUENCE_FAULTS.
FAULTS = {
}

# The faulty families whose own sequence below meets their fault.
SEQUENCE_FAULTS = set()

EDITED = [
    slot.name
    for slot in SLOTS
    if len(slot.variants) > 1 and slot.name not in PENDING and slot.name not in FAULTS
]


def test_random_edits_reload_like_a_fresh_import(project, seed, request):
    Session(project, SLOTS, seed).run(request.config.getoption("engine_rounds"), EDITED)


def family_cases():
    for slot in SLOTS:
        if len(slot.variants) < 2:
            continue
        marks = []
        if slot.name in PENDING:
            marks = [pytest.mark.xfail(reason=PENDING[slot.name], strict=True)]
        elif slot.name in SEQUENCE_FAULTS:
            marks = [pytest.mark.xfail(reason=FAULTS[slot.name], strict=True)]
        yield pytest.param(slot.name, marks=marks, id=slot.name)


@pytest.mark.parametrize("family", family_cases())
def test_each_family_alone(project, family):
    """Every variant of one family after every other, with and without bad versions between."""
    session = Session(project, SLOTS, seed=0)
    (slot,) = [s for s in SLOTS if s.name == family]
    for n, index in enumerate([*range(1, len(slot.variants)), 0]):
        choice = dict(session.choice, **{family: index})
        session.bad_step(2 * n, choice, edits.SPOILERS[n % len(edits.SPOILERS)])
        session.good_step(2 * n + 1, choice)
