"""The fast visitor's walk reads a node's fields with the class looked at once per node; what a
handler changes between two reads of the same node (the class, the instance's dict) is seen by
the later reads exactly as the standard visitor sees it."""

import ast

import pytest

from tamberlox.fast.ast_tools.visitors import FastNodeVisitor
from tamberlox_fast_native._compiled_types import adopt


def patch_class(monkeypatch, parent):
    monkeypatch.setattr(
        ast.BinOp, "right", property(lambda self: ast.Name(id="from_class")), raising=False
    )


def swap_dict(monkeypatch, parent):
    parent.__dict__ = {"left": parent.left, "op": parent.op, "right": ast.Name(id="swapped")}


def drop_field(monkeypatch, parent):
    del parent.right


def own_fields(monkeypatch, parent):
    parent._fields = ("left", "right")  # read once per node: the walk keeps the class's


def replace_later_field(monkeypatch, parent):
    parent.right = ast.Name(id="replaced")


def re_add_later_field(monkeypatch, parent):
    # Moves the entry to the end of the dict: the later read no longer finds it in field order.
    del parent.right
    parent.right = ast.Name(id="re_added")


def reverse_dict(monkeypatch, parent):
    entries = list(parent.__dict__.items())[::-1]
    parent.__dict__.clear()
    parent.__dict__.update(entries)
    parent.right = ast.Name(id="reversed")


def recorder(base, change, monkeypatch, parent):
    class Recorder(base):
        def __init__(self):
            self.seen = []

        def visit_Name(self, node):
            self.seen.append(node.id)
            if node.id == "a":
                change(monkeypatch, parent)

        def generic_visit(self, node):
            self.seen.append(type(node).__name__)
            base.generic_visit(self, node)

    return Recorder


@pytest.mark.parametrize(
    "change",
    [
        patch_class,
        swap_dict,
        drop_field,
        own_fields,
        replace_later_field,
        re_add_later_field,
        reverse_dict,
    ],
)
def test_a_change_made_during_a_nodes_walk_is_seen_by_its_later_fields(change, monkeypatch):
    seen = []
    for base in (ast.NodeVisitor, FastNodeVisitor):
        monkeypatch.undo()
        tree = ast.parse("a + b")
        parent = tree.body[0].value
        cls = recorder(base, change, monkeypatch, parent)
        visitor = (adopt(cls) if base is FastNodeVisitor else cls)()
        visitor.visit(tree)
        seen.append(visitor.seen)
    assert seen[0] == seen[1]
    assert seen[0][-1] != "b" or change is own_fields


def test_a_node_whose_dict_is_not_in_field_order_is_walked_in_field_order():
    seen = []
    for base in (ast.NodeVisitor, FastNodeVisitor):
        node = ast.BinOp(right=ast.Name(id="r"), op=ast.Add(), left=ast.Name(id="l"))
        cls = recorder(base, lambda monkeypatch, parent: None, None, node)
        visitor = (adopt(cls) if base is FastNodeVisitor else cls)()
        visitor.visit(node)
        seen.append(visitor.seen)
    assert seen[0] == seen[1] == ["BinOp", "l", "Add", "r"]


def parsed_sum(fields):
    node = ast.parse("a + b").body[0].value
    node._fields = fields
    return node


def built_sum(fields):
    node = ast.BinOp(left=ast.Name(id="a"), op=ast.Add(), right=ast.Name(id="b"))
    node._fields = fields
    return node


def parsed_sum_after_its_twin(fields):
    # The twin puts `_fields` in the key table that both dicts share.
    twin, node = ast.parse("a + b\na + b").body
    twin.value._fields = fields
    node.value._fields = fields
    return node.value


@pytest.mark.parametrize("make", [parsed_sum, built_sum, parsed_sum_after_its_twin])
@pytest.mark.parametrize("fields", [("right",), ("right", "left"), ()])
def test_a_nodes_own_fields_set_before_the_walk_lead_it(make, fields):
    seen = []
    for base in (ast.NodeVisitor, FastNodeVisitor):
        node = make(fields)
        cls = recorder(base, lambda monkeypatch, parent: None, None, node)
        visitor = (adopt(cls) if base is FastNodeVisitor else cls)()
        visitor.visit(node)
        seen.append(visitor.seen)
    assert seen[0] == seen[1] == ["BinOp"] + [{"left": "a", "right": "b"}[f] for f in fields]
