"""The run record that run creation sends, and the machine facts in it."""

import getpass
import hashlib
import json
import os
import platform
import re
import sys
import uuid
from pathlib import Path

import pytest

from support.child import run_python
from support.telemetry_service import Answer, RecordingRunner, StandInService, stand_in_core
from tamberlox.keldro.__version__ import version
from tamberlox.keldro.environ import env
from tamberlox.keldro.telemetry import telemetry
from tamberlox.keldro.telemetry.sanitizer import sanitizer
from tamberlox.keldro.telemetry.telemetry import Run, TelemetryClient

RUN_KEYS = [
    "user", "start", "cmd", "debug", "packages", "release", "working_dir", "config",
    "python_major", "python_minor", "python_patch", "python_architecture", "ide_type",
    "ide_name", "ide_version", "ide_plugin_version", "machine", "debugger_speedups", "verbose",
    "tamberloxpath", "cache", "print_logo", "sentry_enabled", "time_profile",
]
MACHINE_KEYS = [
    "is_docker", "mac_address", "operating_system_type", "version", "release", "architecture",
    "username", "processor", "cpu_count", "memory",
]
CLIENT_ID = "0b6c1d4e-2f3a-4b5c-8d9e-0f1a2b3c4d5e"


@pytest.fixture
def sent_record(monkeypatch, tmp_path):
    service = StandInService(Answer(status_code=201, data={"uuid": str(uuid.uuid4())}))
    monkeypatch.setattr(telemetry, "server_api", service, raising=False)
    monkeypatch.setattr(telemetry, "run_in_daemon_thread", RecordingRunner(), raising=False)
    monkeypatch.setattr(sys, "argv", ["app.py", "--port", "5000"])
    monkeypatch.chdir(tmp_path)
    core = stand_in_core(watched=[tmp_path / "src"], debugging=True)

    def send():
        TelemetryClient(CLIENT_ID).create_run(core)
        (payload,) = service.run_endpoint.payloads
        # The request layer writes what JSON cannot hold as its text.
        return json.loads(json.dumps(payload, default=str)), payload

    return send


def test_the_record_carries_its_keys_in_order_with_the_values_of_now(sent_record, tmp_path):
    record, payload = sent_record()
    assert list(record) == RUN_KEYS
    assert list(record["machine"]) == MACHINE_KEYS
    assert record["user"] == CLIENT_ID
    assert payload["start"].tzinfo is not None and record["start"].endswith("+00:00")
    assert record["cmd"] == str([sanitizer.full_name(a) for a in ["app.py", "--port", "5000"]])
    assert record["debug"] is True
    assert record["release"] == version
    assert record["working_dir"] == sanitizer.path(tmp_path.absolute())
    # Both keys, in this order, even when a list is empty.
    assert record["config"] == {"ignored_paths": [],
                                "watched_paths": [sanitizer.path(tmp_path / "src")]}
    assert list(record["config"]) == ["ignored_paths", "watched_paths"]
    assert record["tamberloxpath"] == [sanitizer.path(p) for p in env.tamberloxpath.split(os.pathsep)]
    for setting in ("debugger_speedups", "verbose", "cache", "print_logo", "sentry_enabled",
                    "time_profile"):
        assert record[setting] == getattr(env, setting)
    for key in ("type", "name", "version", "plugin_version"):
        assert record["ide_" + key] == getattr(env.ide, key)


def test_the_record_tells_the_interpreter_and_machine_that_run(sent_record):
    record, _ = sent_record()
    assert (record["python_major"], record["python_minor"], record["python_patch"]) == tuple(
        sys.version_info[:3])
    assert record["python_architecture"] == platform.machine()
    machine = record["machine"]
    assert machine["processor"] == platform.machine()
    assert machine["cpu_count"] == os.cpu_count()
    assert isinstance(machine["memory"], int) and machine["memory"] > 0
    assert machine["architecture"] == " ".join(platform.architecture())
    assert machine["version"] == platform.version() and machine["release"] == platform.release()
    assert machine["operating_system_type"] in {"Windows", "Linux", "MacOs", "BSD", "Unknown"}
    assert isinstance(machine["is_docker"], bool)


