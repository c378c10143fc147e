"""Dispatch answers kept per visitor class and node class, for visitors whose methods are all
native: every change that the ordinary lookups would see is followed, also after the kept
answers have served many nodes."""

import ast

import pytest

from tamberlox.fast.ast_tools.visitors import FastNodeVisitor
from tamberlox_fast_native._compiled_types import adopt

SOURCE = "a; b\nc"


def native_visitor():
    @adopt
    class Base(FastNodeVisitor):
        pass

    @adopt
    class Visitor(Base):
        pass

    return Base, Visitor


def warmed(visitor):
    for _ in range(4):
        visitor.visit(ast.parse(SOURCE))
    return visitor


@pytest.mark.parametrize("where", ["instance", "class", "base"])
def test_a_handler_added_after_many_walks_is_followed(where):
    Base, Visitor = native_visitor()
    visitor = warmed(Visitor())
    seen = []
    target = {"instance": visitor, "class": Visitor, "base": Base}[where]
    if where == "instance":
        handler = lambda node: seen.append(node.id)  # noqa: E731
    else:
        handler = lambda self, node: seen.append(node.id)  # noqa: E731
    setattr(target, "visit_Name", handler)
    visitor.visit(ast.parse(SOURCE))
    delattr(target, "visit_Name")
    visitor.visit(ast.parse(SOURCE))
    assert seen == ["a", "b", "c"]


def test_an_instance_generic_visit_is_followed_by_the_base_handlers():
    _, Visitor = native_visitor()
    visitor = warmed(Visitor())
    seen = []
    visitor.generic_visit = lambda node: seen.append(type(node).__name__)
    visitor.visit(ast.parse(SOURCE))
    assert seen == ["Module"]


def test_a_handler_set_on_the_instance_during_a_walk_serves_the_rest_of_it():
    _, Visitor = native_visitor()
    visitor = warmed(Visitor())
    seen = []

    def install(node):
        visitor.visit_Name = lambda name: seen.append(name.id)
        FastNodeVisitor.generic_visit(visitor, node)

    visitor.visit_Expr = install
    visitor.visit(ast.parse(SOURCE))
    assert seen == ["a", "b", "c"]


def test_an_instance_dict_with_other_keys_still_shadows():
    _, Visitor = native_visitor()
    visitor = warmed(Visitor())
    seen = []
    visitor.__dict__[1] = "not a name"
    visitor.visit_Name = lambda node: seen.append(node.id)
    visitor.visit(ast.parse(SOURCE))
    assert seen == ["a", "b", "c"]


def test_a_node_class_renamed_after_many_walks_gets_its_new_handler():
    class Custom(ast.AST):
        _fields = ()

    @adopt
    class Visitor(FastNodeVisitor):
        def visit_Renamed(self, node):
            return "renamed"

    visitor = Visitor()
    for _ in range(4):
        assert visitor.visit(Custom()) is None
    Custom.__name__ = "Renamed"
    assert visitor.visit(Custom()) == "renamed"
