"""The one walk that indexes the uses of a tree's members reads the fields of the exact node
classes from the instance dict; a node that is read otherwise (an instance with `_fields` of its
own, a node subclass with another field order or a property, a Name without `id`) is walked as
the ordinary attribute reads walk it, so every member still finds what its collector records."""

import ast

import pytest

from support.member_trees import add_body, make_root

SOURCE = """\
X = 1
Y = X + X
Z = [X, (X, X)]
W = f(X, key=X)
"""


class ReorderedCall(ast.Call):
    _fields = ("keywords", "func")  # the arguments are left out


class PropertyList(ast.List):
    shown = [ast.Name(id="X", ctx=ast.Load())]

    @property
    def elts(self):
        return self.shown


def extra_ignore_of(module):
    """A type_ignores property of ast.Module that adds a Name X to the ignores of `module` only,
    so that other modules parse and read as before."""

    extra = ast.Name(id="X", ctx=ast.Load())

    def read(node):
        own = node.__dict__.get("type_ignores", [])
        return own + [extra] if node is module else own

    def write(node, value):
        node.__dict__["type_ignores"] = value

    return property(read, write)


class ModulePatchingList(ast.List):
    """Reading its elements, in the middle of the walk of the module around it, gives ast.Module
    a property for the field the walk reads next: that field must then be read through it."""

    @property
    def elts(self):
        if "type_ignores" not in vars(ast.Module):
            ast.Module.type_ignores = extra_ignore_of(self.module)
        return []


class ParentRewritingName(ast.Name):
    """Reading its ctx replaces the right operand of the operation around it, which the walk
    reads next: the walk must read the operand the operation holds by then."""

    @property
    def ctx(self):
        self.operation.right = self.replacement
        return ast.Load()


@pytest.fixture(autouse=True)
def module_class_restored():
    yield
    if "type_ignores" in vars(ast.Module):
        del ast.Module.type_ignores


def own_fields(tree):
    tree.body[1].value._fields = ("left",)  # the right X is left out


def subclass_fields(tree):
    call = tree.body[3].value
    tree.body[3].value = ReorderedCall(func=call.func, args=call.args, keywords=call.keywords)


def property_field(tree):
    tree.body[2].value = PropertyList(ctx=ast.Load())


def class_changed_mid_walk(tree):
    tree.body[2].value = ModulePatchingList(ctx=ast.Load())
    tree.body[2].value.module = tree


def shadowed_id(tree):
    tree.body[1].value.left.__dict__["id"] = "Y"


def constant_holding_a_node(tree):
    tree.body[0].value.value = ast.Name(id="X", ctx=ast.Load())


def constant_holding_a_list(tree):
    tree.body[0].value.value = [ast.Name(id="X", ctx=ast.Load()) for _ in range(2)]


def constant_own_fields(tree):
    constant = tree.body[0].value
    constant.hidden = ast.Name(id="X", ctx=ast.Load())
    constant._fields = ("value", "hidden")


def constant_fields_for_attributes(tree):
    """As many keys as a parsed constant has, two attributes traded for a node and `_fields`."""
    constant = tree.body[0].value
    del constant.end_lineno, constant.end_col_offset
    constant.hidden = ast.Name(id="X", ctx=ast.Load())
    constant._fields = ("value", "hidden")


def listed_constant_holding_a_node(tree):
    """A parsed constant, its dict as the parser fills it, given a node and moved into a list:
    the constants of a list are passed over only while they hold no node."""
    constant = tree.body[0].value
    tree.body[0].value = ast.Constant(value=1)
    constant.value = ast.Name(id="X", ctx=ast.Load())
    tree.body[2].value.elts.append(constant)


def operand_replaced_mid_walk(tree):
    operation = tree.body[1].value
    operation.left = ParentRewritingName(id="X")
    operation.left.operation = operation
    operation.left.replacement = ast.Name(id="Y", ctx=ast.Load())


CHANGES = {
    "as parsed": lambda tree: None,
    "instance _fields": own_fields,
    "subclass _fields": subclass_fields,
    "property field": property_field,
    "renamed id": shadowed_id,
    "class changed mid-walk": class_changed_mid_walk,
    # A parsed constant holds no node, and its walk is skipped; a built one may hold nodes.
    "constant holding a node": constant_holding_a_node,
    "constant holding a list": constant_holding_a_list,
    "constant with own _fields": constant_own_fields,
    "constant _fields for attributes": constant_fields_for_attributes,
    "listed constant holding a node": listed_constant_holding_a_node,
    "operand replaced mid-walk": operand_replaced_mid_walk,
}


def collected(member):
    visitors = pytest.importorskip("tamberlox.fast.ast_tools.visitors")
    collector = visitors.DependencyCollector(member)
    collector.visit(member.parent.block.node)
    return collector.dependencies


def built(change):
    root = make_root(SOURCE)
    change(root.block.node)
    add_body(root, root.block.node.body, root.block.lines)
    return root


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_uses_match_the_collectors_whatever_reads_the_fields(change):
    root = built(change)
    for member in root.members.values():
        assert member.dependencies == set(collected(member)), member.relative_name


def test_counts_of_uses_follow_what_the_reads_give():
    counts = {name: {key.name: len(m.dependencies) for key, m in built(change).members.items()}
              for name, change in CHANGES.items()}
    # Each name also counts the target of its own assignment.
    assert counts["as parsed"] == {"X": 8, "Y": 1, "Z": 1, "W": 1}
    assert counts["instance _fields"]["X"] == 7
    assert counts["subclass _fields"]["X"] == 7
    assert counts["property field"]["X"] == 6
    assert counts["renamed id"] == {"X": 7, "Y": 2, "Z": 1, "W": 1}
    # Z's three Xs are gone; the X the patched class gives is counted by every member's walk.
    assert counts["class changed mid-walk"]["X"] == 6
    assert counts["constant holding a node"]["X"] == 9
    assert counts["constant holding a list"]["X"] == 10
    assert counts["constant with own _fields"]["X"] == 9
    assert counts["constant _fields for attributes"]["X"] == 9
    assert counts["listed constant holding a node"]["X"] == 9
    # The left X is no Name to the dispatch; the right one became a Y before it was read.
    assert counts["operand replaced mid-walk"] == {"X": 6, "Y": 2, "Z": 1, "W": 1}


def test_a_name_without_id_fails_as_the_read_fails():
    root = make_root(SOURCE)
    del root.block.node.body[1].value.left.id
    with pytest.raises(AttributeError, match="id"):
        add_body(root, root.block.node.body, root.block.lines)


def test_a_tree_deeper_than_the_recursion_limit_fails_with_recursion_error():
    """A hand-built value nested past the interpreter's limit ends the walk as a Python walk
    would end, instead of overflowing the native stack."""
    root = make_root(SOURCE)
    value = ast.Name(id="X", ctx=ast.Load())
    for _ in range(20_000):
        value = ast.UnaryOp(op=ast.USub(), operand=value)
    root.block.node.body[1].value = value
    with pytest.raises(RecursionError, match="dependencies"):
        add_body(root, root.block.node.body, root.block.lines)
