"""Function and class blocks of the stock classes are built in one pass; a subclass takes the
step-by-step path. Both must store the same fields, in the same order, with the same values."""

import ast

import pytest

from tamberlox.keldro.source_analysis.module_model import ClassBlock, FunctionBlock

SOURCES = [
    "def f(a, b=2):\n    return a\n",
    "@wrap\ndef f(a, *rest, b, **more):\n    # lead\n\n    return a\n",
    "@(\n    wrap\n)\ndef f():\n    pass\n",
    "def f(): return 1\n",
    "def f(\n    a,\n    b,\n):\n    '''doc'''\n    return a\n",
    "async def f(a, /, b):\n\n    # note\n    await a\n",
    "class C(Base):\n    x = 1\n\n    def m(self):\n        pass\n",
    "@decorate\nclass C: pass\n",
    "class C:\n\tx = '''a\nb'''\n",
]


def first_definition(source):
    return ast.parse(source).body[0], source.splitlines(keepends=True)


def block_class(node):
    return ClassBlock if isinstance(node, ast.ClassDef) else FunctionBlock


@pytest.mark.parametrize("source", SOURCES)
def test_the_stock_pass_stores_what_the_steps_store(source):
    node, lines = first_definition(source)
    stock = block_class(node)
    Stepwise = type("Stepwise", (stock,), {})
    built, stepwise = stock(node, lines), Stepwise(node, lines)
    assert list(vars(built).items()) == list(vars(stepwise).items())


@pytest.mark.parametrize("source", SOURCES)
def test_a_node_without_end_positions_counts_its_block(source):
    node, lines = first_definition(source)
    for inner in ast.walk(node):
        if hasattr(inner, "end_lineno"):
            inner.end_lineno = None
    stock = block_class(node)
    Stepwise = type("Stepwise", (stock,), {})
    built, stepwise = stock(node, lines), Stepwise(node, lines)
    assert list(vars(built).items()) == list(vars(stepwise).items())


def test_a_step_patched_on_the_stock_class_runs(monkeypatch):
    calls = []
    original = FunctionBlock.compute_inline_body

    def compute_inline_body(self):
        calls.append(self.body_start_line)
        original(self)

    monkeypatch.setattr(FunctionBlock, "compute_inline_body", compute_inline_body)
    node, lines = first_definition(SOURCES[0])
    assert FunctionBlock(node, lines).inline_body is False
    assert calls == [2]


def test_the_post_init_is_a_plain_builtin_that_reruns_the_steps():
    node, lines = first_definition(SOURCES[0])
    block = FunctionBlock(node, lines)
    block.arg_names.clear()
    FunctionBlock.__post_init__(block)
    assert block.arg_names == ["a", "b"]
    assert FunctionBlock.__post_init__.__doc__ == "__post_init__(arg0: object) -> None\n"


class Line(str):
    """A line that is no exact text: measuring it runs Python code."""

    def __len__(self):
        return str.__len__(self)


def stock_and_stepwise(node, lines):
    stock = block_class(node)
    Stepwise = type("Stepwise", (stock,), {})
    return stock(node, lines), Stepwise(node, lines)


@pytest.mark.parametrize(
    "shape_lines",
    [
        lambda lines: [Line(line) for line in lines],
        lambda lines: lines[:-1] + [Line(lines[-1])],
        lambda lines: lines + ["# after the file\n"],
    ],
    ids=["all-subclassed", "last-subclassed", "longer-list"],
)
@pytest.mark.parametrize("source", SOURCES)
def test_the_line_map_of_any_lines_matches_the_steps(source, shape_lines):
    node, lines = first_definition(source)
    built, stepwise = stock_and_stepwise(node, shape_lines(lines))
    assert list(vars(built).items()) == list(vars(stepwise).items())


@pytest.mark.parametrize("source", SOURCES)
def test_end_positions_switched_off_match_the_steps(source, monkeypatch):
    from tamberlox.keldro.utils import platform_info

    monkeypatch.setattr(platform_info, "HAS_END_LINENO", False)
    node, lines = first_definition(source)
    built, stepwise = stock_and_stepwise(node, lines)
    assert list(vars(built).items()) == list(vars(stepwise).items())


def counting_node_class(node, reads):
    """A subclass of the node's class whose end_lineno counts its reads."""

    def end_lineno(self):
        reads.append(type(self).__name__)
        return self.__dict__["end_lineno"]

    return type("Counted", (type(node),), {"end_lineno": property(end_lineno)})


def test_a_node_subclass_has_its_end_line_read_as_the_steps_read_it():
    counts = []
    for stepwise in (False, True):
        node, lines = first_definition(SOURCES[0])
        reads = []
        node.__class__ = counting_node_class(node, reads)
        stock = block_class(node)
        cls = type("Stepwise", (stock,), {}) if stepwise else stock
        block = cls(node, lines)
        assert block.end_line == 2
        counts.append(len(reads))
    assert counts[0] == counts[1] > 0
