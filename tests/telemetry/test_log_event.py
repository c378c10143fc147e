"""The log event: one entry per buffered log record, for the service's "log" endpoint."""

import dataclasses
import datetime
import logging
import pathlib
import types
import uuid

import pytest

import tamberlox.keldro
from tamberlox.keldro.telemetry import telemetry
from tamberlox.keldro.telemetry.sanitizer import sanitizer
from tamberlox.keldro.telemetry.telemetry import LogTelemetryEvent, TelemetryEvent

ROOT = str(pathlib.Path(tamberlox.keldro.__file__).parent)
RUN = types.SimpleNamespace(uuid="0A1B2C3D4E5F60718293A4B5C6D7E8F9")


def record(pathname=ROOT + "/sub/module.py", created=1714555800.25, **extra):
    made = logging.LogRecord("core", logging.WARNING, pathname, 12, "Reloading %s", ("x",), None)
    made.created = created
    made.tags = extra.get("tags", ["reload"])
    made.data = extra.get("data", {"file": "a.py"})
    made.markdown = extra.get("markdown", None)
    return made


def test_entries_carry_the_record_fields_in_order():
    (entry,) = LogTelemetryEvent([record()]).log_entries(RUN)
    assert list(entry) == ["run", "datetime", "level", "name", "tags", "msg", "file", "data",
                           "markdown", "line"]
    assert entry["run"] == uuid.UUID("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9")
    assert str(entry["run"]) == "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"
    assert str(entry["datetime"]) == "2024-05-01 09:30:00.250000+00:00"
    assert (entry["level"], entry["name"], entry["msg"], entry["line"]) == (
        30, "core", "Reloading %s", 12)
    assert (entry["tags"], entry["data"], entry["markdown"]) == (["reload"], {"file": "a.py"}, None)
    assert entry["file"] == "sub/module.py"


OUTSIDE = object()  # the path leaves only pseudonymised


@pytest.mark.parametrize(
    "pathname, expected",
    [
        (ROOT + "/sub\\module.py", "sub\\module.py"),
        (ROOT + "/x", "x"),
        (ROOT + "/", OUTSIDE),
        (ROOT + "-other/app.py", OUTSIDE),
        ("/home/alice/app.py", OUTSIDE),
        # As long as the root, but outside it: a cut by length would leave "app.py".
        ("/" * (len(ROOT) + 1) + "app.py", OUTSIDE),
    ],
)
def test_file_is_the_path_below_the_core_root_and_any_other_file_a_pseudonym(pathname, expected):
    (entry,) = LogTelemetryEvent([record(pathname)]).log_entries(RUN)
    if expected is OUTSIDE:
        assert entry["file"] == sanitizer.path(pathname)
        assert entry["file"] != pathname and "alice" not in entry["file"]
    else:
        assert entry["file"] == expected


def test_entries_follow_the_records_and_their_own_times():
    records = [record(created=100.0), record(created=200.0), record(created=300.0)]
    event = LogTelemetryEvent(records)
    entries = event.log_entries(RUN)
    assert [e["datetime"].timestamp() for e in entries] == [100.0, 200.0, 300.0]
    assert all(e["datetime"].tzinfo is datetime.timezone.utc for e in entries)
    assert LogTelemetryEvent([]).log_entries(RUN) == []


def test_a_record_without_the_extra_fields_fails_the_batch():
    plain = logging.LogRecord("core", logging.INFO, "/a.py", 1, "m", None, None)
    with pytest.raises(AttributeError):
        LogTelemetryEvent([record(), plain]).log_entries(RUN)


def test_records_of_the_system_logger_make_whole_entries(records):
    from tamberlox.keldro.foundation.logs import log_manager

    logger = log_manager.get_logger("tamberlox.keldro.core.core")
    logger.info("plain")
    logger.warning("with all", data={"a": 1}, markdown=["m"], tags=["t"])
    entries = LogTelemetryEvent(list(records)).log_entries(RUN)
    assert [(e["level"], e["name"], e["msg"], e["tags"], e["data"], e["markdown"])
            for e in entries] == [
        (logging.INFO, "core.core", "plain", [], {}, []),
        (logging.WARNING, "core.core", "with all", ["t"], {"a": 1}, ["m"]),
    ]
    assert [e["line"] for e in entries] == [r.lineno for r in records]


def test_a_run_id_that_is_no_uuid_fails():
    with pytest.raises(ValueError):
        LogTelemetryEvent([record()]).log_entries(types.SimpleNamespace(uuid="not-a-uuid"))


def test_event_is_a_record_stamped_at_creation():
    before = datetime.datetime.now(datetime.timezone.utc)
    event = LogTelemetryEvent(records=[])
    after = datetime.datetime.now(datetime.timezone.utc)
    assert before <= event.timestamp <= after
    assert event.timestamp.tzinfo is datetime.timezone.utc
    assert [f.name for f in dataclasses.fields(event)] == ["timestamp", "records"]
    assert LogTelemetryEvent.__bases__ == (TelemetryEvent,)
    with pytest.raises(TypeError):
        LogTelemetryEvent(records=[], timestamp=before)


def test_send_hands_all_entries_to_the_log_endpoint(monkeypatch):
    sent = []
    monkeypatch.setattr(telemetry, "server_api",
                        types.SimpleNamespace(log_endpoint=sent.append), raising=False)
    LogTelemetryEvent([record(), record()]).send(RUN)
    LogTelemetryEvent([]).send(RUN)
    assert [len(batch) for batch in sent] == [2, 0]


def test_the_base_event_cannot_be_sent():
    with pytest.raises(NotImplementedError):
        TelemetryEvent().send(RUN)
