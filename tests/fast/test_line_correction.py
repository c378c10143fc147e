"""Line correction: where a line of the old version of a body lands in the new version."""

import ast

import pytest

from tamberlox.fast.modules.source_processor import correct_line
from tamberlox.keldro.source_analysis.module_model import FunctionBlock, ModuleBlock


def module_block(source):
    return ModuleBlock(ast.parse(source), source.splitlines(keepends=True))


def function_block(source):
    """The block of the file's only function."""
    tree = ast.parse(source)
    function = next(node for node in tree.body if isinstance(node, ast.FunctionDef))
    return FunctionBlock(function, source.splitlines(keepends=True))


def mapping(old, new, lines):
    return {line: correct_line(old, new, line) for line in lines}


FILLER = "".join(f"v{n} = {n}\n" for n in range(1, 11))

# (old module text, new module text, {old line: new line})
MODULE_CASES = [
    pytest.param("a = 1\nb = 2\nc = 3\n", "a = 1\nb = 2\nc = 3\n", {1: 1, 2: 2, 3: 3},
                 id="identical"),
    pytest.param("alpha = 1\nbeta = 2\n", "alpha = 1\n\n\nbeta = 2\n", {1: 1, 2: 4},
                 id="empty-lines-inserted"),
    pytest.param("alpha = 1\n\nbeta = 2\ngamma = 3\n", "alpha = 1\nbeta = 2\ngamma = 3\n",
                 {1: 1, 2: 2, 3: 2, 4: 3}, id="empty-line-removed"),
    pytest.param("a = 1\nb = 2\n", "a = 1\ninserted = 0\nb = 2\n", {1: 1, 2: 3},
                 id="line-inserted"),
    pytest.param("x = 0\nggg\nhhh\niii\ny = 9\n", "x = 0\nkkk\nlll\nmmm\nnnn\nppp\ny = 9\n",
                 {1: 1, 2: 4, 3: 5, 4: 6, 5: 7}, id="three-lines-replaced-by-five"),
    pytest.param("first = 1\nsecond = 2\nthird = 3\nfourth = 4\n", "first = 1\nfourth = 4\n",
                 {1: 1, 2: 2, 3: 2, 4: 2}, id="two-lines-deleted"),
    pytest.param("a = 0\nb = 1\nmid = 2\nmid2 = 3\nz = 3\n", "a = 0\nb = 1\nz = 3\n",
                 {2: 2, 3: 3, 4: 3, 5: 3}, id="lines-deleted-further-down"),
    pytest.param("a = 0\nb = 1\nlast = 2\n", "a = 0\nb = 1\n", {2: 2, 3: 2},
                 id="last-line-deleted"),
    pytest.param("a = 0\nabcdefgh = 1\nz = 2\n", "a = 0\nabgh = 1\nz = 2\n",
                 {1: 1, 2: 2, 3: 3}, id="characters-deleted-inside-a-line"),
]


@pytest.mark.parametrize("old_source, new_source, expected", MODULE_CASES)
def test_module_bodies(old_source, new_source, expected):
    old, new = module_block(old_source), module_block(new_source)
    assert mapping(old, new, expected) == expected


def test_a_moved_body_keeps_every_line_shifted():
    body = "def f():\n    a = 1\n    b = 2\n    return a + b\n"
    old = function_block(body)
    new = function_block("x = 1\ny = 2\nz = 3\n" + body)
    assert mapping(old, new, [2, 3, 4]) == {2: 5, 3: 6, 4: 7}


def test_a_moved_body_with_an_inserted_line():
    # The body a, b, c at lines 10 to 12 becomes a, x, b, c at lines 12 to 15.
    old = function_block(FILLER[: FILLER.index("v9")] + "def f():\n    a\n    b\n    c\n")
    new = function_block(FILLER + "def f():\n    a\n    x\n    b\n    c\n")
    assert (old.body_start_line, new.body_start_line) == (10, 12)
    assert mapping(old, new, [10, 11, 12]) == {10: 12, 11: 14, 12: 15}


@pytest.mark.parametrize("line", [1, 5, 9, 13, 40], ids=lambda line: f"line-{line}")
def test_lines_outside_the_old_body_land_on_the_last_new_line(line):
    old = function_block(FILLER[: FILLER.index("v9")] + "def f():\n    a\n    b\n    c\n")
    new = function_block(FILLER + "def f():\n    a\n    x\n    b\n    c\n")
    assert correct_line(old, new, line) == 15


class FakeBlock:
    """A block whose attributes a test chooses."""

    def __init__(self, body_text="a\nb\n", body_start_line=1, covered=None):
        self.body_text = body_text
        self.body_start_line = body_start_line
        self._covered = covered

    def lines_in_range(self, start, end):
        if self._covered is not None:
            return self._covered
        return [1] if start < 1 <= end else []


@pytest.mark.parametrize(
    "old, new, line",
    [
        (FakeBlock(body_text=b"a\nb\n"), FakeBlock(), 1),
        (FakeBlock(), FakeBlock(body_text=None), 1),
        (FakeBlock(body_start_line="1"), FakeBlock(), 1),
        (FakeBlock(), FakeBlock(body_start_line=1.0), 1),
        (FakeBlock(), FakeBlock(), "1"),
        (FakeBlock(covered=(1,)), FakeBlock(), 1),
    ],
    ids=["old-text-bytes", "new-text-none", "old-start-text", "new-start-float", "line-text",
         "covered-lines-a-tuple"],
)
def test_values_of_the_wrong_kind_are_type_errors(old, new, line):
    with pytest.raises(TypeError):
        correct_line(old, new, line)


def test_arguments_by_keyword():
    block = module_block("a = 1\nb = 2\n")
    assert correct_line(old=block, new=block, line=2) == 2
