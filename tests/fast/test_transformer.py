"""The fast syntax-tree transformer (the same rewriting as ast.NodeTransformer) and the line
setter with its module functions."""

import ast
import importlib.util

import pytest

from tamberlox.fast.ast_tools import visitors
from tamberlox.fast.ast_tools.visitors import (
    FastNodeTransformer,
    FastNodeVisitor,
    NodeLineSetter,
    move_to_line,
    set_node_line,
)
from tamberlox_fast_native._compiled_types import adopt

REAL_FILES = ["typing", "ast", "dataclasses", "asyncio.base_events", "json.decoder"]


def source_of(module_name):
    with open(importlib.util.find_spec(module_name).origin, encoding="utf-8") as file:
        return file.read()


def transformations(base):
    """The same rewriting passes, written once on `base`."""

    class Replace(base):
        """New nodes in place of names and integer constants."""

        def visit_Name(self, node):
            return ast.copy_location(ast.Name(id=node.id.upper(), ctx=node.ctx), node)

        def visit_Constant(self, node):
            if type(node.value) is int:
                return ast.copy_location(ast.Constant(value=node.value * 2), node)
            return node

    class Remove(base):
        """None for docstring-like statements, pass, and the values of returns."""

        def visit_Expr(self, node):
            if isinstance(node.value, ast.Constant):
                return None
            return self.generic_visit(node)

        def visit_Pass(self, node):
            return None

        def visit_Return(self, node):
            self.generic_visit(node)
            if isinstance(node.value, ast.Name):
                node.value = ast.Name(id="removed", ctx=ast.Load())
                return node
            return node

        def visit_Name(self, node):
            return None if node.id == "self" else node

    class Expand(base):
        """Several statements (a list, a tuple) in place of one."""

        def visit_Assign(self, node):
            self.generic_visit(node)
            marker = ast.Expr(value=ast.Call(func=ast.Name(id="mark", ctx=ast.Load()), args=[], keywords=[]))
            return [ast.copy_location(marker, node), node]

        def visit_Import(self, node):
            return (node, ast.copy_location(ast.Pass(), node))

        def visit_keyword(self, node):
            return []

    return {"replace": Replace, "remove": Remove, "expand": Expand}


NATIVE = {name: adopt(cls) for name, cls in transformations(FastNodeTransformer).items()}
PYTHON = transformations(ast.NodeTransformer)


def dumped(tree):
    return ast.dump(tree, include_attributes=True)


@pytest.mark.parametrize("kind", ["replace", "remove", "expand"])
@pytest.mark.parametrize("module_name", REAL_FILES)
def test_same_tree_as_the_standard_transformer(module_name, kind):
    source = source_of(module_name)
    native_tree, python_tree = ast.parse(source), ast.parse(source)
    native_result = NATIVE[kind]().visit(native_tree)
    python_result = PYTHON[kind]().visit(python_tree)
    assert native_result is native_tree
    assert dumped(native_tree) == dumped(python_tree)
    assert dumped(native_tree) != dumped(ast.parse(source))


@adopt
class WithoutHandlers(FastNodeTransformer):
    """A subclass in the library that adds nothing: the base handlers walk its trees."""


@pytest.mark.parametrize("transformer_class", [FastNodeTransformer, WithoutHandlers])
@pytest.mark.parametrize("module_name", REAL_FILES)
def test_the_base_class_keeps_the_tree(module_name, transformer_class):
    transformer = transformer_class()
    for _ in range(2):
        tree = ast.parse(source_of(module_name))
        before = dumped(tree)
        assert transformer.visit(tree) is tree
        assert dumped(tree) == before
    name = tree.body[-1]
    assert transformer.visit(name) is name


def test_the_base_handlers_give_what_the_receivers_generic_visit_gives():
    @adopt
    class Transformer(FastNodeTransformer):
        def generic_visit(self, node):
            return ("walked", type(node).__name__)

    transformer = Transformer()
    assert transformer.visit(ast.Pass()) == ("walked", "Pass")
    assert transformer.visit_Module(ast.Module(body=[], type_ignores=[])) == ("walked", "Module")
    assert FastNodeTransformer.generic_visit(transformer, ast.Pass()) is not None


