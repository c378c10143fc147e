"""The nesting counter: depth between an opening and a closing token."""

import dataclasses

import pytest

from tamberlox.keldro.utils.nesting_counter import NestingCounter


def fed(counter, tokens):
    for token in tokens:
        counter.feed(token)
    return counter


@pytest.mark.parametrize(
    "opener, closer, tokens, depth",
    [
        ("(", ")", "", 0),
        ("(", ")", "(()", 1),
        ("(", ")", "(())", 0),
        ("(", ")", "(()))", -1),
        ("(", ")", "a(b[c]d)e", 0),
        ("(", ")", "[[{", 0),
        ("begin", "end", ["begin", "x", "begin", "end"], 1),
        ("|", "|", "|||", 3),
    ],
)
def test_depth_after_tokens(opener, closer, tokens, depth):
    counter = fed(NestingCounter(opener, closer), tokens)
    assert counter.depth == depth
    assert counter.is_balanced is (depth == 0)


def test_counting_step_by_step():
    counter = NestingCounter("(", ")")
    seen = []
    for token in "(()))":
        counter.feed(token)
        seen.append((counter.depth, counter.is_balanced))
    assert seen == [(1, False), (2, False), (1, False), (0, True), (-1, False)]


def test_data_class_shape():
    counter = NestingCounter("(", ")")
    assert [f.name for f in dataclasses.fields(NestingCounter)] == ["opener", "closer", "depth"]
    assert repr(counter) == "NestingCounter(opener='(', closer=')', depth=0)"
    with pytest.raises(TypeError):
        NestingCounter("(", ")", 0)
    with pytest.raises(AttributeError):
        counter.is_balanced = True


def test_hash_ignores_depth_and_equality_does_not():
    a, b = NestingCounter("(", ")"), fed(NestingCounter("(", ")"), "((")
    assert hash(a) == hash(b) == hash(("(", ")"))
    assert a != b
    a.feed("(")
    a.feed("(")
    assert a == b
    assert NestingCounter("[", "]") != NestingCounter("(", ")")


def test_a_counter_keeps_its_place_in_a_set_while_counting():
    counter = NestingCounter("{", "}")
    counters = {counter}
    counter.feed("{")
    assert counter in counters
