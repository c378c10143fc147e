"""The standard-error proxy: text written for the system is dropped, the rest passes on."""

import io
import sys
import threading
import types
import typing
from pathlib import Path

import pytest
import tamberlox

from support.child import run_python
from tamberlox.keldro.utils import common

PRODUCT_DIR = Path(tamberlox.__file__).parent

OWN_SOURCE = """
def write(text):
    return sys.stderr.write(text)

def call(callback):
    return callback()
"""


def make_namespace(filename):
    """A module namespace whose functions run code of `filename`."""
    namespace = {"sys": sys, "__name__": "fake_module"}
    exec(compile(OWN_SOURCE, str(filename), "exec"), namespace)
    return types.SimpleNamespace(**namespace)


@pytest.fixture
def own():
    """Functions whose code lies below the product directory, as the system's own would."""
    return make_namespace(PRODUCT_DIR / "keldro" / "own_module.py")


def in_thread(function):
    """Runs `function` in a thread started here, with no frame of the system on its stack."""
    results = []
    thread = threading.Thread(target=lambda: results.append(function()))
    thread.start()
    thread.join()
    return results[0]


def test_text_of_a_thread_without_system_frames_passes(capfd):
    with common.install_stderr_proxy():
        written = in_thread(lambda: sys.stderr.write("passes"))
    assert written == len("passes")
    assert capfd.readouterr().err == "passes"


def test_text_written_by_the_systems_own_code_is_dropped(own, capfd):
    with common.install_stderr_proxy():
        written = in_thread(lambda: own.write("dropped"))
    assert written == 0
    assert capfd.readouterr().err == ""


def test_other_code_called_by_the_systems_code_is_dropped(own, capfd):
    with common.install_stderr_proxy():
        written = in_thread(lambda: own.call(lambda: sys.stderr.write("dropped")))
    assert written == 0
    assert capfd.readouterr().err == ""


def test_a_patched_replacement_writes_through(own, capfd):
    target = types.SimpleNamespace(f=None)
    common.mark_patched(target, "f", own.write)
    with common.install_stderr_proxy():
        written = in_thread(lambda: target.f("patched"))
    assert written == len("patched")
    assert capfd.readouterr().err == "patched"


def test_the_block_counts_as_system_work_on_the_entering_thread(capfd):
    # The system enters the block from its own code, which leaves no frame behind: what the
    # block prints on that thread is the system's.
    with common.install_stderr_proxy():
        assert sys.stderr.write("dropped") == 0
        print("dropped too", file=sys.stderr)
        sys.stderr.writelines(["a", "b"])
    sys.stderr.write("after")
    assert capfd.readouterr().err == "after"


def test_compiler_warnings_inside_the_block_are_dropped():
    code = """
    import sys
    from tamberlox.keldro.utils import common
    with common.install_stderr_proxy():
        compile("x = 1 is 1", "inside.py", "exec")
    compile("x = 1 is 1", "outside.py", "exec")
    sys.stderr.flush()
    """
    err = run_python(code).stderr
    assert "outside.py" in err and "SyntaxWarning" in err
    assert "inside.py" not in err


def test_a_proxy_used_outside_the_block_passes_the_callers_text(capfd):
    proxy = common.StderrProxy()
    assert proxy.write("direct") == len("direct")
    proxy.writelines(["x", "y"])
    assert capfd.readouterr().err == "directxy"


@pytest.mark.parametrize(
    "block",
    [
        pytest.param(lambda: None, id="normal"),
        pytest.param(lambda: setattr(sys, "stderr", io.StringIO()), id="replaced-inside"),
    ],
)
def test_install_puts_the_previous_stream_back(block, monkeypatch):
    previous = io.StringIO()
    monkeypatch.setattr(sys, "stderr", previous)
    with common.install_stderr_proxy() as entered:
        assert isinstance(sys.stderr, common.StderrProxy)
        block()
    assert entered is None
    assert sys.stderr is previous


