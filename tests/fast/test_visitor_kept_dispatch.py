"""Dispatch answers kept per visitor class and node class, for visitors whose methods are all
native: every change that the ordinary lookups would see is followed, also after the kept
answers have served many nodes."""

import ast

import pytest

from tamberlox.fast.ast_tools.visitors import FastNodeTransformer, FastNodeVisitor
from tamberlox_fast_native._compiled_types import adopt

SOURCE = "a; b\nc"


def native_visitor(base=FastNodeVisitor):
    @adopt
    class Base(base):
        pass

    @adopt
    class Visitor(Base):
        pass

    return Base, Visitor


def warmed(visitor):
    for _ in range(4):
        visitor.visit(ast.parse(SOURCE))
    return visitor


@pytest.mark.parametrize("base", [FastNodeVisitor, FastNodeTransformer])
@pytest.mark.parametrize("where", ["instance", "class", "base"])
def test_a_handler_added_after_many_walks_is_followed(where, base):
    Base, Visitor = native_visitor(base)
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


def test_a_warmed_transformer_returns_each_node_its_base_handlers_walked():
    _, Transformer = native_visitor(FastNodeTransformer)
    transformer = warmed(Transformer())
    tree = ast.parse(SOURCE)
    name = tree.body[0].value
    assert transformer.visit(name) is name
    assert transformer.visit(tree) is tree
    assert ast.dump(tree) == ast.dump(ast.NodeTransformer().visit(ast.parse(SOURCE)))


def generic_visit_on_the_instance(visitor, seen):
    visitor.generic_visit = lambda node: seen.append(type(node).__name__)


def handler_set_on_the_instance_during_the_walk(visitor, seen):
    def install(node):
        visitor.visit_Name = lambda name: seen.append(name.id)
        type(visitor).generic_visit(visitor, node)

    visitor.visit_Expr = install


class LookalikeKey(str):
    """A key that the dict compares with "visit_Name" on every lookup of that name, and says so."""

    def __new__(cls, text, seen):
        key = super().__new__(cls, text)
        key.seen = seen
        return key

    def __hash__(self):
        return hash("visit_Name")

    def __eq__(self, other):
        self.seen.append("compared")
        return False


def handler_behind_a_key_of_the_same_hash(visitor, seen):
    visitor.__dict__[LookalikeKey("not a name", seen)] = "not a handler"
    visitor.visit_Name = lambda node: seen.append(node.id)


@pytest.mark.parametrize(
    "change, expected",
    [
        (generic_visit_on_the_instance, ["Module"]),
        (handler_set_on_the_instance_during_the_walk, ["a", "b", "c"]),
        (handler_behind_a_key_of_the_same_hash, ["a", "b", "c"]),
    ],
)
def test_a_change_of_the_instance_after_many_walks_is_followed(change, expected):
    _, Visitor = native_visitor()
    seen = {}
    for name, visitor in [("native", warmed(Visitor())), ("ast", warmed(ast.NodeVisitor()))]:
        seen[name] = []
        change(visitor, seen[name])
        visitor.visit(ast.parse(SOURCE))
    # Which other names' lookups also meet the look-alike key depends on the string hash seed;
    # the native walk must meet it exactly where ast.NodeVisitor does.
    assert seen["native"] == seen["ast"]
    assert [step for step in seen["native"] if step != "compared"] == expected
    if change is handler_behind_a_key_of_the_same_hash:
        assert seen["native"].count("compared") >= 3  # one per lookup of visit_Name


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
