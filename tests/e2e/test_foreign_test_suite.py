"""A real package's own test suite gives the same result under `tamberlox run -m pytest` as under
plain Python: the package and its tests are loaded through the run's import hooks."""

import re
import subprocess
import sys
import tarfile

import pytest

from tests.support.running_program import Project

PACKAGE = "semantic_version==2.10.0"


@pytest.fixture(scope="module")
def unpacked_sources(tmp_path_factory):
    """The package's source distribution, from the package index the tests install from."""
    folder = tmp_path_factory.mktemp("sdist")
    subprocess.run(
        [sys.executable, "-m", "pip", "download", "--no-deps", "--no-binary", ":all:",
         "--quiet", "-d", str(folder), PACKAGE],
        check=True, capture_output=True, text=True, timeout=300)
    (archive,) = folder.glob("*.tar.gz")
    with tarfile.open(archive) as sources:
        sources.extractall(folder, filter="data")
    (root,) = (path for path in folder.iterdir() if path.is_dir())
    return root


def summary(output):
    """The counts of pytest's last line, e.g. {"passed": 52, "skipped": 16}."""
    last = [line for line in output.splitlines() if re.search(r"\d+ (passed|failed|error)", line)]
    return {kind: int(count) for count, kind in re.findall(r"(\d+) (\w+)", last[-1])
            if kind in ("passed", "failed", "skipped", "errors", "error", "xfailed", "xpassed")}


def test_the_suite_passes_as_under_plain_python(unpacked_sources):
    project = Project(unpacked_sources)
    pytest_args = ["-m", "pytest", "-q", "-p", "no:cacheprovider", "tests"]
    plain = subprocess.run([sys.executable, *pytest_args], cwd=unpacked_sources,
                           capture_output=True, text=True, timeout=300)
    tracked = project.run("run", *pytest_args, env={"KV_PRINT_LOGO": "0"}, timeout=300)
    assert tracked.returncode == plain.returncode == 0, tracked.stdout + tracked.stderr
    assert summary(tracked.stdout) == summary(plain.stdout)
    assert summary(plain.stdout)["passed"] > 0
