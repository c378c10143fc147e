"""The usage service's schema: each endpoint's record goes, exactly as the caller built it, as a
POST to its own address under the service base address, through the facade's one session."""

import dataclasses
import datetime
import urllib.error
import uuid

import pytest

from support.https_fake import Answer, HttpsFake
from tamberlox.keldro.telemetry.service_api import http, schema

UTC = datetime.timezone.utc
RUN = uuid.UUID("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d")
RUN_TEXT = '"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"'
AT = datetime.datetime(2031, 12, 30, 23, 59, 58, 250, tzinfo=UTC)
AT_TEXT = '"2031-12-30 23:59:58.000250+00:00"'
START = datetime.datetime(2031, 1, 2, 3, 4, 5, tzinfo=UTC)
START_TEXT = '"2031-01-02 03:04:05+00:00"'

MACHINE = dict(is_docker=False, mac_address="aa:bb", operating_system_type="Linux",
               version="#1 SMP", release="6.1", architecture="x86_64", username="Quiet Otter")


def run_request(record):
    # The keys in the order the client gives them, which is not the declared order.
    return record(
        start=START, user="u-1", release="0.9.1", working_dir="/w", cmd="app.py -v", debug=False,
        packages=["a==1"], config={"watched_paths": ["/w"], "ignored_paths": []},
        python_major=3, python_minor=10, python_patch=13, python_architecture="x86",
        ide_type=None, ide_name="PyCharm", ide_plugin_version=None, ide_version=None,
        machine=schema.MachineInfo(**MACHINE), debugger_speedups=None, verbose=True,
        tamberloxpath=None, cache=True, print_logo=False, sentry_enabled=True, time_profile=None)


# Endpoint field, its path, the record built by the caller, texts its body must hold in order.
ENDPOINTS = [
    ("run_endpoint", "run", lambda r: run_request(r),
     ['{"start": ' + START_TEXT, '"user": "u-1"', '"machine": {"is_docker": false, ',
      '"username": "Quiet Otter"}', '"time_profile": null}']),
    ("reload_endpoint", "reload",
     lambda r: r(run=RUN, datetime=AT, path="a.py", module="a", actions=["Update a.f"]),
     ['{"run": ' + RUN_TEXT, '"datetime": ' + AT_TEXT, '"actions": ["Update a.f"]}']),
    ("log_endpoint", "log",
     lambda r: r(run=RUN, datetime=AT, name="core", file="c.py", line=3, level=25, msg="hi",
                 data={"k": [1]}, markdown=["*x*"], tags=["t"]),
     ['{"run": ' + RUN_TEXT, '"level": 25', '"data": {"k": [1]}', '"tags": ["t"]}']),
    ("user_error_endpoint", "user_error",
     lambda r: r(run=RUN, datetime=AT, path="a.py", module="a", line=7),
     ['{"run": ' + RUN_TEXT, '"module": "a"', '"line": 7}']),
    ("frame_error_endpoint", "frame_error",
     lambda r: r(run=RUN, datetime=AT, path="a.py", module="a", line=7, fullname="a.C.m"),
     ['{"run": ' + RUN_TEXT, '"line": 7', '"fullname": "a.C.m"}']),
    ("extension_use_endpoint", "extension_use", lambda r: r(run=RUN, name="Flask"),
     ['{"run": ' + RUN_TEXT + ', "name": "Flask"}']),
    ("time_profile_endpoint", "time_profile",
     lambda r: r(run=RUN, datetime=AT, path="a.py", module="a", line=9, frame="loop"),
     ['{"run": ' + RUN_TEXT, '"datetime": ' + AT_TEXT, '"line": 9, "frame": "loop"}']),
]

RECORDS = {
    "run": schema.RunRequest, "reload": schema.ReloadPayload, "log": schema.LogEvent,
    "user_error": schema.UserErrorPayload, "frame_error": schema.FrameErrorPayload,
    "extension_use": schema.ExtensionUsePayload, "time_profile": schema.TimeProfilePayload,
}


@pytest.fixture
def fake():
    with HttpsFake() as service:
        yield service


@pytest.fixture
def api(fake):
    facade = schema.ServerApi(url=fake.base_url, api_version="1.0")
    facade.session.tls_context = fake.client_context()
    return facade


@pytest.mark.parametrize("field, path, build, texts", ENDPOINTS,
                         ids=[entry[1] for entry in ENDPOINTS])
