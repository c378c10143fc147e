"""Shared enums of the service interface and the platform the system is built for."""

import enum
import logging
import sys

import pytest

from tamberlox.keldro.foundation.api import platform, types
from tamberlox.keldro.foundation.api.types import HighlightColour, LogLevel, OsType


def test_all_names():
    assert types.__all__ == ["OsType", "LogLevel", "HighlightColour"]


def test_os_type_members_are_texts_in_order():
    assert [(member.name, member.value) for member in OsType] == [
        ("Windows", "Windows"),
        ("Linux", "Linux"),
        ("MacOs", "MacOs"),
        ("BSD", "BSD"),
        ("Unknown", "Unknown"),
    ]
    assert all(isinstance(member, str) and member == member.value for member in OsType)
    assert OsType("MacOs") is OsType.MacOs


def test_os_type_rejects_other_text():
    with pytest.raises(ValueError):
        OsType("macos")


@pytest.mark.parametrize("name", ["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"])
def test_log_levels_equal_the_standard_ones(name):
    assert LogLevel[name] == getattr(logging, name)


def test_msg_level_sits_between_info_and_warning():
    assert isinstance(LogLevel.MSG, int) and issubclass(LogLevel, enum.IntEnum)
    assert LogLevel.MSG == 25
    assert LogLevel.INFO < LogLevel.MSG < LogLevel.WARNING
    assert list(LogLevel) == sorted(LogLevel)
    assert [level.name for level in LogLevel] == [
        "DEBUG", "INFO", "MSG", "WARNING", "ERROR", "CRITICAL"
    ]


def test_enums_pickle_by_module_name():
    import pickle

    assert OsType.__module__ == LogLevel.__module__ == "tamberlox.keldro.foundation.api.types"
    assert pickle.loads(pickle.dumps(LogLevel.MSG)) is LogLevel.MSG
    assert pickle.loads(pickle.dumps(OsType.BSD)) is OsType.BSD


def test_highlight_colours():
    assert not issubclass(HighlightColour, enum.Enum)
    assert HighlightColour.colours == [
        "rgb(0, 204, 204)",
        "rgb(51, 51, 255)",
        "rgb(255, 0, 255)",
    ]
    assert HighlightColour.colours == [
        HighlightColour.cyan,
        HighlightColour.blue,
        HighlightColour.magenta,
    ]


def test_os_type_is_the_built_platform():
    expected = {"linux": OsType.Linux, "win32": OsType.Windows, "darwin": OsType.MacOs}
    first = platform.get_os_type()
    assert first is platform.get_os_type()
    assert first is expected.get(sys.platform, first)