def test_generic_visit_returns_the_node_and_handlers_return_its_result():
    node = ast.parse("x = 1").body[0]
    transformer = FastNodeTransformer()
    assert transformer.generic_visit(node) is node
    assert transformer.visit_Assign(node) is node
    assert transformer.visit(node=node) is node


def test_none_for_a_single_node_field_deletes_it():
    @adopt
    class DropConstants(FastNodeTransformer):
        def visit_Constant(self, node):
            return None

    tree = ast.parse("def f():\n    return 1\n\n2 + x\n")
    returned, added = tree.body[0].body[0], tree.body[1].value
    DropConstants().visit(tree)
    # Removed, not set: an optional field reads its class's None again, a required one is gone.
    assert "value" not in vars(returned) and returned.value is None
    assert "left" not in vars(added)
    with pytest.raises(AttributeError):
        added.left
    # Later walks skip the missing field.
    assert FastNodeTransformer().visit(tree) is tree
    assert added.right.id == "x"


def test_the_root_can_be_replaced_or_removed():
    @adopt
    class Root(FastNodeTransformer):
        def visit_Module(self, node):
            return ast.Expression(body=ast.Constant(value=1))

        def visit_Pass(self, node):
            return None

    assert isinstance(Root().visit(ast.parse("x")), ast.Expression)
    assert Root().visit(ast.Pass()) is None


def test_a_list_for_a_single_node_field_is_stored_as_it_is():
    @adopt
    class Listing(FastNodeTransformer):
        def visit_Name(self, node):
            return [node, node]

    returned = ast.parse("def f():\n    return x\n").body[0].body[0]
    Listing().visit(returned)
    assert isinstance(returned.value, list) and len(returned.value) == 2


def test_non_node_items_and_values_stay_in_place():
    tree = ast.parse("d = {**a, 'k': v}\ndef f():\n    global g, h\n")
    display = tree.body[0].value
    keys = display.keys
    FastNodeTransformer().visit(tree)
    assert display.keys is keys
    assert display.keys[0] is None and isinstance(display.keys[1], ast.Constant)
    assert tree.body[1].body[0].names == ["g", "h"]


def test_the_list_object_is_the_same_and_changed_in_place():
    @adopt
    class Doubler(FastNodeTransformer):
        def visit_Expr(self, node):
            return [node, node]

    tree = ast.parse("a\nb\n")
    body = tree.body
    Doubler().visit(tree)
    assert tree.body is body
    assert [statement.value.id for statement in body] == ["a", "a", "b", "b"]


def test_handlers_below_see_the_old_contents_of_the_list():
    seen = []

    @adopt
    class Watcher(FastNodeTransformer):
        def visit_Expr(self, node):
            seen.append(len(tree.body))
            return None

    tree = ast.parse("a\nb\nc\n")
    Watcher().visit(tree)
    assert seen == [3, 3, 3] and tree.body == []


def test_nodes_appended_during_the_walk_are_visited_and_stay():
    visited = []

    @adopt
    class Appender(FastNodeTransformer):
        def visit_Expr(self, node):
            visited.append(node.value.id)
            if node.value.id == "a":
                tree.body.append(ast.Expr(value=ast.Name(id="late", ctx=ast.Load())))
            return node

    tree = ast.parse("a\nb\n")
    Appender().visit(tree)
    assert visited == ["a", "b", "late"]
    assert [statement.value.id for statement in tree.body] == ["a", "b", "late"]


def test_a_result_that_is_no_node_and_not_iterable_leaves_the_list_as_it_was():
    @adopt
    class Broken(FastNodeTransformer):
        def visit_Name(self, node):
            return ast.Name(id="new", ctx=node.ctx)

        def visit_Pass(self, node):
            return 5

    tree = ast.parse("def f():\n    return x\n\npass\n")
    body = list(tree.body)
    returned = tree.body[0].body[0]
    with pytest.raises(TypeError, match="not iterable"):
        Broken().visit(tree)
    # The list whose walk stopped keeps its old items; single fields already handled keep
    # their replacements.
    assert tree.body == body
    assert returned.value.id == "new"