def test_install_restores_when_the_block_raises(monkeypatch, capfd):
    previous = io.StringIO()
    monkeypatch.setattr(sys, "stderr", previous)
    with pytest.raises(KeyError):
        with common.install_stderr_proxy():
            raise KeyError("boom")
    assert sys.stderr is previous
    # The entering thread no longer counts as system work either.
    assert common.StderrProxy().write("free") == len("free")
    assert capfd.readouterr().err == "free"


def test_nested_blocks_restore_in_reverse_order(monkeypatch):
    previous = io.StringIO()
    monkeypatch.setattr(sys, "stderr", previous)
    with common.install_stderr_proxy():
        outer = sys.stderr
        with common.restore_stderr():
            assert sys.stderr is sys.__stderr__
            with common.install_stderr_proxy():
                assert sys.stderr is not outer
            assert sys.stderr is sys.__stderr__
        assert sys.stderr is outer
    assert sys.stderr is previous


def test_restore_stderr_restores_when_the_block_raises(monkeypatch):
    previous = io.StringIO()
    monkeypatch.setattr(sys, "stderr", previous)
    with pytest.raises(RuntimeError):
        with common.restore_stderr():
            assert sys.stderr is sys.__stderr__
            raise RuntimeError
    assert sys.stderr is previous


def test_the_stream_is_chosen_when_the_block_starts(monkeypatch):
    guard = common.restore_stderr()
    previous = io.StringIO()
    monkeypatch.setattr(sys, "stderr", previous)
    with guard:
        assert sys.stderr is sys.__stderr__
    assert sys.stderr is previous


def test_stream_facts():
    proxy = common.StderrProxy()
    real = sys.__stderr__
    assert isinstance(proxy, typing.TextIO)
    assert (proxy.name, proxy.mode, proxy.errors, proxy.closed) == ("std", "", None, False)
    assert (proxy.isatty(), proxy.writable()) == (False, True)
    assert proxy.buffer is real.buffer
    assert (proxy.encoding, proxy.newlines) == (real.encoding, real.newlines)
    assert proxy.line_buffering is bool(real.line_buffering)


def test_fileno_is_the_real_standard_error_descriptor():
    # Code that writes to the descriptor (faulthandler, child processes) must reach standard
    # error, not standard input.
    assert common.StderrProxy().fileno() == sys.__stderr__.fileno()


def test_faulthandler_through_the_proxy_reaches_standard_error():
    code = """
    import faulthandler, sys
    from tamberlox.keldro.utils import common
    with common.install_stderr_proxy():
        faulthandler.dump_traceback(file=sys.stderr)
    """
    assert "Current thread" in run_python(code).stderr


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.close(),
        lambda p: p.read(),
        lambda p: p.read(3),
        lambda p: p.readable(),
        lambda p: p.readline(),
        lambda p: p.readlines(),
        lambda p: p.seek(0),
        lambda p: p.seek(0, 2),
        lambda p: p.seekable(),
        lambda p: p.tell(),
        lambda p: p.truncate(),
        lambda p: p.__enter__(),
        lambda p: p.__exit__(None, None, None),
        lambda p: p.__iter__(),
        lambda p: p.__next__(),
    ],
)
def test_inert_members_do_nothing(call):
    proxy = common.StderrProxy()
    assert call(proxy) is None
    assert proxy.closed is False


def test_flushing_the_proxy_flushes_the_real_stream():
    # Through a pipe the real stream is block-buffered, and os._exit flushes nothing.
    code = """
    import os, sys, threading
    from tamberlox.keldro.utils import common
    def program_thread():
        sys.stderr.write("passed")
        sys.stderr.flush()
    with common.install_stderr_proxy():
        thread = threading.Thread(target=program_thread)
        thread.start()
        thread.join()
    os._exit(0)
    """
    assert run_python(code).stderr == "passed"
