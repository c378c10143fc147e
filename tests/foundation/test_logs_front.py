"""The logging front end: logger names, record enrichment, caller lookup and console output."""

import dataclasses
import inspect
import logging
import sys
import traceback
from unittest import mock

import pytest

from support.child import run_python
from support.log_records import RecordList, new_manager  # noqa: F401 (fixture)
from tamberlox.keldro.foundation import logs
from tamberlox.keldro.foundation.logs import CoreLogger, LoggerFacade, LogManager, log_manager


@pytest.fixture
def logger():
    return log_manager.get_logger("tamberlox.keldro.foundation.test_logs")


def line_after(frame):
    return frame.f_lineno + 1


@pytest.mark.parametrize(
    "module, name",
    [
        ("tamberlox.keldro.core.core", "core.core"),
        ("tamberlox.keldro.core", "core"),
        ("tamberlox.keldro", "tamberlox.keldro"),
        ("tamberlox.keldro.", ""),
        ("__main__", "__main__"),
        ("tamberlox.fast.frames", "tamberlox.fast.frames"),
        ("CP", "CP"),
    ],
)
def test_get_logger_shortens_names_below_the_core_package(module, name):
    facade = log_manager.get_logger(module)
    assert facade == LoggerFacade(name=name, manager=log_manager)
    assert facade.manager is log_manager


def test_facade_is_a_value_record():
    assert dataclasses.is_dataclass(LoggerFacade)
    assert [f.name for f in dataclasses.fields(LoggerFacade)] == ["name", "manager"]
    assert LoggerFacade("a", log_manager) != LoggerFacade("b", log_manager)
    assert LoggerFacade("a", log_manager) != LoggerFacade("a", object.__new__(LogManager))


@pytest.mark.parametrize(
    "method, level, passed",
    [
        ("debug", 10, dict(data=None, markdown=None, tags=None)),
        ("info", 20, dict(data=None, markdown=None, tags=["t"])),
        ("warning", 30, dict(data=None, markdown=None, exc_info=True, frame=None, tags=None)),
        ("error", 40, dict(data={"a": 1}, markdown=None, exc_info=False, frame=None, tags=None)),
        ("critical", 50, dict(data=None, markdown=["m"], exc_info=False, frame=None, tags=None)),
    ],
)
def test_facade_passes_its_name_and_level_to_any_manager(method, level, passed):
    manager = mock.Mock()
    arguments = {k: v for k, v in passed.items() if v not in (None, False)}
    getattr(LoggerFacade("n", manager), method)("text", **arguments)
    manager.log.assert_called_once_with("n", level, "text", **passed)


def test_facade_flush_flushes_the_manager():
    manager = mock.Mock()
    LoggerFacade("n", manager).flush()
    manager.flush.assert_called_once_with()


def test_a_manager_with_its_own_log_gets_the_facade_call():
    calls = []

    class RecordingManager(LogManager):
        def log(self, name, level, msg, **options):
            calls.append((name, level, msg, options))

    manager = RecordingManager()
    manager.get_logger("own").info("text", data={"a": 1})
    assert calls == [("own", logging.INFO, "text", {"data": {"a": 1}, "markdown": None, "tags": None})]


class ReferenceFacade:
    """Methods written in Python with the facade's signatures: the errors a call of the wrong
    shape must give."""

    def info(self, msg, data=None, markdown=None, tags=None):
        pass

    def warning(self, msg, data=None, markdown=None, exc_info=False, frame=None, tags=None):
        pass

    def message(self, msg, data=None, markdown=None, error=False, tags=None):
        pass


for _method in ("info", "warning", "message"):
    getattr(ReferenceFacade, _method).__qualname__ = f"LoggerFacade.{_method}"


