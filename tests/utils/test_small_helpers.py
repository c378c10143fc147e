"""Small helpers: timer, block guards, name and type tests, patched marker, strict booleans."""

import time
import types
import warnings

import pytest

from tamberlox.keldro.utils import common


@pytest.mark.parametrize("text, value", [("True", True), ("False", False)])
def test_parse_bool_accepts_the_two_texts(text, value):
    assert common.parse_bool(text) is value


@pytest.mark.parametrize("text", ["true", " True", "1", "yes", "", "FALSE"])
def test_parse_bool_rejects_every_other_text(text):
    with pytest.raises(RuntimeError) as raised:
        common.parse_bool(text)
    assert str(raised.value) == f'Wrong bool value "{text}"'


@pytest.mark.parametrize(
    "name, dunder",
    [
        ("__init__", True),
        ("__", True),
        ("___", True),
        ("_x_", False),
        ("__x", False),
        ("x__", False),
    ],
)
def test_is_dunder(name, dunder):
    assert common.is_dunder(name) is dunder


@pytest.mark.parametrize(
    "name, parts",
    [("a.b.c", ["a", "b", "c"]), ("", [""]), ("a", ["a"]), ("a..b.", ["a", "", "b", ""])],
)
def test_split_and_join_dotted_are_inverse(name, parts):
    assert common.split_dotted(name) == parts
    assert common.join_dotted(parts) == name


class AnswersEverything:
    getter_runs = 0

    def __getattr__(self, name):
        return "answer"

    @property
    def prop(self):
        type(self).getter_runs += 1
        return 1


def test_has_static_attr_runs_no_lookup_code():
    obj = AnswersEverything()
    assert obj.missing == "answer"
    assert common.has_static_attr(obj, "missing") is False
    assert common.has_static_attr(obj, "prop") is True
    assert AnswersEverything.getter_runs == 0


def test_has_static_attr_passes_other_errors(monkeypatch):
    def broken(obj, name):
        raise TypeError("broken")

    monkeypatch.setattr("inspect.getattr_static", broken)
    with pytest.raises(TypeError):
        common.has_static_attr(object(), "x")


def test_is_run_env_set_counts_presence_only(monkeypatch):
    monkeypatch.delenv("KV_RUN", raising=False)
    assert common.is_run_env_set() is False
    monkeypatch.setenv("KV_RUN", "")
    assert common.is_run_env_set() is True


def make_module(name, source):
    module = types.ModuleType(name)
    exec(compile(source, f"{name}.py", "exec"), module.__dict__)
    return module


def test_mark_patched_marks_the_whole_namespace_of_the_replacement():
    replacements = make_module(
        "replacements",
        "import sys\ndef g():\n    pass\ndef other():\n    return sys._getframe()\n",
    )
    target = types.SimpleNamespace(f=None)
    common.mark_patched(target, "f", replacements.g)
    assert target.f is replacements.g
    assert replacements.__dict__["__kv__patched__"] is True
    assert common.is_patched_frame(replacements.other()) is True
    unmarked = make_module("unmarked", "import sys\ndef frame():\n    return sys._getframe()\n")
    assert common.is_patched_frame(unmarked.frame()) is False


def test_mark_patched_without_globals_raises_after_setting():
    target = types.SimpleNamespace(f=None)
    with pytest.raises(AttributeError):
        common.mark_patched(target, "f", len)
    assert target.f is len


class FakeClock:
    def __init__(self, *readings):
        self.readings = list(readings)

    def __call__(self):
        return self.readings.pop(0)


def test_timer_measures_the_block(monkeypatch):
    timer = common.Timer()
    assert timer.start == 0 and not hasattr(timer, "seconds")
    monkeypatch.setattr(time, "perf_counter", FakeClock(10.0, 12.5))
    with pytest.raises(ValueError):
        with timer as entered:
            assert entered is timer and timer.start == 10.0
            raise ValueError
    assert timer.seconds == 2.5


def test_silence_warnings_drops_warnings_of_the_block():
    copied_warn = warnings.warn
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with common.silence_warnings() as entered:
            assert warnings.warn("dropped") is None
            copied_warn("shown")
        warnings.warn("after")
    assert entered is None
    assert [str(w.message) for w in caught] == ["shown", "after"]


def test_silence_warnings_restores_when_the_block_raises():
    original = warnings.warn
    with pytest.raises(KeyError):
        with common.silence_warnings():
            raise KeyError
    assert warnings.warn is original


def test_temporary_attr_restores_on_a_block_that_raises_inside_another():
    holder = types.SimpleNamespace(value="original")
    with common.temporary_attr(holder, "value", "outer"):
        with pytest.raises(ZeroDivisionError):
            with common.temporary_attr(holder, "value", "inner"):
                1 / 0
        assert holder.value == "outer"
    assert holder.value == "original"


def make_class():
    class Target:
        """doc"""

        updated = 1
        dropped = 2

    return Target


@pytest.mark.parametrize("delete_missing, dropped_stays", [(True, False), (False, True)])
def test_update_class_dict(delete_missing, dropped_stays):
    cls = make_class()
    new = {"updated": 10, "added": 3, "__module__": "elsewhere", "__doc__": "new doc", "__dict__": {}}
    common.update_class_dict(cls, new, delete_missing)
    assert (cls.updated, cls.added) == (10, 3)
    assert hasattr(cls, "dropped") is dropped_stays
    assert (cls.__module__, cls.__doc__) == (__name__, "doc")


def test_update_class_dict_deletes_missing_by_default():
    cls = make_class()
    common.update_class_dict(cls, {k: v for k, v in vars(cls).items() if k != "dropped"})
    assert not hasattr(cls, "dropped") and cls.updated == 1


def test_update_class_dict_exempts_no_name_from_deletion():
    # The class does not allow its __module__ to go, so the update stops there.
    cls = make_class()
    with pytest.raises(TypeError):
        common.update_class_dict(cls, {k: v for k, v in vars(cls).items() if k != "__module__"})
    assert cls.__module__ == __name__


def plain_function():
    pass


class WithMethods:
    def method(self):
        pass


@pytest.mark.parametrize(
    "obj, function, method",
    [
        (plain_function, True, False),
        (len, True, True),
        (lambda: None, True, False),
        (classmethod(plain_function), False, True),
        ([].append, True, True),
        (WithMethods().method, False, True),
        (str.join, False, True),
        ((1).__add__, False, True),
        (dict.__dict__["fromkeys"], False, True),
        (WithMethods, False, False),
        (staticmethod(plain_function), False, False),
    ],
)
def test_callable_type_tests(obj, function, method):
    assert common.is_function_type(obj) is function
    assert common.is_method_type(obj) is method


def test_build_facts():
    assert (common.build_arch(), common.build_python_version()) == ("x86", "3.10.5")


def test_exports_name_the_four_shared_helpers():
    assert common.__all__ == ["exit_process", "sleep", "print_error", "is_own_path"]
