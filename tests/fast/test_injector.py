"""The function injector's exact output: what it inserts into functions, methods, modules and
comprehensions, and on which lines."""

import ast
import pathlib
import textwrap

import pytest

from tamberlox.fast.frames import injector as injector_module
from tamberlox.fast.frames.injector import FunctionInjector

PATH = pathlib.Path("/src/app.py")

# The handler and hold statement that follow every guarded body.
GUARD_TAIL = """\
except Exception as e:
    (__exc_type__, __kv_exception__, __exc_tb__) = __kv__.__kv_sys__.exc_info()
if locals().get('__kv_exception__'):
    if __kv__.__kv_on_exception__(__kv_exception__, __exc_tb__):
        import threading
        while True:
            __kv__.__kv_sleep__()
            if not __kv__.__kv__get_current_exception__(threading.current_thread()):
                raise __kv_exception__
    else:
        raise __kv_exception__"""

MODULE_PROLOGUE = """\
if '__kv_mode__' in locals():
    if locals()['__kv_mode__'] == 'Restart':
        __kv_result__ = __kv__.__module_frame_reload_handler__()
        if __kv_result__ is None:
            while True:
                __kv__.__kv_sleep__()
        globals().update(__kv_result__.__dict__)
        __kv__.__return_from_module__()
    elif locals()['__kv_mode__'] == 'Drop':
        __kv__.__return_from_module__()
__kv__.__on_frame_start__('/src/app.py', 0, 1000000, 'None', locals())"""


def function_prologue(call, frame_start):
    return f"""\
    if '__kv_mode__' in locals():
        if locals()['__kv_mode__'] == 'Restart':
            __kv_result__ = {call}
            return __kv_result__
        elif locals()['__kv_mode__'] == 'Drop':
            return None
    {frame_start}"""


def guarded(body, indent="    "):
    return textwrap.indent("try:\n" + textwrap.indent(body, "    ") + "\n" + GUARD_TAIL, indent)


FUNCTION_CASES = [
    pytest.param(
        "def add(a, b):\n    return a + b\n",
        "def add(a, b):\n"
        + function_prologue(
            "__kv__.__method_frame_reload_handler__([a, b], {}, locals().get('__mementos__'))",
            "__kv__.__on_frame_start__('/src/app.py', 1, 2, 'add', locals())",
        )
        + "\n"
        + guarded("return a + b\nreturn"),
        id="plain function",
    ),
    pytest.param(
        "async def fetch(url, *, retries=3, **options):\n    return await get(url)\n",
        "async def fetch(url, *, retries=3, **options):\n"
        + function_prologue(
            "await __kv__.__method_frame_reload_handler_async__([url], "
            "{'retries': retries, **options}, locals().get('__mementos__'))",
            "__kv__.__on_frame_start__('/src/app.py', 1, 2, 'fetch', locals())",
        )
        + "\n"
        + guarded("return await get(url)\nreturn"),
        id="async function",
    ),
    pytest.param(
        "@cached\n@traced(level=2)\ndef area(self, /, scale, *rest, unit, **extra):\n"
        "    '''Area.'''\n    x = self.w * scale\n    return x\n",
        "@cached\n@traced(level=2)\ndef area(self, /, scale, *rest, unit, **extra):\n"
        '    """Area."""\n'
        + function_prologue(
            "__kv__.__method_frame_reload_handler__([self, scale, *rest], "
            "{'unit': unit, **extra}, locals().get('__mementos__'))",
            "__kv__.__on_frame_start__('/src/app.py', 3, 6, 'area', locals())",
        )
        + "\n"
        + guarded("x = self.w * scale\nreturn x\nreturn"),
        id="decorated method with docstring and every parameter kind",
    ),
    pytest.param(
        "def keyword_only(*, flag):\n    '''Only a docstring.'''\n",
        "def keyword_only(*, flag):\n"
        '    """Only a docstring."""\n'
        + function_prologue(
            "__kv__.__method_frame_reload_handler__([], {'flag': flag}, "
            "locals().get('__mementos__'))",
            "__kv__.__on_frame_start__('/src/app.py', 1, 2, 'keyword_only', locals())",
        ),
        id="docstring only: no guard",
    ),
]


@pytest.mark.parametrize("source, expected", FUNCTION_CASES)
def test_function_output(source, expected):
    node = ast.parse(source).body[0]
    assert FunctionInjector(PATH).inject_function(node) is node
    assert ast.unparse(node) == expected


MODULE_CASES = [
    pytest.param("", MODULE_PROLOGUE, id="empty module: prologue only"),
    pytest.param(
        "import os\nx = 1\n",
        MODULE_PROLOGUE + "\n" + guarded("import os\nx = 1", indent=""),
        id="plain module",
    ),
    pytest.param(
        "'''Tools.'''\nfrom __future__ import annotations\nfrom __future__ import division\n"
        "import os\n",
        '"""Tools."""\nfrom __future__ import annotations\nfrom __future__ import division\n'
        + MODULE_PROLOGUE
        + "\n"
        + guarded("import os", indent=""),
        id="docstring and future imports stay ahead of the prologue",
    ),
    pytest.param(
        "from __future__ import annotations\nx = 1\n",
        "from __future__ import annotations\n"
        + MODULE_PROLOGUE
        + "\n"
        + guarded("x = 1", indent=""),
        id="future import without docstring",
    ),
]


@pytest.mark.parametrize("source, expected", MODULE_CASES)
def test_module_output(source, expected):
    tree = ast.parse(source)
    assert FunctionInjector(PATH).inject_module(tree) is tree
    assert ast.unparse(tree) == expected


