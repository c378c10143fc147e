"""A stock block class found once to hold every construction step as built is not trusted for
good: a step patched later on it or on a base, or an instance attribute of a step's name, is
still honoured. And a line map answers lookups by spans made anew, whatever the offsets."""

import ast
import itertools

import pytest

from tamberlox.keldro.source_analysis.module_model import (
    BodyBlock,
    ClassBlock,
    DefinitionBlock,
    FunctionBlock,
    ModuleBlock,
)

FUNCTION = "def f(a, b=2):\n    return a\n"
CLASS = "class C(Base):\n    x = 1\n"


def first_definition(source):
    return ast.parse(source).body[0], source.splitlines(keepends=True)


# (stock class, source, class the step is patched on, step)
PATCHED_STEPS = [
    (FunctionBlock, FUNCTION, FunctionBlock, "compute_inline_body"),
    (FunctionBlock, FUNCTION, BodyBlock, "find_body_start"),
    (FunctionBlock, FUNCTION, DefinitionBlock, "compute_span"),
    (FunctionBlock, FUNCTION, FunctionBlock, "collect_arguments"),
    (ClassBlock, CLASS, BodyBlock, "build_line_map"),
    (ClassBlock, CLASS, ClassBlock, "compute_end_line"),
]


def recording(original, calls):
    def step(self):
        calls.append(type(self).__name__)
        return original(self)

    return step


@pytest.mark.parametrize("stock, source, owner, step", PATCHED_STEPS)
def test_a_step_patched_after_a_stock_build_runs(stock, source, owner, step, monkeypatch):
    node, lines = first_definition(source)
    expected = list(vars(stock(node, lines)).items())
    calls = []
    monkeypatch.setattr(owner, step, recording(getattr(owner, step), calls))
    assert list(vars(stock(node, lines)).items()) == expected
    assert calls == [stock.__name__]


@pytest.mark.parametrize("stock, source, owner, step", PATCHED_STEPS)
def test_an_instance_attribute_of_a_step_name_runs_after_a_stock_build(stock, source, owner,
                                                                       step):
    node, lines = first_definition(source)
    block = stock(node, lines)
    expected = list(vars(stock(node, lines)).items())
    calls = []
    setattr(block, step, lambda: calls.append(step) or getattr(stock, step)(block))
    if stock is FunctionBlock:
        block.arg_names.clear()  # The steps append to the names the block holds.
    stock.__post_init__(block)
    assert calls == [step]
    assert [item for item in vars(block).items() if item[0] != step] == expected


LONG = "a" * 70000
SOURCES = [
    "x = 1\n" * 300,
    "# h\u00e9llo \u2603\n" + f"s = '{LONG}'\n" + "def f():\n    return '\U0001f600'\n",
    f"class C:\n    s = '{LONG}'\n    t = '{LONG}{LONG}'\n\n    u = 1\n",
]


def expected_map(lines, first):
    offsets = [0, *itertools.accumulate(len(line) for line in lines)]
    return {(offsets[at], offsets[at + 1]): first + at for at in range(len(lines))}


def blocks_of(source):
    tree, lines = ast.parse(source), source.splitlines(keepends=True)
    yield ModuleBlock(tree, lines)
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield FunctionBlock(node, lines)
        if isinstance(node, ast.ClassDef):
            yield ClassBlock(node, lines)


@pytest.mark.parametrize("source", SOURCES)
def test_a_line_map_answers_lookups_by_spans_made_anew(source):
    for block in blocks_of(source):
        expected = expected_map(block.body_lines, block.body_start_line)
        assert block.line_map == expected
        assert list(block.line_map.items()) == list(expected.items())
        for (start, past), line in expected.items():
            assert block.line_map[(int(str(start)), int(str(past)))] == line
            assert hash((start, past)) in {hash(span) for span in block.line_map}