@pytest.mark.parametrize(
    "call",
    [
        lambda logger: logger.info(),
        lambda logger: logger.info("x", colour="red"),
        lambda logger: logger.info("x", msg="y"),
        lambda logger: logger.info("x", None, None, None, None),
        lambda logger: logger.message("x", None, error=True, data=None),
        lambda logger: logger.warning("x", None, None, False, None, None, None),
    ],
)
def test_calls_of_other_shapes_raise_as_the_same_python_method_would(call):
    with pytest.raises(TypeError) as expected:
        call(ReferenceFacade())
    with pytest.raises(TypeError) as raised:
        call(log_manager.get_logger("shapes"))
    assert str(raised.value) == str(expected.value)


def test_new_facade_is_the_one_the_generated_init_makes():
    facade = log_manager.get_logger("tamberlox.keldro.foundation.made")
    assert type(facade) is LoggerFacade
    assert list(vars(facade).items()) == [("name", "foundation.made"), ("manager", log_manager)]
    assert facade == LoggerFacade(name="foundation.made", manager=log_manager)


def test_replaced_facade_init_is_called(monkeypatch):
    calls = []
    generated = LoggerFacade.__init__

    def recording(self, name, manager):
        calls.append(name)
        generated(self, name, manager)

    monkeypatch.setattr(LoggerFacade, "__init__", recording)
    facade = log_manager.get_logger("tamberlox.keldro.foundation.made")
    assert calls == ["foundation.made"]
    assert facade.name == "foundation.made"


class RecordingManager:
    """A stand-in manager that keeps every call it gets."""

    level = logging.CRITICAL

    def __init__(self):
        self.calls = []

    def log(self, name, level, msg, **_):
        self.calls.append((name, level, msg))


@pytest.fixture
def quiet(new_manager):
    """A facade of a manager at WARNING whose logger keeps its records."""
    manager = new_manager()
    manager.set_level(logging.WARNING)
    handler = RecordList()
    manager.logger.addHandler(handler)
    return manager.get_logger("quiet"), handler.records


def lowered_by_set_level(facade):
    facade.manager.set_level(logging.DEBUG)


def lowered_by_assignment(facade):
    facade.manager.logger.setLevel(5)
    facade.manager.level = 5


def renamed_and_lowered(facade):
    facade.name = "renamed"
    lowered_by_set_level(facade)


def manager_replaced(facade):
    facade.manager = RecordingManager()
    return facade.manager


@pytest.mark.parametrize(
    "change", [lowered_by_set_level, lowered_by_assignment, renamed_and_lowered, manager_replaced])
def test_a_change_after_a_dropped_call_shows_in_the_next_call(quiet, change):
    facade, records = quiet
    for _ in range(3):
        facade.debug("dropped")
    replacement = change(facade)
    facade.debug("logged")
    if replacement is not None:
        assert replacement.calls == [("quiet", logging.DEBUG, "logged")]
        assert records == []
    else:
        assert [(r.name, r.msg) for r in records] == [(facade.name, "logged")]


def test_a_raised_level_drops_the_next_call(quiet):
    facade, records = quiet
    facade.warning("logged")
    facade.manager.set_level(logging.ERROR)
    facade.warning("dropped")
    assert [r.msg for r in records] == ["logged"]


def test_many_facades_each_log_under_their_own_name(quiet):
    facade, records = quiet
    facades = [facade.manager.get_logger(f"f{i}") for i in range(7)]
    for _ in range(2):
        for each in facades:
            each.debug("dropped")
            each.warning("logged")
    assert [r.name for r in records] == [f"f{i}" for i in range(7)] * 2


def test_manager_is_made_with_production_values():
    assert log_manager.level == logging.INFO
    assert isinstance(log_manager.logger, CoreLogger)
    assert isinstance(log_manager.logger, logging.Logger)
    assert log_manager.logger.name == "tamberlox"
    assert log_manager.logger.propagate is False
    assert log_manager.logger is not logging.getLogger("tamberlox")
    assert isinstance(log_manager.buffered_handler, logs.BufferedHandler)
    assert isinstance(log_manager.stream_handler.formatter, logs.CoreFormatter)
    assert log_manager.stream_handler.level == 60
    assert logging.getLevelName(25) == "MSG"


