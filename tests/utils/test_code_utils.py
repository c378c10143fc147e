"""Code objects: field records, replacement, line tables, nested lookup, compiling and running."""

import ast
import io
import sys
import types
import typing
import warnings
from pathlib import Path

import pytest
import typing_extensions

from tamberlox.keldro.utils import code_utils
from tamberlox.keldro.utils.code_utils import (
    CODE_FIELD_ORDER,
    LINE_TABLE_ATTR,
    CodeFields,
    byte_pairs,
    compile_code,
    exec_code,
    get_line_table,
    line_table_fields,
    nested_code,
    replace_code,
)

CONSTRUCTOR_ORDER = [
    "co_argcount",
    "co_posonlyargcount",
    "co_kwonlyargcount",
    "co_nlocals",
    "co_stacksize",
    "co_flags",
    "co_code",
    "co_consts",
    "co_names",
    "co_varnames",
    "co_filename",
    "co_name",
    "co_firstlineno",
    "co_linetable",
    "co_freevars",
    "co_cellvars",
]

NESTED_SOURCE = """\
class Shop:
    def sell(self, item):
        def wrap(paper):
            return paper
        return wrap(item)

def twin():
    return "first"

def twin():
    return "second"
"""


def module_code():
    return compile(NESTED_SOURCE, "shop.py", "exec")


def constructor_fields(code):
    return [getattr(code, name) for name in CONSTRUCTOR_ORDER]


def test_public_names_in_order():
    assert list(code_utils.__all__) == [
        "replace_code",
        "byte_pairs",
        "walk_code",
        "get_line_table",
        "line_table_fields",
        "exec_code",
        "compile_code",
        "nested_code",
        "functions_of_code",
    ]


def test_field_order_is_the_code_constructors():
    assert CODE_FIELD_ORDER == CONSTRUCTOR_ORDER
    assert LINE_TABLE_ATTR == "co_linetable"
    code = module_code()
    # The constructor takes them positionally in exactly this order.
    rebuilt = types.CodeType(*[getattr(code, name) for name in CODE_FIELD_ORDER])
    assert rebuilt == code


def test_code_fields_is_a_partial_typed_dict():
    any_tuple, str_tuple = typing.Tuple[typing.Any, ...], typing.Tuple[str, ...]
    expected = {
        "co_argcount": int,
        "co_posonlyargcount": int,
        "co_kwonlyargcount": int,
        "co_nlocals": int,
        "co_stacksize": int,
        "co_flags": int,
        "co_code": bytes,
        "co_consts": any_tuple,
        "co_names": str_tuple,
        "co_varnames": str_tuple,
        "co_filename": str,
        "co_name": str,
        "co_firstlineno": int,
        "co_lnotab": bytes,
        "co_freevars": any_tuple,
        "co_cellvars": any_tuple,
        "co_linetable": bytes,
    }
    assert list(CodeFields.__annotations__.items()) == list(expected.items())
    assert CodeFields.__total__ is False
    assert CodeFields.__required_keys__ == frozenset()
    assert CodeFields.__optional_keys__ == frozenset(expected)
    assert CodeFields.__module__ == "tamberlox.keldro.utils.code_utils"
    assert typing_extensions.is_typeddict(CodeFields)
    value = CodeFields(co_name="x")
    assert type(value) is dict and value == {"co_name": "x"}


def test_replace_code_with_nothing_rebuilds_an_equal_code():
    code = module_code()
    new = replace_code(code, {})
    assert new is not code
    assert constructor_fields(new) == constructor_fields(code)


def test_replace_code_changes_only_the_given_fields():
    namespace = {}
    exec(compile("def f():\n    return 'old'\n", "f.py", "exec"), namespace)
    original = namespace["f"].__code__
    consts = tuple("new" if c == "old" else c for c in original.co_consts)
    new = replace_code(original, {"co_consts": consts, "co_name": "g", "co_firstlineno": 40})
    assert types.FunctionType(new, {})() == "new"
    assert (new.co_name, new.co_firstlineno) == ("g", 40)
    assert original.co_name == "f" and "old" in original.co_consts
    unchanged = [n for n in CONSTRUCTOR_ORDER if n not in ("co_consts", "co_name", "co_firstlineno")]
    assert [getattr(new, n) for n in unchanged] == [getattr(original, n) for n in unchanged]


def test_line_table_round_trip():
    code = module_code()
    table = get_line_table(code)
    assert table is code.co_linetable
    assert line_table_fields(table) == {"co_linetable": table}
    assert replace_code(code, line_table_fields(table)).co_linetable == table
    moved = bytes(table[:-2]) + bytes([table[-2], 0])
    assert replace_code(code, line_table_fields(moved)).co_linetable == moved


