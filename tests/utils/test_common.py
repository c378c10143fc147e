"""Console output, process exit, sleeping, block guards and the own-path test."""

import io
import sys
import threading
from pathlib import Path, PurePosixPath, PureWindowsPath

import pytest
import tamberlox

from support.child import run_python
from tamberlox.keldro.utils import common

RED = "\x1b[38;2;255;0;0m"
RESET = "\x1b[0m"
PRODUCT_DIR = Path(tamberlox.__file__).parent


def test_exports():
    assert list(common.__all__) == ["exit_process", "sleep", "print_error", "is_own_path"]


@pytest.mark.parametrize("text", ["boom", ""])
def test_print_error_bypasses_a_replaced_stderr(text, capfd, monkeypatch):
    replaced = io.StringIO()
    monkeypatch.setattr(sys, "stderr", replaced)
    common.print_error(text)
    assert capfd.readouterr().err == RED + text + RESET + "\n"
    assert replaced.getvalue() == ""


EXIT_CHILD = """
import atexit, sys, types
from tamberlox.keldro.selftest import test_harness
from tamberlox.keldro.utils import common

class FakeLogger:
    def info(self, message):
        sys.stdout.write("[log] " + message + "|")

class FakeLogManager:
    def get_logger(self, name):
        sys.stdout.write("[logger] " + name + "|")
        return FakeLogger()
    def flush(self):
        sys.stdout.write("[flushed logs]|")

logs = types.ModuleType("tamberlox.keldro.foundation.logs")
logs.log_manager = FakeLogManager()
sys.modules[logs.__name__] = logs
test_harness.test_hooks.on_exit = lambda: sys.stdout.write("[on_exit]|")
atexit.register(lambda: print("atexit ran"))
sys.stdout.write("pending output|")
sys.stderr.write("pending error")
try:
    common.exit_process(3)
finally:
    print("finally ran")
"""


def test_exit_process_flushes_then_ends_at_once():
    # Output goes to pipes, so both streams are block-buffered: nothing reaches the parent
    # unless the exit flushes it.
    result = run_python(EXIT_CHILD, check=False)
    assert result.returncode == 3
    assert result.stdout == (
        "pending output|[on_exit]|[logger] tamberlox.keldro.utils.common|"
        "[log] Exiting with code 3|[flushed logs]|"
    )
    assert result.stderr == "pending error"


def test_exit_process_without_logging():
    code = """
    import sys
    from tamberlox.keldro.utils import common
    sys.modules.pop("tamberlox.keldro.foundation.logs", None)
    print("before exit", end="")
    common.exit_process(0)
    """
    result = run_python(code, check=False)
    assert (result.returncode, result.stdout) == (0, "before exit")


def test_exit_hook_failure_keeps_the_process():
    code = """
    from tamberlox.keldro.selftest import test_harness
    from tamberlox.keldro.utils import common
    def fail():
        raise RuntimeError("hook failed")
    test_harness.test_hooks.on_exit = fail
    try:
        common.exit_process(4)
    except RuntimeError as error:
        print("still alive:", error)
    """
    assert run_python(code).stdout.strip() == "still alive: hook failed"


class Holder:
    value = "original"


@pytest.mark.parametrize("guard", [common.temporary_attr, common.temporary_attribute])
def test_temporary_attribute_restores_after_block(guard):
    holder = Holder()
    with guard(holder, "value", "temporary") as entered:
        assert holder.value == "temporary"
    assert entered is None
    assert holder.value == "original"


def test_temporary_attribute_restores_when_block_raises():
    holder = Holder()
    with pytest.raises(KeyError):
        with common.temporary_attr(holder, "value", "temporary"):
            raise KeyError("x")
    assert holder.value == "original"


def test_temporary_attribute_nested_and_missing():
    holder = Holder()
    with common.temporary_attr(holder, "value", "outer"):
        with common.temporary_attr(holder, "value", "inner"):
            assert holder.value == "inner"
        assert holder.value == "outer"
    assert holder.value == "original"
    with pytest.raises(AttributeError):
        with common.temporary_attr(holder, "missing", 1):
            pass
    assert not hasattr(holder, "missing")


