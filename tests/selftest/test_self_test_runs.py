"""`tamberlox run` in self-test mode: the harness's faults and records in a running program, read
from outside through the test-injection server; and the same switches inert in an ordinary run.
Every test runs its program in a project folder of its own."""

import json
import socket
import time

import pytest

from support.selftest_run import self_test_env
from support.running_program import POLLING_APP, WAIT_SECONDS, Project, save_in_place

APP = """\
print("ran", flush=True)
"""

# Prints the injection server's port, then polls the shop module until a file "stop" appears.
SERVED_APP = POLLING_APP.replace(
    "import shop\n",
    "import shop\nfrom tamberlox.keldro.selftest import test_harness\n\n"
    "print(\"port\", test_harness.injection_server.port, flush=True)\n", 1)

SHOP = """\
def describe():
    return "price {price}"
"""


@pytest.fixture
def project(tmp_path):
    project = Project(tmp_path / "project")
    project.write("app.py", APP)
    project.write("shop.py", SHOP.format(price=1))
    return project


def ask(port, command):
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS) as peer:
        peer.sendall(json.dumps({"command": command}).encode() + b"\n")
        return json.loads(peer.makefile("rb").readline())


def records_when(port, condition):
    """Asks the running program for the harness's records until `condition` holds of them."""
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        records = ask(port, "records")["records"]
        if condition(records) or time.monotonic() > deadline:
            return records
        time.sleep(0.05)


def start_served(project, **switches):
    project.write("app.py", SERVED_APP)
    program = project.start("run", "app.py",
                            env=self_test_env("e2e", start_injection_server=True, **switches))
    port = int(program.wait_for("port ").split()[1])
    program.wait_for("answer: price 1")
    return program, port


# Every switch that would change a run, set without a test kind.
EVERY_SWITCH = dict(
    fail_package_import=True, fail_startup=True, fail_reload=True, exit_delay=600.0,
    unreachable_server=True, attach_debugger=True, start_injection_server=True,
)


def test_switches_without_a_test_kind_change_nothing(project):
    result = project.run("run", "app.py", env=self_test_env(None, **EVERY_SWITCH))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[-1:] == ["ran"]


def test_package_import_error_fails_the_run_before_the_program(project):
    result = project.run("run", "app.py", env=self_test_env("e2e", fail_package_import=True))
    assert result.returncode != 0
    assert "ran" not in result.stdout
    assert "Tamberlox module not found" in result.stderr


@pytest.mark.parametrize("switch", ["fail_startup", "fail_source_processing"])
def test_a_delayed_crash_stops_the_run_before_the_program(project, switch):
    project.write("app.py", "import shop\n" + APP)
    result = project.run("run", "app.py", env=self_test_env("e2e", **{switch: True}))
    assert result.returncode == 1
    assert "ran" not in result.stdout.splitlines()
    assert "internal error it cannot recover from" in result.stdout + result.stderr


def test_a_self_test_run_without_faults_runs_the_program(project):
    result = project.run("run", "app.py", env=self_test_env("e2e"))
    assert result.returncode == 0
    assert result.stdout.splitlines()[-1:] == ["ran"]


def test_a_reload_and_its_ide_events_are_recorded_in_the_running_program(project):
    program, port = start_served(project)
    try:
        assert ask(port, "records")["records"]["reload_count"] == 0
        save_in_place(project.path("shop.py"), SHOP.format(price=2))
        program.wait_for("answer: price 2")
        records = records_when(port, lambda records: records["reload_count"] >= 1)
        assert records["reload_count"] == 1
        assert records["last_reload_action_count"] >= 1
        assert records["fake_run_uuid"] is not None  # the mock usage-service client is in place
        # No IDE is connected; the events meant for it are recorded all the same.
        updates = [event for event in records["ide_events"] if event["ID"] == "ModuleUpdate"]
        assert [event["path"] for event in updates] == [str(project.path("shop.py"))]
        assert not any("VERSION" in event for event in records["ide_events"])
    finally:
        program.stop()