@pytest.mark.parametrize("through", ["record", "request-type"])
def test_each_endpoint_posts_its_record_as_built(fake, api, field, path, build, texts, through):
    endpoint = getattr(api, field)
    record_type = RECORDS[path] if through == "record" else endpoint.Request
    record = build(record_type)
    marker = str(uuid.uuid4())
    fake.script(path, Answer(201, {"uuid": marker}))

    response = endpoint(record)

    (received,) = fake.requests
    assert (received.method, received.path) == ("POST", "/api/" + path)
    assert received.headers["content-type"] == "application/json"
    assert "authorization" not in received.headers
    body = received.body.decode("ascii")
    assert list(received.json) == list(record)
    positions = [body.index(text) for text in texts]
    assert positions == sorted(positions)
    assert (response.status_code, response.data) == (201, {"uuid": marker})


@pytest.mark.parametrize("path, record, keys", [
    ("run", schema.RunRequest, None),
    ("reload", schema.ReloadPayload, ["run", "datetime", "path", "module", "actions"]),
    ("user_error", schema.UserErrorPayload, ["run", "datetime", "path", "module", "line"]),
    ("frame_error", schema.FrameErrorPayload,
     ["run", "datetime", "path", "module", "line", "fullname"]),
    ("time_profile", schema.TimeProfilePayload,
     ["run", "datetime", "path", "module", "line", "frame"]),
    ("log", schema.LogEvent,
     ["run", "datetime", "name", "file", "line", "level", "msg", "data", "markdown", "tags"]),
    ("extension_use", schema.ExtensionUsePayload, ["run", "name"]),
])
def test_records_declare_their_bases_keys_first(path, record, keys):
    declared = list(record.__annotations__)
    if keys is None:
        assert declared[:3] == ["user", "release", "working_dir"]
        assert declared[-1] == "time_profile" and len(declared) == 24
    else:
        assert declared == keys
    endpoint_class = type(getattr(schema.ServerApi("https://h/api/", "1.0"), path + "_endpoint"))
    assert endpoint_class.path == path
    assert endpoint_class.Request.__qualname__ == endpoint_class.__name__ + ".Request"
    assert endpoint_class.Request.__annotations__ == record.__annotations__
    assert list(endpoint_class.Request.__annotations__) == declared


def test_a_record_is_the_plain_dictionary_it_was_given_unvalidated():
    record = schema.ModuleLinePayload(line="not a number", run=RUN, extra=1)

    assert type(record) is dict
    assert list(record.items()) == [("line", "not a number"), ("run", RUN), ("extra", 1)]
    assert schema.RunEndpoint.Request(user="u") == schema.RunRequest(user="u") == {"user": "u"}


def test_endpoint_paths_are_the_service_names():
    names = ["run", "reload", "log", "user_error", "frame_error", "extension_use",
             "time_profile"]

    assert [getattr(schema.EndpointPath, name) for name in names] == names


@pytest.mark.parametrize("base", ["https://service.invalid/api/", "https://service.invalid/api"])
def test_the_facade_wires_one_session_and_seven_endpoints_sending_nothing(base):
    api = schema.ServerApi(base, "1.0")

    assert (api.url, api.api_version) == (base, "1.0")
    assert type(api.session) is http.JsonHttpSession and api.session.tls_context is None
    endpoints = [f.name for f in dataclasses.fields(api) if f.name.endswith("_endpoint")]
    assert len(endpoints) == 7
    for name in endpoints:
        endpoint = getattr(api, name)
        assert endpoint.owner is api
        assert endpoint.url == "https://service.invalid/api/" + endpoint.path
    assert "owner" not in repr(api.run_endpoint)
    assert api == schema.ServerApi(base, "1.0")


def test_every_endpoint_sends_through_the_facades_session_as_it_is(fake):
    api = schema.ServerApi(url=fake.base_url, api_version="1.0")
    sent = []

    class RecordingSession(http.JsonHttpSession):
        def post(self, url, data):
            sent.append((url, data))
            return "answer"

    api.session = RecordingSession()
    answers = [getattr(api, field)({"k": field}) for field, *_ in ENDPOINTS]

    assert answers == ["answer"] * 7
    assert sent == [(fake.base_url + path, {"k": field}) for field, path, *_ in ENDPOINTS]


def test_a_run_creation_failure_reaches_the_caller(fake, api):
    fake.script("run", Answer(503))

    with pytest.raises(urllib.error.HTTPError) as raised:
        api.run_endpoint(run_request(schema.RunRequest))

    assert raised.value.code == 503
    assert len(fake.requests) == 3


def test_the_package_body_binds_the_os_detection_module():
    import tamberlox.keldro.telemetry.service_api as service_api
    from tamberlox.keldro.foundation.api import platform, types

    assert service_api.api.platform is platform
    assert isinstance(service_api.api.platform.get_os_type(), types.OsType)