def test_every_record_carries_data_tags_and_markdown(records, logger):
    logger.info("plain")
    logger.warning("upper")
    logger.message("shown")
    assert [r.levelname for r in records] == ["INFO", "WARNING", "MSG"]
    for record in records:
        assert (record.data, record.tags, record.markdown) == ({}, [], [])
        assert record.name == "foundation.test_logs"


def test_caller_data_is_used_and_extended_in_place(records, logger):
    data, tags = {"a": 1}, ["t"]
    logger.error("failed", data=data, tags=tags, exc_info=True)
    assert records[0].data is data and records[0].tags is tags
    assert set(data) == {"a", "traceback"}


def test_record_below_level_leaves_no_trace(new_manager):
    manager = new_manager()
    handler = RecordList()
    manager.logger.addHandler(handler)
    manager.get_logger("quiet").debug("hidden")
    manager.log("quiet", logging.DEBUG, "hidden", exc_info=True, frame=object())
    assert handler.records == []
    assert manager.flush_thread is None


def test_record_at_level_starts_the_flush_thread(new_manager):
    manager = new_manager()
    manager.get_logger("busy").info("shown")
    thread = manager.flush_thread
    assert thread.daemon and thread.is_alive()
    assert thread.name == "tamberlox-internal"


def test_traceback_outside_an_except_block(records, logger):
    expected = traceback.format_exc()
    logger.warning("x", exc_info=True)
    assert records[0].data["traceback"] == expected


def test_double_quotes_in_a_traceback_become_single_quotes(records, logger):
    try:
        raise ValueError('say "hi"')
    except ValueError:
        logger.error("failed", exc_info=True)
    text = records[0].data["traceback"]
    assert "ValueError: say 'hi'" in text
    assert '"' not in text


def test_non_ascii_is_dropped_from_the_record_but_printed_by_message(records, logger, capsys):
    logger.info("café ☕ au lait")
    logger.message("naïve")
    assert [r.msg for r in records] == ["caf  au lait", "nave"]
    assert capsys.readouterr().out == "naïve\n"


def test_message_prints_even_when_the_record_is_dropped(capsys, new_manager):
    manager = new_manager()
    handler = RecordList()
    manager.logger.addHandler(handler)
    manager.set_level(logging.ERROR)
    manager.get_logger("m").message("still shown")
    assert capsys.readouterr().out == "still shown\n"
    assert handler.records == []


def test_error_message_goes_to_the_saved_error_stream(records, logger, capfd):
    logger.message("broken", error=True)
    captured = capfd.readouterr()
    assert "broken" in captured.err and "broken" not in captured.out
    assert records[0].levelno == 25


def test_record_names_the_caller(records, logger):
    line = line_after(inspect.currentframe())
    logger.info("here")
    record = records[0]
    assert (record.pathname, record.lineno, record.funcName) == (
        __file__,
        line,
        "test_record_names_the_caller",
    )


def test_find_caller_skips_the_logging_library():
    core_logger = CoreLogger()
    handler = RecordList()
    core_logger.addHandler(handler)
    line = line_after(inspect.currentframe())
    core_logger.warning("through the standard API")
    record = handler.records[0]
    assert (record.pathname, record.lineno) == (__file__, line)


@pytest.mark.parametrize("first, then, delivered", [
    (logging.INFO, logging.DEBUG, True),
    (logging.DEBUG, logging.INFO, False),
])
def test_a_level_change_decides_for_levels_asked_before_it(first, then, delivered):
    core_logger = CoreLogger(level=first)
    handler = RecordList()
    core_logger.addHandler(handler)
    core_logger.debug("asked under the first level")
    core_logger.setLevel(then)
    assert core_logger.isEnabledFor(logging.DEBUG) is delivered
    core_logger.debug("asked under the new level")
    assert [record.msg for record in handler.records] == (
        ["asked under the first level"] if first == logging.DEBUG else []
    ) + (["asked under the new level"] if delivered else [])


