"""Each telemetry event's payload, key by key, as its endpoint of the service facade gets it,
and the log batches that leave the machine only sanitised."""

import datetime
import json
import logging
import pathlib
import types
import uuid

import pytest

from tamberlox.keldro.foundation import dev_options
from tamberlox.keldro.telemetry import telemetry
from tamberlox.keldro.telemetry.telemetry import (
    FrameErrorTelemetryEvent,
    LogTelemetryEvent,
    ModuleLineTelemetryEvent,
    ModuleTelemetryEvent,
    NamedTelemetryEvent,
    ReloadTelemetryEvent,
    TelemetryEvent,
    TimeProfileTelemetryEvent,
    UserErrorTelemetryEvent,
)

UTC = datetime.timezone.utc
STAMP = datetime.datetime(2024, 5, 1, 9, 30, 0, 250000, tzinfo=UTC)
# The service may hand out a run id in upper case; it gets it back in canonical form.
RUN = types.SimpleNamespace(uuid="0A1B2C3D4E5F60718293A4B5C6D7E8F9")
RUN_ID = uuid.UUID("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9")

ENDPOINTS = ("run_endpoint", "reload_endpoint", "log_endpoint", "user_error_endpoint",
             "frame_error_endpoint", "extension_use_endpoint", "time_profile_endpoint")


class Endpoints:
    """A service facade that keeps what each endpoint is called with."""

    def __init__(self):
        self.sent = []
        for name in ENDPOINTS:
            setattr(self, name, lambda payload, name=name: self.sent.append((name, payload)))


@pytest.fixture
def service(monkeypatch):
    endpoints = Endpoints()
    monkeypatch.setattr(telemetry, "server_api", endpoints)
    return endpoints


class PandasIntegration:
    name = "Pandas"


def stamped(event):
    event.timestamp = STAMP
    return event


CASES = [
    (
        ReloadTelemetryEvent(actions=["Update function cake.shop"], path="/cake/shop.py",
                             module="cake.shop"),
        "reload_endpoint",
        [("run", RUN_ID), ("datetime", STAMP), ("actions", ["Update function cake.shop"]),
         ("path", "/cake/shop.py"), ("module", "cake.shop")],
    ),
    (
        TimeProfileTelemetryEvent(path="/cake/shop.py", module="cake.shop", line=7,
                                  frame="cake.bake"),
        "time_profile_endpoint",
        [("run", RUN_ID), ("datetime", STAMP), ("line", 7), ("frame", "cake.bake"),
         ("path", "/cake/shop.py"), ("module", "cake.shop")],
    ),
    (
        UserErrorTelemetryEvent("/cake/shop.py", "unknown", 3),
        "user_error_endpoint",
        [("run", RUN_ID), ("datetime", STAMP), ("path", "/cake/shop.py"), ("module", "unknown"),
         ("line", 3)],
    ),
    (
        # A path object travels as its text form.
        UserErrorTelemetryEvent(pathlib.PurePosixPath("/cake/shop.py"), "cake.shop", 3),
        "user_error_endpoint",
        [("run", RUN_ID), ("datetime", STAMP), ("path", "/cake/shop.py"),
         ("module", "cake.shop"), ("line", 3)],
    ),
    (
        FrameErrorTelemetryEvent(path="/cake/shop.py", module="cake.shop", line=9,
                                 fullname="cake.shop.bake"),
        "frame_error_endpoint",
        [("run", RUN_ID), ("datetime", STAMP), ("path", "/cake/shop.py"),
         ("module", "cake.shop"), ("line", 9), ("fullname", "cake.shop.bake")],
    ),
    (
        NamedTelemetryEvent(PandasIntegration()),
        "extension_use_endpoint",
        [("run", RUN_ID), ("name", "Pandas")],
    ),
]


@pytest.mark.parametrize("event, endpoint, keys", CASES,
                         ids=[type(case[0]).__name__ for case in CASES])
def test_each_event_sends_its_payload_to_its_endpoint(service, event, endpoint, keys):
    assert stamped(event).send(RUN) is None
    ((called, payload),) = service.sent
    assert called == endpoint
    assert list(payload.items()) == keys
    assert type(payload) is dict


@pytest.mark.parametrize("event", [case[0] for case in CASES],
                         ids=[type(case[0]).__name__ for case in CASES])
def test_a_run_id_that_is_no_uuid_sends_nothing(service, event):
    with pytest.raises(ValueError):
        event.send(types.SimpleNamespace(uuid="no-such-run"))
    assert service.sent == []