def test_restore_stderr(monkeypatch):
    replaced = io.StringIO()
    monkeypatch.setattr(sys, "stderr", replaced)
    with common.restore_stderr():
        assert sys.stderr is sys.__stderr__
    assert sys.stderr is replaced
    with pytest.raises(ValueError):
        with common.restore_stderr():
            raise ValueError
    assert sys.stderr is replaced


def test_sleep_releases_the_gil():
    # With a huge switch interval the waiting thread only runs when this one lets go of the
    # interpreter lock.
    old_interval = sys.getswitchinterval()
    go, ran = threading.Event(), threading.Event()

    def worker():
        go.wait()
        ran.set()

    thread = threading.Thread(target=worker, daemon=True)
    thread.start()
    sys.setswitchinterval(1000)
    try:
        go.set()
        for _ in range(200):
            common.sleep(0.01)
            if ran.is_set():
                break
    finally:
        sys.setswitchinterval(old_interval)
    thread.join()
    assert ran.is_set()


@pytest.mark.parametrize(
    "path, own",
    [
        (PRODUCT_DIR / "keldro" / "x.py", True),
        (str(PRODUCT_DIR / "x.py"), True),
        (str(PRODUCT_DIR) + "//deep/./x.py", True),
        (PRODUCT_DIR, False),
        (str(PRODUCT_DIR) + "/", False),
        (str(PRODUCT_DIR) + "x/y.py", False),
        (str(PRODUCT_DIR.parent / "other" / "x.py"), False),
        ("mod.py", False),
        ("/opt/__obfuscated__/lib/tamberlox/x.py", True),
        (Path("/opt/tamberlox/__obfuscated__"), True),
        ("/opt/__obfuscated__/x.py", False),
        ("/opt/tamberlox/x.py", False),
        ("/opt/__obfuscated__x/tamberlox/x.py", False),
        ("<frozen importlib._bootstrap>", False),
    ],
)
def test_is_own_path(path, own):
    assert common.is_own_path(path) is own


class FsPath:
    """An os.PathLike object that is no path object."""

    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text


def pathlib_answer(path):
    """The own-path rule as the design states it, in terms of pathlib."""
    p = Path(path)
    return PRODUCT_DIR in p.parents or ("__obfuscated__" in p.parts and "tamberlox" in p.parts)


PRODUCT_TEXT = str(PRODUCT_DIR)
SPELLINGS = [
    PRODUCT_TEXT + "/x.py",
    PRODUCT_TEXT + "/./x.py",
    PRODUCT_TEXT + "/../x.py",  # lexical: ".." is a component like any other
    PRODUCT_TEXT + "///x.py",
    "/" + PRODUCT_TEXT + "/x.py",  # two leading slashes are another root
    "///" + PRODUCT_TEXT.lstrip("/") + "/x.py",  # three or more are one
    PRODUCT_TEXT + "/",
    PRODUCT_TEXT + "/.",
    PRODUCT_TEXT,
    PRODUCT_TEXT.upper() + "/x.py",
    PRODUCT_TEXT[1:] + "/x.py",  # relative
    PRODUCT_TEXT + "/\udcff.py",  # a name that is no valid UTF-8 text
    PRODUCT_TEXT + "/caf\u00e9/x.py",
    "",
    ".",
    "/",
    "//",
    "a/__obfuscated__//tamberlox",
    "/__obfuscated__/./tamberlox.py",
]


@pytest.mark.parametrize(
    "kind", [str, Path, FsPath, PurePosixPath, PureWindowsPath],
    ids=["text", "path", "fspath", "pure", "windows"],
)
@pytest.mark.parametrize("text", SPELLINGS)
def test_is_own_path_answers_as_pathlib_reads_the_path(kind, text):
    assert common.is_own_path(kind(text)) is pathlib_answer(kind(text))


@pytest.mark.parametrize("value", [b"/x.py", FsPath(b"/x.py"), 3, None])
def test_is_own_path_refuses_what_path_refuses(value):
    with pytest.raises(TypeError) as expected:
        Path(value)
    with pytest.raises(TypeError) as raised:
        common.is_own_path(value)
    assert str(raised.value) == str(expected.value)
