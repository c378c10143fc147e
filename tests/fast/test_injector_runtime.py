"""Instrumented modules compile and run: the prologues talk to the frame runtime through the
hooks of __kv__, restarts pass every argument, and held exceptions wait until released."""

import ast
import asyncio
import pathlib
import sys
import textwrap
import types

import pytest

from tamberlox.fast.frames.injector import FunctionInjector
from tamberlox.keldro.foundation.errors import UserError
from tamberlox.keldro.utils.hook_names import HookNames, hook_namespace

PATH = pathlib.Path("/src/app.py")


class ModuleEnded(Exception):
    """What the fake module-return hook raises in place of the source processor's error."""


class Hooks:
    """Fakes of the frame runtime's hooks, recording every call."""

    def __init__(self):
        self.calls = []
        self.hold = False
        self.still_held = []
        self.result = "new result"
        self.new_module = types.SimpleNamespace(added=5)

    def on_frame_start(self, file, first, last, name, frame_locals):
        self.calls.append(("start", file, first, last, name, dict(frame_locals)))

    def method_handler(self, args, kwargs, mementos):
        self.calls.append(("restart", args, kwargs, mementos))
        return self.result

    async def method_handler_async(self, args, kwargs, mementos):
        self.calls.append(("restart async", args, kwargs, mementos))
        return self.result

    def module_handler(self):
        self.calls.append(("module restart",))
        return self.new_module

    def return_from_module(self):
        self.calls.append(("return from module",))
        raise ModuleEnded

    def on_exception(self, exception, traceback):
        self.calls.append(("exception", exception, traceback))
        return self.hold

    def sleep(self):
        self.calls.append(("sleep",))

    def get_current_exception(self, thread):
        self.calls.append(("still held", thread))
        return self.still_held.pop(0)

    @staticmethod
    def get_frame_scope(scope_name):
        caller = sys._getframe(1)
        return {**caller.f_globals, **caller.f_locals}

    def kinds(self):
        return [call[0] for call in self.calls]


@pytest.fixture
def hooks():
    fake = Hooks()
    bindings = {
        HookNames.on_frame_start: fake.on_frame_start,
        HookNames.method_frame_reload_handler: fake.method_handler,
        HookNames.method_frame_reload_handler_async: fake.method_handler_async,
        HookNames.module_frame_reload_handler: fake.module_handler,
        HookNames.return_from_module: fake.return_from_module,
        HookNames.on_exception: fake.on_exception,
        HookNames.sleep: fake.sleep,
        HookNames.get_current_exception: fake.get_current_exception,
        HookNames.get_frame_scope: fake.get_frame_scope,
        HookNames.sys: sys,
    }
    missing = object()
    saved = {name: vars(hook_namespace).get(name, missing) for name in bindings}
    for name, value in bindings.items():
        hook_namespace.install(name, value)
    yield fake
    for name, value in saved.items():
        if value is missing:
            vars(hook_namespace).pop(name, None)
        else:
            hook_namespace.install(name, value)


def compiled(source):
    return FunctionInjector(PATH).compile_injected(ast.parse(textwrap.dedent(source)))


def run(source, **namespace):
    namespace.setdefault("__name__", "app")
    exec(compiled(source), namespace)
    return namespace


@pytest.fixture
def restart_mode():
    """Has the named function find __kv_mode__ among its locals, as the frame runtime leaves it
    before it moves the thread back to the prologue."""
    previous = sys.gettrace()

    def arm(function_name, mode="Restart"):
        def tracer(frame, event, arg):
            if event == "call" and frame.f_code.co_name == function_name:
                frame.f_locals["__kv_mode__"] = mode
            return None

        sys.settrace(tracer)

    yield arm
    sys.settrace(previous)


def test_normal_run_announces_frames(hooks):
    namespace = run(
        """\
        def add(a, b=2):
            return a + b
        total = add(1)
        """
    )
    assert namespace["total"] == 3
    assert namespace["add"].__code__.co_filename == str(PATH)
    assert "__kv_mode__" in namespace["add"].__code__.co_consts
    module_start, function_start = [call for call in hooks.calls if call[0] == "start"]
    assert module_start[1:5] == (str(PATH), 0, 1000000, "None")
    assert function_start[1:5] == (str(PATH), 1, 2, "add")
    assert function_start[5] == {"a": 1, "b": 2}


def test_docstrings_stay_docstrings(hooks):
    namespace = run(
        '''\
        """Module doc."""
        def f():
            """Function doc."""
            return 1
        async def g():
            """Coroutine doc."""
        class C:
            """Class doc."""
            def m(self):
                """Method doc."""
        '''
    )
    assert namespace["__doc__"] == "Module doc."
    assert namespace["f"].__doc__ == "Function doc." and namespace["f"]() == 1
    assert namespace["g"].__doc__ == "Coroutine doc."
    assert namespace["C"].__doc__ == "Class doc."
    assert namespace["C"].m.__doc__ == "Method doc."


def test_future_import_after_docstring_compiles(hooks):
    namespace = run(
        '''\
        """Module doc."""
        from __future__ import annotations
        def f(x: Undefined) -> int:
            return 1
        '''
    )
    assert namespace["__doc__"] == "Module doc."
    assert namespace["f"].__annotations__ == {"x": "Undefined", "return": "int"}


def signature_target(a, /, b, *args, c, d=4, **kw):
    return (a, b, args, c, d, kw)