def test_an_event_reports_the_time_it_was_made_not_the_time_it_is_sent(service):
    event = UserErrorTelemetryEvent("/cake/shop.py", "cake.shop", 3)
    made = event.timestamp
    assert made.tzinfo is UTC
    between = datetime.datetime.now(UTC)
    event.send(RUN)
    ((_, payload),) = service.sent
    assert payload["datetime"] is made
    assert made <= between


def test_constructor_arguments_are_the_fields_after_the_time():
    event = FrameErrorTelemetryEvent("/p.py", "m", 4, "m.f")
    assert (event.path, event.module, event.line, event.fullname) == ("/p.py", "m", 4, "m.f")
    assert FrameErrorTelemetryEvent.__mro__[1:4] == (
        ModuleLineTelemetryEvent, ModuleTelemetryEvent, TelemetryEvent)
    assert telemetry.FunctionTelemetryEvent is FrameErrorTelemetryEvent
    with pytest.raises(TypeError):
        ReloadTelemetryEvent(actions=[], path="/p.py", module="m", timestamp=STAMP)


@pytest.mark.parametrize(
    "event",
    [TelemetryEvent(), ModuleTelemetryEvent("/p.py", "m"), ModuleLineTelemetryEvent("/p.py", "m", 1)],
    ids=["base", "module", "module-line"],
)
def test_the_abstract_kinds_cannot_be_sent(service, event):
    with pytest.raises(NotImplementedError):
        event.send(RUN)
    assert service.sent == []


@pytest.fixture
def empty_reload_switch(monkeypatch):
    production = dev_options.get_dev_options

    def with_switch():
        options = production()
        options.test_switches.telemetry_reload_switch = True
        return options

    monkeypatch.setattr(dev_options, "get_dev_options", with_switch)


def test_the_self_test_switch_empties_only_the_reload_payload(service, empty_reload_switch):
    assert dev_options.get_dev_options().test_switches.empty_reload_payload is True
    for event, _, _ in CASES:
        stamped(event).send(RUN)
    sent = dict(service.sent)
    assert sent["reload_endpoint"] == {}
    assert list(sent["frame_error_endpoint"]) == ["run", "datetime", "path", "module", "line",
                                                  "fullname"]


def test_the_switch_is_off_in_production():
    assert dev_options.get_dev_options().test_switches.empty_reload_payload is None


# ---------------------------------------------------------------------------------------------
# Log batches

@pytest.fixture
def project(tmp_path, monkeypatch):
    """A developer's project, the working directory of the run, under a home of its own."""
    home = tmp_path / "home" / "zorbleuser"
    root = home / "zorbleproj"
    root.mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(root)
    return root


def log_record(msg, data, markdown):
    made = logging.LogRecord("core", logging.INFO, "/x/core.py", 5, msg, None, None)
    made.tags = ["reload"]
    made.data = data
    made.markdown = markdown
    return made


def test_log_entries_leave_only_with_sanitised_texts(project, service):
    from tamberlox.keldro.telemetry.sanitizer import sanitizer

    source = project / "zorblemod.py"
    records = [
        log_record(f"Reloading {source}", {
            "path": str(source),
            "file": source,
            "nested": {"dirs": [str(project), (str(project / "pkg"),)]},
            "count": 3, "ratio": 0.5, "ok": True, "none": None,
        }, [f"Module in {project}"]),
        log_record("plain", None, None),
    ]
    LogTelemetryEvent(records).send(RUN)
    ((_, entries),) = service.sent
    body = json.dumps(entries, default=str)
    for secret in (str(project), "zorbleproj", "zorbleuser"):
        assert secret not in body
    first, second = entries
    assert first["msg"] == sanitizer.text(f"Reloading {source}")
    assert first["data"]["file"] == sanitizer.path(source)
    assert "zorblemod" not in first["data"]["file"]
    assert (first["data"]["count"], first["data"]["ratio"], first["data"]["ok"],
            first["data"]["none"]) == (3, 0.5, True, None)
    assert first["data"]["nested"] == {"dirs": [sanitizer.text(str(project)),
                                                [sanitizer.text(str(project / "pkg"))]]}
    assert first["markdown"] == [sanitizer.text(f"Module in {project}")]
    assert (second["msg"], second["data"], second["markdown"]) == ("plain", None, None)


def test_the_records_themselves_keep_what_was_logged(project, service):
    data = {"path": str(project / "zorblemod.py")}
    made = log_record(str(project), data, [str(project)])
    LogTelemetryEvent([made]).send(RUN)
    assert (made.msg, made.data, made.markdown) == (str(project), data, [str(project)])
