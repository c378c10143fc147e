"""The profiling decorator: one statistics file per function name, beside the working directory."""

import pstats
import threading

import pytest

from tamberlox.keldro.utils import profile_decorator
from tamberlox.keldro.utils.profile_decorator import profiled


@pytest.fixture
def work(tmp_path, monkeypatch):
    """A working directory whose parent, tmp_path, receives the dumps."""
    path = tmp_path / "work"
    path.mkdir()
    monkeypatch.chdir(path)
    return path


def profiled_functions(path):
    return {name for (_, _, name) in pstats.Stats(str(path)).stats}


def step_a():
    return "a"


def step_b():
    return "b"


def load(step, *, suffix=""):
    return step() + suffix


def test_public_names():
    assert list(profile_decorator.__all__) == ["profiled"]


def test_call_returns_result_and_dumps_to_the_parent_of_the_working_directory(work, tmp_path):
    wrapped = profiled(load)
    assert wrapped(step_a, suffix="!") == "a!"
    dump = tmp_path / "load.profile"
    assert dump.is_file()
    assert {"load", "step_a"} <= profiled_functions(dump)
    assert not list(work.iterdir())


def test_each_call_replaces_the_dump_of_the_one_before(work, tmp_path):
    wrapped = profiled(load)
    wrapped(step_a)
    wrapped(step_b)
    names = profiled_functions(tmp_path / "load.profile")
    assert "step_b" in names and "step_a" not in names


def test_functions_with_one_name_share_a_file(work, tmp_path):
    namespace = {"__name__": "elsewhere"}
    exec("def load(step):\n    return step()\n", namespace)
    profiled(load)(step_a)
    profiled(namespace["load"])(step_b)
    assert list(tmp_path.glob("*.profile")) == [tmp_path / "load.profile"]
    assert "step_a" not in profiled_functions(tmp_path / "load.profile")


def test_the_dump_follows_the_working_directory(work, tmp_path, monkeypatch):
    wrapped = profiled(load)
    wrapped(step_a)
    deeper = work / "deeper"
    deeper.mkdir()
    monkeypatch.chdir(deeper)
    wrapped(step_b)
    assert "step_a" in profiled_functions(tmp_path / "load.profile")
    assert "step_b" in profiled_functions(work / "load.profile")


def test_a_call_that_raises_writes_nothing(work, tmp_path):
    wrapped = profiled(load)
    wrapped(step_a)
    earlier = (tmp_path / "load.profile").read_bytes()
    error = KeyError("lost")

    def failing():
        raise error

    with pytest.raises(KeyError) as raised:
        wrapped(failing)
    assert raised.value is error
    assert (tmp_path / "load.profile").read_bytes() == earlier


def test_a_callable_without_name_fails_before_it_runs(work, tmp_path):
    calls = []

    class Nameless:
        def __call__(self):
            calls.append(1)

    with pytest.raises(AttributeError):
        profiled(Nameless())()
    assert calls == [] and not list(tmp_path.glob("*.profile"))


def test_a_dump_that_cannot_be_written_keeps_the_result(work, tmp_path, capfd):
    (tmp_path / "load.profile").mkdir()  # the file cannot be opened for writing
    assert profiled(load)(step_a) == "a"
    err = capfd.readouterr().err
    assert "Could not write profile" in err and "load.profile" in err


def test_a_decorated_method_binds_self(work, tmp_path):
    class Counter:
        def __init__(self):
            self.count = 0

        @profiled
        def bump(self, by):
            self.count += by
            return self.count

    counter = Counter()
    assert counter.bump(2) == 2 and counter.bump(by=3) == 5
    assert (tmp_path / "bump.profile").is_file()


def test_the_wrapper_keeps_its_own_name():
    wrapped = profiled(load)
    assert wrapped.__name__ != "load"
    assert not hasattr(wrapped, "__wrapped__")


def test_concurrent_calls_leave_a_whole_file(work, tmp_path):
    start = threading.Barrier(6)
    wrapped = profiled(load)
    errors = []

    def call():
        try:
            start.wait(timeout=30)
            for _ in range(5):
                wrapped(step_a)
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=call) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert errors == []
    assert "step_a" in profiled_functions(tmp_path / "load.profile")
