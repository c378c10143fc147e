"""The quick tree comparison steps the interpreter's recursion depth inline: it must stop at the
same depth as the interpreter's own check, raise the same error, and leave the depth as it was."""

import ast
import sys

import pytest

from tamberlox.keldro.utils.ast_utils import ast_equal


def chain(depth, leaf="x"):
    node = ast.Name(leaf, ast.Load())
    for _ in range(depth):
        node = ast.UnaryOp(op=ast.USub(), operand=node)
    return node


def compares(depth):
    try:
        ast_equal(chain(depth), chain(depth))
    except RecursionError as error:
        assert str(error) == "maximum recursion depth exceeded while comparing syntax trees"
        return False
    return True


def greatest_comparable_depth():
    low, high = 0, sys.getrecursionlimit()
    while low < high:
        middle = (low + high + 1) // 2
        low, high = (middle, high) if compares(middle) else (low, middle - 1)
    return low


@pytest.fixture
def low_limit():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(400)
    yield
    sys.setrecursionlimit(limit)


@pytest.mark.parametrize("wrapped", [lambda tree: tree, lambda tree: [tree]])
def test_the_deepest_comparable_tree_stays_the_same_after_errors(low_limit, wrapped):
    deepest = greatest_comparable_depth()
    assert 0 < deepest < 400
    for _ in range(3):
        with pytest.raises(RecursionError):
            ast_equal(wrapped(chain(deepest + 10)), wrapped(chain(deepest + 10)))
    assert greatest_comparable_depth() == deepest


def test_a_difference_below_the_limit_is_found_at_the_deepest_comparable_depth(low_limit):
    deepest = greatest_comparable_depth()
    assert not ast_equal(chain(deepest, "a"), chain(deepest, "b"))
    assert greatest_comparable_depth() == deepest