def test_restart_passes_every_argument_kind(hooks, restart_mode):
    namespace = run(
        """\
        def target(a, /, b, *args, c, d=4, **kw):
            raise AssertionError("the old body must not run")
        """
    )
    restart_mode("target")
    result = namespace["target"](1, 2, 3, 5, c=6, e=7)
    sys.settrace(None)
    assert result == "new result"
    ((kind, args, kwargs, mementos),) = [call for call in hooks.calls if call[0] == "restart"]
    assert (args, kwargs, mementos) == ([1, 2, 3, 5], {"c": 6, "d": 4, "e": 7}, None)
    # The new version, called with what the handler got, binds exactly as the old call did.
    assert signature_target(*args, **kwargs) == signature_target(1, 2, 3, 5, c=6, e=7)
    assert "start" not in hooks.kinds()[1:]


def test_restart_of_a_coroutine_awaits_the_async_handler(hooks, restart_mode):
    namespace = run(
        """\
        async def target(self, *, retries):
            raise AssertionError("the old body must not run")
        """
    )
    restart_mode("target")
    result = asyncio.run(namespace["target"]("me", retries=3))
    sys.settrace(None)
    assert result == "new result"
    assert hooks.calls[-1] == ("restart async", ["me"], {"retries": 3}, None)


def test_restart_hands_over_the_mementos(hooks):
    previous = sys.gettrace()

    def tracer(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "target":
            frame.f_locals.update({"__kv_mode__": "Restart", "__mementos__": ["saved"]})

    namespace = run("def target():\n    pass\n")
    sys.settrace(tracer)
    namespace["target"]()
    sys.settrace(previous)
    assert hooks.calls[-1] == ("restart", [], {}, ["saved"])


def test_drop_returns_none_at_once(hooks, restart_mode):
    namespace = run("def target():\n    raise AssertionError('must not run')\n")
    restart_mode("target", "Drop")
    assert namespace["target"]() is None
    sys.settrace(None)
    assert hooks.kinds() == ["start"]  # the module's start only


def test_module_restart_merges_the_new_namespace(hooks):
    namespace = {"__kv_mode__": "Restart", "__name__": "app"}
    with pytest.raises(ModuleEnded):
        exec(compiled("old = 1\n"), namespace)
    assert hooks.kinds() == ["module restart", "return from module"]
    assert namespace["added"] == 5 and "old" not in namespace


def test_module_drop_ends_the_body(hooks):
    namespace = {"__kv_mode__": "Drop", "__name__": "app"}
    with pytest.raises(ModuleEnded):
        exec(compiled("old = 1\n"), namespace)
    assert hooks.kinds() == ["return from module"] and "old" not in namespace


def test_unheld_exception_is_raised_at_once(hooks):
    namespace = run("def fail(error):\n    raise error\n")
    error = ValueError("boom")
    with pytest.raises(ValueError) as raised:
        namespace["fail"](error)
    assert raised.value is error
    ((kind, exception, traceback),) = [c for c in hooks.calls if c[0] == "exception"]
    assert exception is error and traceback.tb_frame.f_code.co_name == "fail"
    assert "sleep" not in hooks.kinds()


def test_held_exception_loops_until_released(hooks):
    namespace = run("def fail(error):\n    raise error\n")
    hooks.hold = True
    hooks.still_held = [True, True, False]
    error = KeyError("held")
    with pytest.raises(KeyError) as raised:
        namespace["fail"](error)
    assert raised.value is error
    assert hooks.kinds()[-7:] == ["exception"] + ["sleep", "still held"] * 3
    assert {call[1] for call in hooks.calls if call[0] == "still held"} == {
        __import__("threading").current_thread()
    }


def test_exception_in_module_body_is_held_too(hooks):
    hooks.hold = True
    hooks.still_held = [False]
    with pytest.raises(ZeroDivisionError):
        run("x = 1 / 0\n")
    assert hooks.kinds()[-3:] == ["exception", "sleep", "still held"]


def test_base_exceptions_pass_the_guard(hooks):
    namespace = run("def leave():\n    raise SystemExit(3)\n")
    with pytest.raises(SystemExit):
        namespace["leave"]()
    assert "exception" not in hooks.kinds()


@pytest.mark.parametrize(
    "source",
    [
        'quoted = [s + "\\n" for s in [\'a"b\', "c\\\\d"]]',
        "pairs = {k: v for k, v in zip('ab', [1, 2]) if k != '\\t'}",
        "class Box:\n    items = [1, 2]\n    doubled = [i * 2 for i in items]",
        "def f(limit):\n    return sorted({i % limit for i in range(9)})\nresult = f(4)",
        "gen = sum(x for x in range(4) if x != len('\"'))",
    ],
)
def test_comprehensions_evaluate_as_before(hooks, source):
    expected = {}
    exec(source, expected)
    namespace = run(source)
    for name, value in expected.items():
        if name == "__builtins__" or callable(value):
            continue
        if isinstance(value, type):
            assert vars(namespace[name])["doubled"] == vars(value)["doubled"]
        else:
            assert namespace[name] == value


def test_compile_failure_becomes_user_error(hooks):
    tree = ast.parse("def f():\n    nonlocal missing\n")
    with pytest.raises(UserError) as raised:
        FunctionInjector(PATH).compile_injected(tree)
    assert isinstance(raised.value.exception, SyntaxError)
    assert raised.value.path == PATH


def test_async_generators_and_comprehensions_compile_and_run(hooks):
    namespace = run(
        """\
        async def numbers(limit):
            for i in range(limit):
                yield i
        async def first(limit):
            async def inner():
                yield 1
            return [n async for n in numbers(limit)]
        """
    )

    async def collect():
        return [n async for n in namespace["numbers"](3)], await namespace["first"](2)

    assert asyncio.run(collect()) == ([0, 1, 2], [0, 1])
    assert "__kv_mode__" not in namespace["numbers"].__code__.co_consts
    assert "__kv_mode__" in namespace["first"].__code__.co_consts