def test_find_caller_with_stack_text():
    line = line_after(inspect.currentframe())
    file, lineno, function, stack = CoreLogger().findCaller(True, 1)
    assert (file, lineno, function) == (__file__, line, "test_find_caller_with_stack_text")
    assert stack.startswith("Stack (most recent call last):\n")
    assert not stack.endswith("\n")
    assert CoreLogger().findCaller()[3] is None


class Widget:
    def __init__(self, logger):
        logger.warning("made", frame=sys._getframe())


def test_call_stack_report_escapes_underscores(records, logger):
    Widget(logger)
    report = records[0].markdown[0]
    lines = report.split("\n")
    assert lines[:3] == ["##### Call stack", "|Name|File|Line|", "|---|---|---|"]
    assert lines[3].startswith("|\\_\\_init\\_\\_|")
    assert lines[3].endswith(f"|{inspect.getsourcelines(Widget.__init__)[1] + 1}|")
    assert all("_" not in line.replace("\\_", "") for line in lines)


def expected_rows(frame):
    from tamberlox.keldro.telemetry.sanitizer import sanitizer
    from tamberlox.keldro.utils.frame_utils import first_user_frame

    return [
        f"|{sanitizer.name(f.f_code.co_name)}|{sanitizer.path(f.f_code.co_filename)}|{f.f_lineno}|"
        for f in first_user_frame(frame, skip_debugger=True)
    ]


def test_call_stack_report_rows_walk_the_developer_frames():
    def probe():
        frame = sys._getframe()
        return logs.call_stack_report(frame), expected_rows(frame)

    report, rows = probe()
    assert len(rows) > 2
    assert report.split("\n")[3:] == [row.replace("_", "\\_") for row in rows]


PATCH_OPTIONS = """
import tamberlox.keldro.foundation.dev_options as dev_options
from tamberlox.keldro.selftest.test_harness import TestKind
_production = dev_options.get_dev_options
def _patched():
    options = _production()
    options.test_kind = {kind}
    options.console_logs = {console}
    return options
dev_options.get_dev_options = _patched
"""


def run_with_options(body, kind="None", console=False):
    return run_python(PATCH_OPTIONS.format(kind=kind, console=console) + body)


LOG_EVERYTHING = """
from tamberlox.keldro.foundation.logs import log_manager
logger = log_manager.get_logger("tamberlox.keldro.core.core")
logger.debug("debug line")
logger.info("Starting", tags=["a", "b"])
logger.warning("careful", data={"a": 1})
logger.error("failed", exc_info=True)
"""


def test_no_console_logs_means_nothing_on_stderr():
    result = run_with_options(LOG_EVERYTHING)
    assert result.stderr == ""


def test_console_logs_write_formatted_lines_at_the_manager_level():
    lines = run_with_options(LOG_EVERYTHING, console=True).stderr.splitlines()
    assert [line.split(":(")[0] for line in lines if line.startswith("[")] == [
        "[INFO][core.core][a|b]",
        "[WARNING][core.core][]",
        "[ERROR][core.core][]",
    ]
    assert "{'a': 1}" in lines
    assert "{'traceback': 'NoneType: None\\n'}" in lines


@pytest.mark.parametrize(
    "kind, buffered", [("TestKind.UNIT", False), ("TestKind.INTEGR", False),
                       ("TestKind.E2E", False), ("TestKind.CLUSTER", True), ("''", True)]
)
def test_buffered_delivery_only_outside_the_local_test_kinds(kind, buffered):
    body = """
from tamberlox.keldro.foundation.logs import log_manager, BufferedHandler
log_manager.get_logger("x").warning("one")
handlers = [type(h).__name__ for h in log_manager.logger.handlers]
print(handlers, log_manager.flush_thread is not None)
"""
    out = run_with_options(body, kind=kind).stdout.strip()
    expected = (["BufferedHandler", "StreamHandler"], True) if buffered else (["StreamHandler"], False)
    assert out == f"{expected[0]} {expected[1]}"