def test_neither_the_hardware_address_nor_the_login_name_leaves_in_plain(sent_record):
    _, payload = sent_record()
    body = json.dumps(payload, default=str)
    login = getpass.getuser()
    plain = [login, hex(uuid.getnode()), hashlib.md5(login.encode()).hexdigest(),
             hashlib.md5(hex(uuid.getnode()).encode()).hexdigest()]
    for text in plain:
        assert text not in body
    machine = payload["machine"]
    assert re.fullmatch(r"0x[1-9a-f][0-9a-f]*", machine["mac_address"])
    assert re.fullmatch(r"[0-9a-f]{32}", machine["username"])


def test_the_digests_are_stable_for_an_installation_and_differ_between_installations():
    first = TelemetryClient(CLIENT_ID).machine_info()
    again = TelemetryClient(CLIENT_ID).machine_info()
    other = TelemetryClient(str(uuid.uuid4())).machine_info()
    for key in ("mac_address", "username"):
        assert first[key] == again[key]
        assert first[key] != other[key]


def test_installed_packages_name_every_distribution_once_with_its_version():
    packages = Run.installed_packages()
    assert f"pytest=={pytest.__version__}" in packages
    assert all(re.fullmatch(r"[a-z0-9.-]+==\S+", entry) for entry in packages)
    keys = [entry.split("==")[0] for entry in packages]
    assert len(keys) == len(set(keys))


def test_installed_packages_are_those_of_the_working_set():
    pkg_resources = pytest.importorskip("pkg_resources")
    working_set = {f"{d.key}=={d.version}" for d in pkg_resources.WorkingSet(sys.path)}
    assert set(Run.installed_packages()) == working_set


def test_a_failing_listing_gives_what_it_had(monkeypatch):
    import importlib.metadata

    real = list(importlib.metadata.distributions())

    def broken():
        yield real[0]
        raise OSError("unreadable site directory")

    monkeypatch.setattr(importlib.metadata, "distributions", broken)
    packages = Run.installed_packages()
    assert len(packages) == 1 and packages[0].endswith("==" + real[0].version)


class CountingDistribution:
    """A distribution of the listing's kind whose metadata file counts its reads."""

    def __new__(cls, name, version, reads):
        import importlib.metadata

        class Counting(importlib.metadata.Distribution):
            def read_text(self, filename):
                if filename != "METADATA":
                    return None
                reads[name] = reads.get(name, 0) + 1
                return f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"

            def locate_file(self, path):
                return Path(path)

        return Counting()


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([("Alpha_Pkg", "1.0")], ["alpha-pkg==1.0"]),
        ([("b.c", "2.0rc1"), ("Zeta", "3")], ["b.c==2.0rc1", "zeta==3"]),
        # The first of a key is kept, the later one is not listed (its file is still read once).
        ([("dup--name", "1"), ("Dup_Name", "2")], ["dup-name==1"]),
    ],
)
def test_installed_packages_read_each_metadata_file_once(monkeypatch, rows, expected):
    import importlib.metadata

    reads = {}
    found = [CountingDistribution(name, version, reads) for name, version in rows]
    monkeypatch.setattr(importlib.metadata, "distributions", lambda: iter(found))
    assert Run.installed_packages() == expected
    assert reads == {name: 1 for name, _ in rows}


# The program ends while the run creation still lists the installed distributions: the record is
# never sent (the process is ending), and the exit waits only for the listing to return.
ENDING_CHILD = """
import atexit, sys, threading, time, uuid
from support.telemetry_service import Answer, StandInService, stand_in_core
from tamberlox.keldro.telemetry import telemetry
from tamberlox.keldro.telemetry.telemetry import Run, TelemetryClient

service = StandInService(Answer(status_code=201, data={"uuid": str(uuid.uuid4())}))
telemetry.server_api = service
listing = threading.Event()

def slow_listing():
    listing.set()
    time.sleep(0.3)
    return []

Run.installed_packages = staticmethod(slow_listing)
atexit.register(lambda: print("sent", len(service.run_endpoint.payloads), flush=True))
TelemetryClient(CLIENT).start_run_creation(stand_in_core())
listing.wait(60)
sys.exit(0)
"""


def test_a_run_creation_overtaken_by_the_programs_end_sends_nothing(tmp_path):
    result = run_python(ENDING_CHILD.replace("CLIENT", repr(CLIENT_ID)),
                        env={"HOME": str(tmp_path)}, cwd=str(tmp_path), check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["sent 0"]
    assert "FATAL" not in result.stderr
