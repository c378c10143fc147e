"""A program under `python -m tamberlox run` talks to a usage service on loopback (the HTTPS fake,
trusted through its authority's file) and to a local crash endpoint: the run is created, saves
and developer errors reach the service with the run's id, and nothing that leaves the process
names the developer's project. A service that fails or never answers changes nothing the
developer sees."""

import json
import uuid

import pytest

from support.selftest_run import self_test_env
from tests.support.crash_fake import CrashEndpoint
from tests.support.https_fake import Answer, HttpsFake
from tests.support.running_program import WAIT_SECONDS, Project, save_in_place

RUN_ID = "6F1C2A4E-93B7-4D0A-8C55-0E2B7D9A1F36"  # the service may answer in upper case

# Names of the developer's project that must not leave the machine: folder, program file,
# module, function and variable.
PROJECT_FOLDER = "plover_workshop"
APP_FILE = "wombat_main.py"
MODULE = "marigold_ledger"
FUNCTION = "tally_quince"

APP = f"""\
import pathlib
import time

import {MODULE}

last = None
while not pathlib.Path("stop").exists():
    answer = {MODULE}.{FUNCTION}()
    if answer != last:
        print("answer:", answer, flush=True)
        last = answer
    time.sleep(0.01)
print("done", flush=True)
"""

LEDGER = f"""\
quince_orders = []


def {FUNCTION}():
    quince_orders.append(1)
    return "quinces {{count}}"
"""


def ledger(count):
    return LEDGER.format(count=count)


@pytest.fixture
def project(tmp_path):
    project = Project(tmp_path / PROJECT_FOLDER)
    project.write(APP_FILE, APP)
    project.write(MODULE + ".py", ledger(1))
    return project


@pytest.fixture
def service():
    with HttpsFake() as fake:
        fake.script("run", Answer(201, {"uuid": RUN_ID}))
        yield fake


def service_env(fake, **extra):
    # SSL_CERT_FILE is read by the default client context the system uses: the child trusts
    # the fake's authority, and verification and host-name checks stay on.
    return {"KV_SERVER_API_URL": fake.base_url, "SSL_CERT_FILE": fake.ca_file, **extra}


def secrets(project):
    return [PROJECT_FOLDER, APP_FILE, "wombat_main", MODULE, FUNCTION, "quince_orders",
            str(project.root), str(project.home)]


def leaks(texts, project):
    """(secret, excerpt) for every secret found in any of the texts."""
    found = []
    for text in texts:
        for secret in secrets(project):
            at = text.find(secret)
            if at >= 0:
                found.append((secret, text[max(0, at - 80):at + 80]))
    return found


def bodies(fake):
    return [request.content.decode("utf-8", "replace") for request in fake.requests]


def finish(project, program):
    project.path("stop").write_text("")
    program.wait_for("done")
    assert program.wait() == 0


def test_a_run_its_saves_and_a_developer_error_reach_the_service_naming_nothing(
        project, service):
    program = project.start("run", APP_FILE, env=service_env(service))
    try:
        program.wait_for("answer: quinces 1")
        [created] = service.wait_for_endpoint("run")
        record = created.json
        assert isinstance(record, dict) and record["user"]
        assert record["release"] and "machine" in record and "packages" in record

        save_in_place(project.path(MODULE + ".py"), ledger(2))
        program.wait_for("answer: quinces 2")
        [reload] = service.wait_for_endpoint("reload")
        # The run the service created, as its canonical id.
        assert reload.json["run"] == str(uuid.UUID(RUN_ID))
        assert reload.json["actions"]
        # A reload flushes the log: its batch follows, every entry under the same run.
        logs = service.wait_for_endpoint("log")
        entries = [entry for request in logs for entry in request.json]
        assert entries and {entry["run"] for entry in entries} == {str(uuid.UUID(RUN_ID))}

        save_in_place(project.path(MODULE + ".py"), f"def {FUNCTION}(:\n    return 3\n")
        [error] = service.wait_for_endpoint("user_error")
        assert error.json["run"] == str(uuid.UUID(RUN_ID))
        assert isinstance(error.json["line"], int)

        save_in_place(project.path(MODULE + ".py"), ledger(4))
        program.wait_for("answer: quinces 4")
        finish(project, program)
    finally:
        program.stop()
    assert all(request.method == "POST" for request in service.requests)
    assert leaks(bodies(service), project) == []


def test_a_system_failure_reaches_the_crash_endpoint_naming_nothing(project, service):
    # A self-test run against the real service whose reload step fails after the reload was
    # applied: the system's own failure, reported and recovered from.
    crashes = CrashEndpoint()
    try:
        env = service_env(service, KV_ERROR_REPORT_DSN=crashes.dsn, KV_SENTRY_ENABLED="true",
                          **self_test_env("cluster", fail_reload=True))
        program = project.start("run", APP_FILE, env=env)
        try:
            program.wait_for("answer: quinces 1")
            service.wait_for_endpoint("run")
            save_in_place(project.path(MODULE + ".py"), ledger(2))
            program.wait_for_all(["answer: quinces 2", "internal error and recovered"])
            envelopes = crashes.wait_for_envelopes(1)
            assert envelopes, "no crash report arrived:\n" + program.output()
            finish(project, program)
        finally:
            program.stop()
        events = crashes.events()
        assert events and any("Reload error" in json.dumps(event) for event in events)
        texts = [envelope.raw.decode("utf-8", "replace") for envelope in crashes.envelopes]
        assert leaks(texts + bodies(service), project) == []
    finally:
        crashes.close()


# It imports a module of the project at once, so the import watcher's report (which comes once
# the imports have been quiet for a while, so in one run and not in another) prints nothing
# without the banner: both outputs are the program's own whatever the machine's speed.
SHORT_APP = """\
import pathlib
import time

import helper

while not pathlib.Path("go").exists():
    time.sleep(0.01)
print("the program ran", helper.VALUE, flush=True)
"""

FAILED_CREATIONS = {
    "server error": Answer(500, {"detail": "broken"}),
    "not JSON": Answer(201, "<html>busy</html>", content_type="text/html"),
    "never": Answer(never=True),
}


def run_to_end(project, env, fake=None):
    """Runs SHORT_APP, letting it end once the run creation reached the fake (when there is
    one); returns the exit code and the output lines."""
    program = project.start("run", "short.py", env=env)
    try:
        if fake is not None:
            fake.wait_for_endpoint("run")
        project.path("go").write_text("")
        code = program.wait()
    finally:
        program.stop()
        project.path("go").unlink(missing_ok=True)
    return code, program.lines


@pytest.mark.parametrize("answer", FAILED_CREATIONS.values(), ids=FAILED_CREATIONS.keys())
def test_a_failed_run_creation_changes_nothing_the_developer_sees(project, answer):
    project.write("short.py", SHORT_APP)
    project.write("helper.py", "VALUE = 7\n")
    quiet = {"KV_PRINT_LOGO": "0"}
    expected = run_to_end(project, quiet)  # the service refuses at once
    with HttpsFake() as fake:
        fake.script("run", answer)
        seen = run_to_end(project, service_env(fake, **quiet), fake)
        # Exit does not wait for the run creation: no attempt was made after the first one
        # failed or while it still waited for an answer that never comes.
        attempts = len(fake.requests_for("run"))
    assert seen == expected
    assert expected == (0, ["the program ran 7"])
    assert attempts == 1 if answer.never else attempts >= 1
