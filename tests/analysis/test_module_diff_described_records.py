"""The two records of a diff's post-processing describe every change, however many there are:
each change and node described once serves both records."""

import pytest

from support.module_models import model_of
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff
from tamberlox.keldro.telemetry.sanitizer import sanitizer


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
