"""The native walk of DirectiveVisitor.run reads the visitor's fields once, up front, and tells
from them afterwards whether groups are left open: a visitor whose own attributes go beyond its
fields is walked through its methods, and fields replaced while the walk runs are read again."""

import ast
import collections

import pytest

from tamberlox.keldro.source_analysis.directives import DirectiveVisitor, NoReload


class ThroughPython(DirectiveVisitor):
    """Only its class differs, which sends run() through the methods."""


def test_an_attribute_of_the_visitor_s_own_shadows_the_method():
    seen = []
    visitor = DirectiveVisitor(["x = 1\n"])
    visitor.visit_Assign = lambda node: seen.append(type(node).__name__)
    visitor.run(ast.parse("x = 1\n"))
    assert seen == ["Assign"]


class Opening(ast.AST):
    """Opens a group on the visitor whose walk reads its one field."""

    _fields = ("value",)
    visitor = None

    @property
    def value(self):
        self.visitor.group_stack = collections.deque([{NoReload(line=1)}])
        return None


@pytest.mark.parametrize("cls", [DirectiveVisitor, ThroughPython])
def test_a_group_stack_replaced_during_the_walk_is_reported(cls):
    visitor = cls(["x = 1\n"])
    node = Opening()
    node.visitor = visitor
    visitor.run(ast.Module(body=[node], type_ignores=[]))
    assert [(type(error).__name__, error.line, error.name) for error in visitor.errors] == [
        ("UnclosedGroupError", 1, "no_reload")
    ]