def test_errors_of_handlers_propagate():
    @adopt
    class Failing(FastNodeTransformer):
        def visit_Name(self, node):
            raise LookupError("stop")

    with pytest.raises(LookupError, match="stop"):
        Failing().visit(ast.parse("a + b"))


def test_nodes_without_a_handler_reach_generic_visit():
    @adopt
    class Renamer(FastNodeTransformer):
        def visit_Name(self, node):
            return ast.Name(id=node.id + "_", ctx=node.ctx)

        def visit_NamedExpr(self, node):
            node = self.generic_visit(node)
            node.seen = True
            return node

    tree = ast.parse("match (n := v):\n    case [a]:\n        b\n")
    assert not hasattr(FastNodeTransformer, "visit_Match")
    Renamer().visit(tree)
    match = tree.body[0]
    assert match.subject.seen
    assert match.subject.target.id == "n_" and match.subject.value.id == "v_"
    assert match.cases[0].body[0].value.id == "b_"


@pytest.mark.parametrize(
    "node, error",
    [(5, AttributeError), (type("Odd", (), {"_fields": ["a"]})(), TypeError), (type("Odd", (), {"_fields": (1,)})(), TypeError)],
)
def test_nodes_that_cannot_be_walked(node, error):
    with pytest.raises(error):
        FastNodeTransformer().generic_visit(node)


def test_methods_refuse_other_receivers():
    with pytest.raises(TypeError):
        FastNodeTransformer.visit(FastNodeVisitor(), ast.Pass())
    with pytest.raises(TypeError):
        NodeLineSetter.generic_visit(FastNodeTransformer(), ast.Pass())
    with pytest.raises(TypeError):
        FastNodeTransformer().visit()


def test_a_borrowed_native_method_is_not_run_on_an_object_of_another_layout():
    @adopt
    class Borrower(FastNodeTransformer):
        generic_visit = NodeLineSetter.generic_visit

    with pytest.raises(TypeError):
        Borrower().visit(ast.Pass())


@pytest.mark.parametrize("base, args", [(FastNodeTransformer, ()), (NodeLineSetter, (1,))])
def test_interpreted_subclasses_can_be_declared_but_not_created(base, args):
    class Derived(base):
        pass

    with pytest.raises(TypeError, match="^interpreted classes cannot inherit from compiled$"):
        Derived(*args)


def test_classes_report_the_public_module_and_hold_no_state():
    for cls in (FastNodeTransformer, NodeLineSetter):
        assert cls.__module__ == "tamberlox.fast.ast_tools.visitors"
    assert NodeLineSetter.__mro__[1] is FastNodeTransformer
    with pytest.raises(AttributeError):
        FastNodeTransformer().state = 1
    with pytest.raises(TypeError):
        FastNodeTransformer(1)


# The line setter


def positions(node):
    return {name: getattr(node, name, None) for name in ("lineno", "end_lineno", "col_offset", "end_col_offset")}


def test_move_to_line_puts_every_node_on_the_line_and_keeps_the_columns():
    tree = ast.parse("a + b", mode="eval").body
    columns = {id(node): (node.col_offset, node.end_col_offset) for node in ast.walk(tree) if hasattr(node, "col_offset")}
    assert move_to_line(tree, 42) is tree
    nodes = [tree, tree.left, tree.right, tree.left.ctx, tree.right.ctx, tree.op]
    assert [type(node).__name__ for node in nodes] == ["BinOp", "Name", "Name", "Load", "Load", "Add"]
    for node in nodes:
        assert (node.lineno, node.end_lineno) == (42, 42)
    for node in (tree, tree.left, tree.right):
        assert (node.col_offset, node.end_col_offset) == columns[id(node)]


