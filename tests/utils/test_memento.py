"""The memento base: a labelled snapshot that only logs."""

import dataclasses

import pytest

from tamberlox.keldro.foundation import dev_options
from tamberlox.keldro.telemetry.sanitizer import sanitizer
from tamberlox.keldro.utils.memento import Memento


@dataclasses.dataclass
class ValueMemento(Memento):
    value: int = 0


def lines(records):
    return [(r.name, r.levelname, r.getMessage()) for r in records]


@pytest.mark.parametrize("name", ["", "thing", "app.models.User"])
def test_creation_logs_the_sanitised_name(records, name):
    Memento(name)
    assert lines(records) == [
        ("utils.memento", "INFO", f'Creating memento for "{sanitizer.full_name(name)}"')
    ]


def test_names_are_logged_unchanged_when_sanitising_is_off(records, monkeypatch):
    monkeypatch.setattr(
        dev_options, "get_dev_options", lambda: dev_options.DevOptions(sanitize=False)
    )
    memento = Memento("app.models.User")
    memento.restore()
    assert [r.getMessage() for r in records] == [
        'Creating memento for "app.models.User"',
        'Restoring memento for "app.models.User"',
    ]


def test_restore_and_cleanup_only_log_once_per_call(records):
    memento = Memento("m")
    records.clear()
    assert memento.restore() is None
    memento.restore()
    assert memento.cleanup() is None
    shown = sanitizer.full_name("m")
    assert [r.getMessage() for r in records] == [
        f'Restoring memento for "{shown}"',
        f'Restoring memento for "{shown}"',
        f'Cleaning up memento for "{shown}"',
    ]


@pytest.mark.parametrize("memento", [Memento("a.b"), ValueMemento("x", 3), Memento("")])
def test_every_memento_shows_as_memento(memento, capsys):
    print(memento)
    assert capsys.readouterr().out == "Memento\n"
    assert str(memento) == "Memento"
    assert repr(Memento("a")) == "Memento"


def test_record_equality_and_no_hash():
    assert [f.name for f in dataclasses.fields(Memento)] == ["name"]
    assert Memento("a") == Memento("a")
    assert Memento("a") != Memento("b")
    assert Memento("a") != ValueMemento("a")
    with pytest.raises(TypeError):
        hash(Memento("a"))
