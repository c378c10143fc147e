"""Change.node_text joins a node's class name and its lines as `+` joins them, also where the
class name is a text of a subclass that joins in its own way."""

import ast

import pytest

from tamberlox.keldro.source_analysis.module_diff import Change


class Shouting(str):
    def __add__(self, other):
        return str.__add__(self.upper(), other)


def node_named(name, **positions):
    cls = type("Probe", (ast.expr,), {})
    cls.__name__ = name
    return cls(**positions)


@pytest.mark.parametrize(
    "name, positions, expected",
    [
        ("Probe", {"lineno": 3, "end_lineno": 5}, "Probe[3-5]"),
        ("Probe", {}, "Probe"),
        (Shouting("Probe"), {"lineno": 3, "end_lineno": 3}, "PROBE[3]"),
    ],
)
def test_node_text_joins_as_the_name_joins(name, positions, expected):
    assert Change.node_text(node_named(name, **positions)) == expected