def test_reload_error_fails_a_reload_that_was_applied(project):
    program, port = start_served(project, fail_reload=True)
    try:
        save_in_place(project.path("shop.py"), SHOP.format(price=2))
        program.wait_for("answer: price 2")
        records = records_when(port, lambda records: records["reload_count"] >= 1)
        assert records["reload_count"] == 1
        project.path("stop").write_text("")
        program.wait_for("done")
    finally:
        program.stop()
    assert "internal error and recovered" in program.output()


def test_exit_delay_holds_the_process_after_the_program_ended(project):
    program, port = start_served(project, exit_delay=600.0)
    try:
        project.path("stop").write_text("")
        program.wait_for("done")
        # The program is over; the process is in its exit delay and still answers.
        assert ask(port, "ping") == {"ok": True}
        assert program.process.poll() is None
    finally:
        program.stop()


HITS_APP = """\
import shop
from tamberlox.keldro.selftest.test_harness import test_hooks
hits = {name: [str(path) for path in paths] for name, paths in test_hooks.cache_hits.items()}
print("hits", json.dumps(hits), flush=True)
"""


def test_loads_from_the_file_caches_are_recorded_by_cache_name(project):
    project.write("app.py", "import json\n" + HITS_APP)
    env = self_test_env("e2e")

    def hits():
        result = project.run("run", "app.py", env=env)
        assert result.returncode == 0, result.stderr
        [line] = [line for line in result.stdout.splitlines() if line.startswith("hits ")]
        return json.loads(line[len("hits "):])

    shop = str(project.path("shop.py"))
    assert not any(shop in paths for paths in hits().values())
    again = hits()
    assert again and all(paths.count(shop) == 1 for paths in again.values())


# Waits for the Core's run to be created, then prints what the usage-service facade was.
MOCKED_SERVICE_APP = """\
import json
import time

from tamberlox.keldro.core.core_handle import core_handle
from tamberlox.keldro.selftest.test_harness import test_hooks
from tamberlox.keldro.telemetry import telemetry
from tamberlox.keldro.telemetry.service_api import schema

client = core_handle.core.telemetry
for _ in range(3000):
    if client.run:
        break
    time.sleep(0.01)
api = telemetry.server_api
endpoint = test_hooks.fake_server_api.run_endpoint
print("facts", json.dumps({
    "facade is the mock": api is test_hooks.fake_server_api,
    "schema class": schema.ServerApi.__module__,
    "endpoints": [name for name in ("RunEndpoint", "ReloadEndpoint", "LogEndpoint")
                  if hasattr(schema, name)],
    "run": str(client.run.uuid),
    "mock run": str(test_hooks.fake_run_uuid),
    "sent": endpoint.call_count,
    "record": sorted(endpoint.Request.call_args.kwargs),
    "request keys": sorted(schema.RunEndpoint.Request.__annotations__),
}), flush=True)
"""


def test_a_local_self_test_run_creates_its_run_through_the_mock_of_the_real_facade(project):
    project.write("app.py", MOCKED_SERVICE_APP)
    result = project.run("run", "app.py", env=self_test_env("e2e"))
    assert result.returncode == 0, result.stdout + result.stderr
    [line] = [line for line in result.stdout.splitlines() if line.startswith("facts ")]
    facts = json.loads(line[len("facts "):])
    assert facts["facade is the mock"]
    assert facts["schema class"] == "tamberlox.keldro.telemetry.service_api.schema"
    assert facts["endpoints"] == ["RunEndpoint", "ReloadEndpoint", "LogEndpoint"]
    # The run made from the mock's answer, with the record the real schema's request holds.
    assert facts["run"] == facts["mock run"] != "None"
    assert facts["sent"] == 1
    assert facts["record"] == facts["request keys"] and "user" in facts["record"]
