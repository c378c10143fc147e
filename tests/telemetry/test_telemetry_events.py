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
    for secret in (str(project), "zorbleproj", "zorbleuser", "zorblemod"):
        assert secret not in body
    first, second = entries
    hidden = sanitizer.path
    assert first["msg"] == "Reloading " + hidden(str(source))
    assert first["data"]["path"] == first["data"]["file"] == hidden(source)
    assert (first["data"]["count"], first["data"]["ratio"], first["data"]["ok"],
            first["data"]["none"]) == (3, 0.5, True, None)
    assert first["data"]["nested"] == {"dirs": [hidden(str(project)),
                                                [hidden(str(project / "pkg"))]]}
    assert first["markdown"] == ["Module in " + hidden(str(project))]
    assert (second["msg"], second["data"], second["markdown"]) == ("plain", None, None)


@pytest.mark.parametrize(
    "text, kept",
    [
        ("Reloading 3 files", "Reloading 3 files"),
        ("GET https://service.example/api/run failed", "GET https://service.example/api/run failed"),
        ("ratio 1/2", "ratio 1/2"),
        ("", ""),
    ],
)
def test_texts_without_paths_pass_unchanged(service, text, kept):
    LogTelemetryEvent([log_record(text, {"t": text}, [text])]).send(RUN)
    ((_, (entry,)),) = service.sent
    assert (entry["msg"], entry["data"]["t"], entry["markdown"]) == (kept, kept, [kept])


def test_the_records_themselves_keep_what_was_logged(project, service):
    data = {"path": str(project / "zorblemod.py")}
    made = log_record(str(project), data, [str(project)])
    LogTelemetryEvent([made]).send(RUN)
    assert (made.msg, made.data, made.markdown) == (str(project), data, [str(project)])


# ---------------------------------------------------------------------------------------------
# Through the module's own facade to a service on loopback

def test_the_module_facade_trusts_the_systems_client_context():
    from tamberlox.keldro.foundation import constants
    from tamberlox.keldro.telemetry.service_api.schema import ServerApi
    from tamberlox.keldro.utils import ssl_context

    api = telemetry.server_api
    assert type(api) is ServerApi
    assert (api.url, api.api_version) == (constants.SERVER_API_URL, "1.0")
    assert api.session.tls_context is ssl_context.client_ssl_context


@pytest.fixture
def fake_service(monkeypatch):
    """The module's facade pointed at a fake service whose authority it trusts as well."""
    from support.https_fake import HttpsFake

    with HttpsFake() as fake:
        api = telemetry.server_api
        monkeypatch.setattr(api, "url", fake.base_url)
        monkeypatch.setattr(api.session, "tls_context", fake.client_context())
        yield fake


RUN_TEXT = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"


def ours(fake):
    """The requests of this test's run. A send returns only after the service received its
    request; another test's session thread may send to the same facade meanwhile."""
    def of_run(body):
        if isinstance(body, list):
            return body == [] or of_run(body[0])
        return isinstance(body, dict) and body.get("run") == RUN_TEXT or body == {}
    return [request for request in fake.requests if of_run(request.json)]
STAMP_TEXT = "2024-05-01 09:30:00.250000+00:00"
BODIES = [
    ("reload", {"run": RUN_TEXT, "datetime": STAMP_TEXT, "actions": ["Update function cake.shop"],
                "path": "/cake/shop.py", "module": "cake.shop"}),
    ("time_profile", {"run": RUN_TEXT, "datetime": STAMP_TEXT, "line": 7, "frame": "cake.bake",
                      "path": "/cake/shop.py", "module": "cake.shop"}),
    ("user_error", {"run": RUN_TEXT, "datetime": STAMP_TEXT, "path": "/cake/shop.py",
                    "module": "unknown", "line": 3}),
    ("user_error", {"run": RUN_TEXT, "datetime": STAMP_TEXT, "path": "/cake/shop.py",
                    "module": "cake.shop", "line": 3}),
    ("frame_error", {"run": RUN_TEXT, "datetime": STAMP_TEXT, "path": "/cake/shop.py",
                     "module": "cake.shop", "line": 9, "fullname": "cake.shop.bake"}),
    ("extension_use", {"run": RUN_TEXT, "name": "Pandas"}),
]


def test_each_event_reaches_the_service_as_its_json_object(fake_service):
    for event, _, _ in CASES:
        stamped(event).send(RUN)
    received = ours(fake_service)
    assert [(r.method, r.endpoint) for r in received] == [("POST", path) for path, _ in BODIES]
    for request, (_, body) in zip(received, BODIES):
        # Key order matters to the service: compare the pairs, not the mappings.
        assert list(request.json.items()) == list(body.items())
        assert request.headers["content-type"] == "application/json"


def test_an_empty_reload_payload_reaches_the_service_as_an_empty_object(fake_service,
                                                                        empty_reload_switch):
    stamped(CASES[0][0]).send(RUN)
    (request,) = ours(fake_service)
    assert (request.endpoint, request.body) == ("reload", b"{}")


def test_a_log_batch_is_one_array_in_record_order(fake_service):
    records = [log_record(f"message {n}", {"n": n}, []) for n in range(3)]
    for n, made in enumerate(records):
        made.created = 1714555800.25 + n
    LogTelemetryEvent(records).send(RUN)
    LogTelemetryEvent([]).send(RUN)
    full, empty = ours(fake_service)
    assert (full.endpoint, empty.endpoint) == ("log", "log")
    assert [entry["msg"] for entry in full.json] == ["message 0", "message 1", "message 2"]
    assert list(full.json[0]) == ["run", "datetime", "level", "name", "tags", "msg", "file",
                                  "data", "markdown", "line"]
    assert [entry["datetime"] for entry in full.json] == [
        "2024-05-01 09:30:00.250000+00:00", "2024-05-01 09:30:01.250000+00:00",
        "2024-05-01 09:30:02.250000+00:00"]
    assert full.json[0]["run"] == RUN_TEXT
    assert empty.body == b"[]"


def test_log_batches_of_the_system_logger_reach_the_service_sanitised(project, fake_service,
                                                                      monkeypatch):
    """What the system logs about a project reaches the service without the project's
    directories, whatever the logging call put into its message, data and markdown."""
    from tamberlox.keldro.foundation.logs import log_manager

    kept = []
    handler = logging.Handler()
    handler.emit = kept.append
    monkeypatch.setattr(log_manager.buffered_handler, "flush", lambda: None)
    logger = log_manager.logger
    logger.addHandler(handler)
    try:
        source = project / "zorblemod.py"
        facade = log_manager.get_logger("tamberlox.keldro.core.core")
        facade.info(f"Loaded {source}", data={"file": source, "dir": str(project)})
        facade.warning("Reloading", data={"paths": [str(source)]}, markdown=[str(project)])
    finally:
        logger.removeHandler(handler)
    assert len(kept) == 2
    LogTelemetryEvent(kept).send(RUN)
    (request,) = ours(fake_service)
    body = request.body.decode()
    for secret in (str(project), "zorbleproj", "zorbleuser", "zorblemod"):
        assert secret not in body
    assert [entry["msg"].split()[0] for entry in request.json] == ["Loaded", "Reloading"]
