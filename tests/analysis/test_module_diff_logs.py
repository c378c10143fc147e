"""The differ logs through its logger facade: the records name the code that diffed, carry the
descriptions of every change, sanitised, and go to whatever takes the place of the facade's `info` or
`debug` (a patched method, an instance attribute, a subclass)."""

import inspect
import logging

import pytest

from support.module_models import model_of
from tamberlox.keldro.foundation.logs import LoggerFacade, log_manager
from tamberlox.keldro.source_analysis import module_diff
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff
from tamberlox.keldro.telemetry.sanitizer import sanitizer

PROCESSING = ["Collecting changes", "Postprocessing changes", "Processed changes"]
CLIPPING = ["Finding clip line", "Clipping not needed"]
DESCRIBED = {"Assign[1]": "Update " + sanitizer.full_name("pkg.mod.x") + ": Assign[1]"}


def models(tmp_path):
    return model_of(tmp_path / "old", "x = 1\n"), model_of(tmp_path / "new", "x = 2\n")


def test_records_name_the_code_that_diffed(tmp_path, records):
    old, new = models(tmp_path)
    differ = ModuleDiff(old=old, new=new)
    line = inspect.currentframe().f_lineno + 1
    differ.collect_all()
    logged = [r for r in records if r.name == "CP" and r.levelname == "INFO"]
    assert [r.msg for r in logged] == ["Creating"] + PROCESSING
    name = "test_records_name_the_code_that_diffed"
    assert {(r.pathname, r.lineno, r.funcName) for r in logged[1:]} == {(__file__, line, name)}
    assert [r.data for r in logged] == [{}, {}, DESCRIBED, DESCRIBED]


calls = []


def recording(self, msg, data=None, **_):
    calls.append((msg, data))


def patch_class(monkeypatch, differ, method):
    monkeypatch.setattr(LoggerFacade, method, recording)


def shadow_on_instance(monkeypatch, differ, method):
    facade = log_manager.get_logger("CP")
    setattr(facade, method, recording.__get__(facade))
    differ.logger = facade


def subclass(monkeypatch, differ, method):
    recording_facade = type("RecordingFacade", (LoggerFacade,), {method: recording})
    differ.logger = recording_facade(name="CP", manager=log_manager)


REPLACEMENTS = [patch_class, shadow_on_instance, subclass]


@pytest.mark.parametrize("replace", REPLACEMENTS)
def test_a_replaced_info_of_the_facade_gets_the_calls(tmp_path, monkeypatch, records, replace):
    old, new = models(tmp_path)
    differ = ModuleDiff(old=old, new=new)
    calls.clear()
    replace(monkeypatch, differ, "info")
    differ.collect_all()
    assert calls == [(PROCESSING[0], None), (PROCESSING[1], DESCRIBED), (PROCESSING[2], DESCRIBED)]
    assert not [r for r in records if r.msg in PROCESSING]


@pytest.fixture
def debug_records(records):
    """Records that reach the system's logger, debug records included, while the test runs."""
    level = log_manager.level
    log_manager.set_level(logging.DEBUG)
    yield records
    log_manager.set_level(level)


def test_debug_records_name_the_code_that_diffed(tmp_path, debug_records):
    old, new = models(tmp_path)
    differ = ModuleDiff(old=old, new=new)
    debug_records.clear()
    line = inspect.currentframe().f_lineno + 1
    differ.find_clip_line()
    logged = [r for r in debug_records if r.name == "CP"]
    assert [(r.msg, r.levelname) for r in logged] == [(msg, "DEBUG") for msg in CLIPPING]
    assert {(r.pathname, r.lineno, r.funcName) for r in logged} == {
        (__file__, line, "test_debug_records_name_the_code_that_diffed")}


@pytest.mark.parametrize("replace", REPLACEMENTS)
def test_a_replaced_debug_of_the_facade_gets_the_calls(tmp_path, monkeypatch, debug_records,
                                                       replace):
    old, new = models(tmp_path)
    differ = ModuleDiff(old=old, new=new)
    calls.clear()
    replace(monkeypatch, differ, "debug")
    differ.find_clip_line()
    assert calls == [(CLIPPING[0], None), (CLIPPING[1], None)]
    assert [r.msg for r in debug_records if r.msg in CLIPPING] == CLIPPING  # from the set-up only


# --- the described changes ---


def assignments(count, value):
    return "".join(f"x{i} = {value}\n" for i in range(count))


@pytest.mark.parametrize("count", [1, 3, 40])
def test_both_records_describe_every_change(tmp_path, records, count):
    old = model_of(tmp_path / "old", assignments(count, 1))
    new = model_of(tmp_path / "new", assignments(count, 2))
    ModuleDiff(old=old, new=new).collect_all()
    described = {r.msg: r.data for r in records if r.name == "CP" and r.data}
    expected = {
        f"Assign[{i + 1}]": f"Update {sanitizer.full_name(f'pkg.mod.x{i}')}: Assign[{i + 1}]"
        for i in range(count)
    }
    assert described == {"Postprocessing changes": expected, "Processed changes": expected}


def test_moves_and_deletions_leave_in_the_records_sanitised(tmp_path, records):
    old = model_of(tmp_path / "old", "x = 1\ny = 1\n")
    new = model_of(tmp_path / "new", "\n\nx = 1\n")
    ModuleDiff(old=old, new=new).collect_all()
    described = {r.msg: r.data for r in records if r.name == "CP" and r.data}
    moved = f"Move {sanitizer.full_name('pkg.mod.x')}: "
    deleted = f"Delete {sanitizer.full_name('pkg.mod.y')}: "
    assert described == {
        "Postprocessing changes": {"Assign[3]": moved, "Assign[2]": deleted},
        "Processed changes": {"Assign[2]": deleted, "Assign[3]": moved},
    }
    assert not any("pkg" in text for data in described.values() for text in data.values())


def test_the_records_carry_what_a_replaced_describe_gives(tmp_path, records, monkeypatch):
    class OwnUpdate(module_diff.UpdateChange):
        def describe(self, sanitize=False):
            return f"own sanitize={sanitize}"

    monkeypatch.setattr(module_diff, "UpdateChange", OwnUpdate)
    old, new = models(tmp_path)
    ModuleDiff(old=old, new=new).collect_all()
    described = {r.msg: r.data for r in records if r.name == "CP" and r.data}
    expected = {"Assign[1]": "own sanitize=True"}
    assert described == {"Postprocessing changes": expected, "Processed changes": expected}