@pytest.mark.parametrize(
    "fields, error, text",
    [
        ({"co_lnotab": b""}, ValueError, "'co_lnotab' is not in list"),
        ({"co_name": "ok", "bogus": 1}, ValueError, "'bogus' is not in list"),
        ({"co_name": 5}, TypeError, None),
    ],
)
def test_replace_code_refuses_bad_fields(fields, error, text):
    with pytest.raises(error) as raised:
        replace_code(module_code(), fields)
    if text is not None:
        assert str(raised.value) == text


@pytest.mark.parametrize(
    "table, pairs",
    [(b"", []), (b"\x01\x02", [(1, 2)]), (bytes([0, 255, 7, 8]), [(0, 255), (7, 8)])],
)
def test_byte_pairs(table, pairs):
    assert list(byte_pairs(table)) == pairs


def test_byte_pairs_yields_complete_pairs_before_failing_on_an_odd_end():
    pairs = byte_pairs(b"\x01\x02\x03")
    assert next(pairs) == (1, 2)
    with pytest.raises(IndexError):
        next(pairs)


def test_byte_pairs_covers_a_real_line_table():
    table = module_code().co_linetable
    assert [b for pair in byte_pairs(table) for b in pair] == list(table)


def test_nested_code_follows_a_dotted_name():
    code = module_code()
    inner = nested_code(code, "Shop.sell.wrap")
    assert inner.co_name == "wrap" and inner.co_varnames == ("paper",)
    assert nested_code(code, "Shop").co_name == "Shop"


def test_nested_code_takes_the_first_of_two_with_one_name():
    twin = nested_code(module_code(), "twin")
    assert "first" in twin.co_consts


@pytest.mark.parametrize("name", ["", "Shop.buy", "Shop..sell", "sell", "Shop.sell.wrap.deeper"])
def test_nested_code_without_a_match(name):
    with pytest.raises(RuntimeError) as raised:
        nested_code(module_code(), name)
    assert str(raised.value) == "Cannot get code"


@pytest.mark.parametrize(
    "path, file_name",
    [
        ("/src/a.py", "/src/a.py"),
        (Path("/src/b.py"), "/src/b.py"),
        (b"/src/c.py", "/src/c.py"),
    ],
)
def test_compile_code_names_the_file(path, file_name):
    code = compile_code("x = 1", path=path)
    assert isinstance(code, types.CodeType)
    assert code.co_filename == file_name


def test_compile_code_takes_a_tree_and_a_mode():
    tree = ast.parse("value = 6 * 7")
    namespace = {}
    exec(compile_code(tree, path="tree.py"), namespace)
    assert namespace["value"] == 42
    assert eval(compile_code("1 + 2", path="e.py", mode="eval")) == 3


def test_compile_code_passes_syntax_errors_and_restores_stderr(monkeypatch):
    before = io.StringIO()
    monkeypatch.setattr(sys, "stderr", before)
    with pytest.raises(SyntaxError) as raised:
        compile_code("def (:\n", path="broken.py")
    assert raised.value.filename == "broken.py"
    assert sys.stderr is before


def test_compiler_warnings_go_through_the_proxy(monkeypatch):
    from tamberlox.keldro.utils.common import StderrProxy

    before = io.StringIO()
    monkeypatch.setattr(sys, "stderr", before)
    streams = []
    monkeypatch.setattr(warnings, "showwarning", lambda *args, **kwargs: streams.append(sys.stderr))
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        compile_code("assert (1, 'always true')\n", path="warn.py")
    assert len(streams) == 1 and isinstance(streams[0], StderrProxy)
    assert sys.stderr is before


@pytest.fixture
def tracer():
    """A trace function of the calling thread, removed again after the test."""
    saved = sys.gettrace()

    def trace(frame, event, arg):
        return None

    sys.settrace(trace)
    try:
        yield trace
    finally:
        sys.settrace(saved)


def test_exec_code_runs_in_the_namespaces_given():
    g, l = {"x": 1}, {}
    assert exec_code("y = x + 1", g, l) is None
    assert l == {"y": 2} and "y" not in g
    exec_code(compile("z = x * 10", "z.py", "exec"), g)
    assert g["z"] == 10


def test_exec_code_suspends_tracing_and_writes_to_the_interpreters_stderr(tracer, monkeypatch):
    before = io.StringIO()
    monkeypatch.setattr(sys, "stderr", before)
    seen = {}
    exec_code(
        "import sys\nseen['trace'] = sys.gettrace()\nseen['stderr'] = sys.stderr\n",
        {"seen": seen},
    )
    assert seen == {"trace": None, "stderr": sys.__stderr__}
    assert sys.gettrace() is tracer
    assert sys.stderr is before


def test_exec_code_that_raises_restores_trace_and_stderr(tracer, monkeypatch):
    before = io.StringIO()
    monkeypatch.setattr(sys, "stderr", before)
    error = ValueError("from the program")
    with pytest.raises(ValueError) as raised:
        exec_code("raise error", {"error": error})
    assert raised.value is error
    assert sys.gettrace() is tracer
    assert sys.stderr is before
