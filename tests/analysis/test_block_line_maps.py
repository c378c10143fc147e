"""A body block's line map: whatever reads the field, copies or pickles the block, or changes its
lines later, sees the map of the body lines the block was built from, and any span made anew
finds its line."""

import ast
import copy
import itertools
import pickle

import pytest

from tamberlox.keldro.source_analysis.module_model import (
    BodyBlock,
    ClassBlock,
    FunctionBlock,
    ModuleBlock,
)

SOURCE = (
    "import os\n"
    "class C:\n"
    "    # héllo\n"
    "\n"
    "    x = 1\n"
    "    def m(self, a):\n"
    "        return a\n"
    "def f(\n"
    "        b):\n"
    "    return b\n"
)


def lines_of(source):
    return source.splitlines(keepends=True)


def built(block_class, index):
    tree = ast.parse(SOURCE)
    node = tree if block_class is ModuleBlock else tree.body[index]
    return block_class(node, lines_of(SOURCE))


def mapped_at_once(block_class):
    """A subclass whose body lines are its own: its map is made while it is built."""

    class AtOnce(block_class):
        @property
        def body_lines(self):
            return block_class.body_lines.fget(self)

    return AtOnce


KINDS = [(ClassBlock, 1), (FunctionBlock, 2), (ModuleBlock, 0)]


@pytest.mark.parametrize("block_class, index", KINDS)
def test_a_map_read_late_is_the_map_made_at_once(block_class, index):
    late, at_once = built(block_class, index), built(mapped_at_once(block_class), index)
    assert list(late.line_map.items()) == list(at_once.line_map.items())
    assert late.line_map is late.line_map
    assert late.lines_in_range(0, 10**6) == at_once.lines_in_range(0, 10**6)


@pytest.mark.parametrize("block_class, index", KINDS)
def test_a_map_read_late_maps_the_lines_the_block_was_built_from(block_class, index):
    expected = list(built(block_class, index).line_map.items())
    moved, edited = built(block_class, index), built(block_class, index)
    moved.lines = ["x\n"] * 40
    edited.lines[:] = ["a much longer line than any of the file\n"] * 40
    assert list(moved.line_map.items()) == expected
    assert list(edited.line_map.items()) == expected


@pytest.mark.parametrize(
    "duplicate",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda block: block.__getstate__()],
    ids=["pickle", "copy", "deepcopy", "getstate"],
)
def test_saving_an_unread_block_carries_its_whole_map(duplicate):
    expected = dict(built(ClassBlock, 1).line_map)
    duplicated = duplicate(built(ClassBlock, 1))
    if isinstance(duplicated, bytes):
        duplicated = pickle.loads(duplicated)
    line_map = duplicated["line_map"] if isinstance(duplicated, dict) else duplicated.line_map
    assert list(line_map.items()) == list(expected.items())


def test_equality_reads_the_maps():
    tree, lines = ast.parse(SOURCE), lines_of(SOURCE)
    first, second = FunctionBlock(tree.body[2], lines), FunctionBlock(tree.body[2], list(lines))
    assert first == second
    second.line_map[(99, 100)] = 9
    assert first != second


def test_the_field_is_assigned_and_deleted_as_a_plain_field():
    block = built(FunctionBlock, 2)
    block.line_map = {(0, 1): 5}
    assert block.line_map == {(0, 1): 5} and vars(block)["line_map"] == {(0, 1): 5}
    del block.line_map
    assert "line_map" not in vars(block)
    with pytest.raises(AttributeError, match="'FunctionBlock' object has no attribute 'line_map'"):
        block.line_map
    with pytest.raises(AttributeError):
        del block.line_map
    assert not hasattr(BodyBlock, "line_map") and not hasattr(FunctionBlock, "line_map")


def test_a_class_with_its_own_line_map_reader_gets_its_map_at_once():
    class Watched(FunctionBlock):
        @property
        def line_map(self):
            return vars(self)["line_map"]

        @line_map.setter
        def line_map(self, value):
            vars(self)["line_map"] = value

    block = built(Watched, 2)
    assert vars(block)["line_map"] == built(FunctionBlock, 2).line_map != {}


class Line(str):
    """A line of a class of its own, measured by its own __len__."""

    def __len__(self):
        return str.__len__(self)


LONG = "a" * 70000

LINE_SETS = {
    "short": ["import os\n", "X = 1\n", "\n", "def f():\n", "    return X\n"],
    "long": ["x = '" + LONG + "'\n"] * 40 + ["def f():\n", "    return 1\n"],
    "subclassed": [Line("def f():\n"), Line("    return 1\n")],
    "last-subclassed": ["def f():\n", Line("    return 1\n")],
    "non-ascii": ["# h\u00e9llo \u2603\n", "def f():\n", "    return '\U0001f600'\n"],
}


def expected_map(lines, first):
    offsets = [0, *itertools.accumulate(len(line) for line in lines)]
    return {(offsets[at], offsets[at + 1]): first + at for at in range(len(lines))}


def blocks_over(lines):
    tree = ast.parse("".join(lines))
    yield ModuleBlock(tree, lines)
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield FunctionBlock(node, lines)
            yield FunctionBlock(node, lines + ["# after the file\n"])
        if isinstance(node, ast.ClassDef):
            yield ClassBlock(node, lines)


@pytest.mark.parametrize("name", sorted(LINE_SETS))
def test_every_span_is_found_by_a_tuple_made_anew(name):
    for block in blocks_over(LINE_SETS[name]):
        expected = expected_map(block.body_lines, block.body_start_line)
        assert block.line_map == expected and expected == block.line_map
        assert list(block.line_map.items()) == list(expected.items())
        for (start, past), line in expected.items():
            assert block.line_map[(int(str(start)), int(str(past)))] == line
            assert block.line_map[tuple(list((start, past)))] == line