COMPREHENSION_CASES = [
    pytest.param(
        "names = [n.upper() for n in items]",
        "names = eval('[n.upper() for n in items]', __kv__.__get_frame_scope__('<module>'))",
        id="list at module level",
    ),
    pytest.param(
        'keys = {k: "v" for k in items if k != "x\\n"}',
        "keys = eval(\"{k: 'v' for k in items if k != 'x\\\\n'}\", "
        "__kv__.__get_frame_scope__('<module>'))",
        id="dict with quotes and escapes",
    ),
    pytest.param(
        "class C:\n    s = {x for x in 'a\\\\b'}\n    g = sum((x for x in r))",
        "class C:\n"
        "    s = eval(\"{x for x in 'a\\\\\\\\b'}\", __kv__.__get_frame_scope__('C'))\n"
        "    g = sum(eval('(x for x in r)', __kv__.__get_frame_scope__('C')))",
        id="set and generator in a class body",
    ),
]


@pytest.mark.parametrize("source, expected", COMPREHENSION_CASES)
def test_comprehension_output(source, expected):
    tree = ast.parse(source)
    assert FunctionInjector.rewrite_scopes(tree) is tree
    assert ast.unparse(tree) == expected


def test_inject_runs_scopes_then_module_then_functions():
    tree = ast.parse("def f(xs):\n    return [x for x in xs]\n")
    result = FunctionInjector(PATH).inject(tree)
    assert result is tree
    function = tree.body[2].body[0]
    assert isinstance(function, ast.FunctionDef)
    assert ast.unparse(function.body[2].body[0]) == (
        "return eval('[x for x in xs]', __kv__.__get_frame_scope__('f'))"
    )
    # The module prologue holds no definitions, and each function got exactly one prologue.
    assert ast.unparse(tree).count("__method_frame_reload_handler__") == 1


def test_path_literal_is_the_repr_of_the_path_text():
    assert FunctionInjector(pathlib.PureWindowsPath(r"C:\src\it's.py")).path_literal == repr(
        r"C:\src\it's.py"
    )
    node = ast.parse("def f():\n    pass\n").body[0]
    FunctionInjector(pathlib.PureWindowsPath(r"C:\a\b.py")).inject_function(node)
    assert r"__kv__.__on_frame_start__('C:\\a\\b.py', 1, 2, 'f', locals())" in ast.unparse(node)


def lines_of(statements):
    return sorted({n.lineno for s in statements for n in ast.walk(s) if hasattr(n, "lineno")})


def test_function_lines():
    source = "x = 0\n\n@decorate\ndef f(a):\n    y = a\n    return [i for i in y]\n"
    tree = ast.parse(source)
    FunctionInjector(PATH).inject(tree)
    function = tree.body[2].body[1]
    prologue, try_statement, hold = function.body[0:2], function.body[2], function.body[3]
    assert lines_of(prologue) == [3]
    assert (try_statement.lineno, try_statement.end_lineno) == (3, 6)
    assert lines_of(try_statement.handlers) == [3] and lines_of([hold]) == [3]
    assignment, returned, appended = try_statement.body
    assert (assignment.lineno, returned.lineno) == (5, 6)
    assert lines_of([returned.value]) == [6]  # the comprehension's eval, on its own line
    assert (appended.lineno, appended.end_lineno, appended.col_offset) == (6, 6, 0)
    assert isinstance(appended, ast.Return) and appended.value is None


def test_module_lines():
    tree = ast.parse('"""Doc\ntext."""\n\nfrom __future__ import annotations\n\nx = 1\n')
    FunctionInjector(PATH).inject(tree)
    docstring, future, *prologue, try_statement, hold = tree.body
    assert (docstring.lineno, docstring.end_lineno) == (1, 2)
    assert lines_of([future, *prologue, hold]) == [1]
    assert (try_statement.lineno, try_statement.end_lineno) == (1, 6)
    assert try_statement.body[0].lineno == 6


@pytest.mark.parametrize(
    "source, instrumented",
    [
        ("if debug:\n    def f():\n        pass\n", ["f"]),
        ("class C:\n    def m(self):\n        pass\n    async def n(self):\n        pass\n",
         ["m", "n"]),
        ("def outer():\n    def inner():\n        pass\n    return inner\n", ["outer"]),
        ("square = lambda x: x * x\n", []),
    ],
)
def test_which_functions_are_instrumented(source, instrumented):
    tree = ast.parse(source)
    FunctionInjector(PATH).inject(tree)
    names = [
        node.name
        for node in ast.walk(tree)
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))
        and "__kv_mode__" in ast.unparse(node.body[0])
    ]
    assert names == instrumented


def test_injecting_twice_wraps_twice():
    tree = ast.parse("def f():\n    return 1\n")
    injector = FunctionInjector(PATH)
    injector.inject(tree)
    injector.inject(tree)
    assert ast.unparse(tree).count("__module_frame_reload_handler__") == 2
    assert ast.unparse(tree).count("__method_frame_reload_handler__") == 2


def test_guard_body():
    injector = FunctionInjector(PATH)
    empty = []
    assert injector.guard_body(empty, 4) is empty
    body = ast.parse("a = 1\nb = 2\n").body
    statements = injector.guard_body(body, 7, add_return=True)
    assert [type(s) for s in statements] == [ast.Try, ast.If]
    assert statements[0].body is body and isinstance(body[-1], ast.Return)
    assert injector.guard_body(ast.parse("a = 1").body, 1)[0].body[-1].__class__ is ast.Assign


def test_module_interface():
    assert injector_module.__all__ == ["FunctionInjector"]
    assert FunctionInjector.__module__ == "tamberlox.fast.frames.injector"
    assert FunctionInjector(PATH) == FunctionInjector(PATH)
    assert repr(FunctionInjector(PATH)) == f"FunctionInjector(path={PATH!r})"