def test_the_parsers_shared_contexts_and_operators_are_never_written():
    first = ast.parse("a + b", mode="eval").body
    shared_load, shared_add = first.left.ctx, first.op
    move_to_line(first, 7)
    # The moved tree has private instances on its line ...
    assert first.left.ctx is not shared_load and first.op is not shared_add
    assert type(first.left.ctx) is ast.Load and type(first.op) is ast.Add
    assert first.left.ctx.lineno == 7 and first.op.end_lineno == 7
    # ... and no other tree moves with it, whether parsed before or after.
    assert not hasattr(shared_load, "lineno") and not hasattr(shared_add, "lineno")
    second = ast.parse("c - d < e", mode="eval").body
    move_to_line(second, 9)
    assert first.left.ctx.lineno == 7
    later = ast.parse("x + y", mode="eval").body
    assert later.left.ctx is shared_load
    assert not hasattr(later.left.ctx, "lineno") and not hasattr(later.op, "lineno")


def test_contexts_made_by_hand_are_set_in_place():
    context = ast.Load()
    name = ast.Name(id="x", ctx=context)
    move_to_line(name, 3)
    assert name.ctx is context and context.lineno == 3


def test_a_whole_file_moved_to_one_line_still_compiles():
    tree = ast.parse(source_of("json.decoder"))
    assert move_to_line(tree, 5) is tree
    assert all(node.lineno == node.end_lineno == 5 for node in ast.walk(tree))
    code = compile(tree, "<moved>", "exec")
    functions = [const for const in code.co_consts if hasattr(const, "co_firstlineno")]
    assert functions and all(function.co_firstlineno == 5 for function in functions)


def test_a_match_statement_and_its_patterns_get_the_line():
    tree = ast.parse("match v:\n    case {'k': [x, *rest]} | None:\n        pass\n")
    move_to_line(tree, 11)
    assert {type(node).__name__ for node in ast.walk(tree)} >= {"Match", "match_case", "MatchOr", "MatchMapping", "MatchStar"}
    assert all(node.lineno == 11 and node.end_lineno == 11 for node in ast.walk(tree))


@pytest.mark.parametrize("line, stored", [(0, 0), (-4, -4), (True, 1), (2**70, 2**70)])
def test_any_int_is_set_unchanged_as_an_ordinary_int(line, stored):
    node = ast.Pass()
    move_to_line(node, line)
    assert node.lineno == stored and type(node.lineno) is int
    set_node_line(node=node, line=line)
    assert node.end_lineno == stored and type(node.end_lineno) is int


@pytest.mark.parametrize("call", [
    lambda: NodeLineSetter("1"),
    lambda: NodeLineSetter(line=1.0),
    lambda: set_node_line(ast.Pass(), None),
    lambda: move_to_line(ast.Pass(), "3"),
])
def test_a_line_that_is_no_int_raises_type_error(call):
    with pytest.raises(TypeError, match="line must be an int"):
        call()


def test_the_setters_line_can_be_read_and_assigned_and_stays_an_int():
    setter = NodeLineSetter(line=3)
    assert setter.line == 3
    setter.line = 8
    node = ast.parse("x").body[0]
    assert setter.visit(node) is node and node.lineno == 8
    with pytest.raises(TypeError, match="line must be an int, not str"):
        setter.line = "9"
    with pytest.raises(TypeError):
        del setter.line
    assert setter.line == 8
    with pytest.raises(TypeError):
        NodeLineSetter()


def test_set_node_line_sets_both_lines_and_lets_assignment_errors_through():
    node = ast.Pass(lineno=1, end_lineno=2)
    assert set_node_line(node, 6) is None
    assert (node.lineno, node.end_lineno) == (6, 6)
    with pytest.raises(AttributeError):
        set_node_line(object(), 1)
    with pytest.raises(TypeError):
        set_node_line(node)


def test_the_setter_removes_and_replaces_nothing():
    tree = ast.parse(source_of("dataclasses"))
    before = [id(node) for node in ast.walk(tree) if node._attributes]
    NodeLineSetter(2).visit(tree)
    assert [id(node) for node in ast.walk(tree) if node._attributes] == before


def test_module_functions_are_listed_as_the_module_says():
    assert visitors.move_to_line.__module__ == "tamberlox.fast.ast_tools.visitors"
    assert "set_node_line" not in visitors.__all__ and "move_to_line" in visitors.__all__
