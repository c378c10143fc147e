"""The walk of DirectiveVisitor.run gives the same options and errors whether it runs natively
(a plain DirectiveVisitor) or through the visitor's Python methods (a subclass, a replaced
method, a node class of its own)."""

import ast
import collections
import inspect
import textwrap
import typing

import pytest

from tamberlox.keldro.source_analysis.directives import (
    DirectiveVisitor,
    NoReload,
    rewrite_directive_comments,
)


class ThroughPython(DirectiveVisitor):
    """Declares nothing: only its class differs, which sends run() through the methods."""


SOURCES = [
    pytest.param("x = 1\ndef f():\n    return 2\n", id="no-options"),
    pytest.param(
        """\
        # tamberlox begin: no_reload
        x = 1
        class A:
            # tamberlox: after_reload

            y = [1,
              # tamberlox: before_reload
              2]
            def f(self):  # tamberlox: no_reload
                pass
            async def g(self):
                # tamberlox: bogus
                z = 1
        # tamberlox end
        # tamberlox end
        if __name__ == "__main__":
            run(lambda: 1)
        # tamberlox begin: no_reload, bad
        q = 3
        # tamberlox begin: after_reload
        """,
        id="groups-comments-errors-and-main-guard",
    ),
    pytest.param(
        "x = 1  # tamberlox: nope\ny = x  # tamberlox: nope\n"
        "if '__main__' == __name__:\n    import os\n",
        id="repeated-error-and-reversed-guard",
    ),
    pytest.param(inspect.getsource(typing), id="typing-module"),
]


def snapshot(visitor):
    return (
        [(id(node), sorted((o.name, o.line) for o in options))
         for node, options in visitor.node_directives.items()],
        [(type(error).__name__, vars(error)) for error in visitor.errors],
        [sorted((o.name, o.line) for o in group) for group in visitor.group_stack],
        sorted((o.name, o.line) for o in visitor.active),
    )


def run_both(source, native_class=DirectiveVisitor):
    text = rewrite_directive_comments(textwrap.dedent(source))
    tree = ast.parse(text)
    lines = text.splitlines(keepends=True)
    native, general = native_class(lines), ThroughPython(lines)
    native.run(tree)
    general.run(tree)
    return native, general


@pytest.mark.parametrize("source", SOURCES)
def test_native_walk_matches_the_walk_through_the_methods(source):
    native, general = run_both(source)
    assert snapshot(native) == snapshot(general)


def test_a_replaced_method_is_called(monkeypatch):
    seen = []
    original = DirectiveVisitor.generic_visit

    def generic_visit(self, node):
        seen.append(type(node).__name__)
        return original(self, node)

    monkeypatch.setattr(DirectiveVisitor, "generic_visit", generic_visit)
    visitor = DirectiveVisitor(["x = 1\n"])
    visitor.run(ast.parse("x = 1\n"))
    assert seen == ["Module", "Assign", "Name", "Store", "Constant"]


def test_a_node_class_of_its_own_is_dispatched_by_its_name():
    class Marked(ast.Name):
        pass

    class Recording(DirectiveVisitor):
        pass

    seen = []
    DirectiveVisitor.visit_Marked = lambda self, node: seen.append(node.id)
    try:
        tree = ast.parse("a = b\n")
        tree.body[0].value = Marked(id="b", ctx=ast.Load(), lineno=1, col_offset=4)
        visitor = DirectiveVisitor(["a = b  # tamberlox: no_reload\n"])
        visitor.run(tree)
    finally:
        del DirectiveVisitor.visit_Marked
    assert seen == ["b"]
    assert {o.name for o in visitor.node_directives[tree.body[0]]} == {"no_reload"}


def test_a_node_class_of_its_own_takes_the_generic_visit_in_both_walks():
    class Marked(ast.Name):
        pass

    tree = ast.parse("if __name__ == '__main__':\n    a = b\n")
    tree.body[0].body[0].value = Marked(id="b", ctx=ast.Load(), lineno=2, col_offset=8)
    lines = ["if __name__ == '__main__':\n", "    a = b\n"]
    native, general = DirectiveVisitor(lines), ThroughPython(lines)
    native.run(tree)
    general.run(tree)
    assert snapshot(native) == snapshot(general)
    assert native.node_directives[tree.body[0].body[0].value] == {NoReload(line=1)}


def test_a_node_class_changed_during_the_walk_is_read_again_while_its_outer_visit_goes_on():
    class Holder(ast.AST):
        _fields = ("first", "second")

    class Hook(ast.AST):
        """Its field is a property: the walk reads it through Python, which changes the class
        of the Holder whose visit is still going on."""

        _fields = ("part",)

        @property
        def part(self):
            Holder.changed = getattr(Holder, "changed", 0) + 1
            return None

    def tree():
        inner = Holder(first=None, second=ast.Name(id="b", ctx=ast.Load(), lineno=1,
                                                   col_offset=0))
        outer = Holder(first=Hook(), second=inner)
        assign = ast.parse("a = 1  # tamberlox: no_reload\n")
        assign.body[0].value = outer
        return assign, outer, inner

    lines = ["a = 1  # tamberlox: no_reload\n"]
    results = []
    for cls in (DirectiveVisitor, ThroughPython):
        module, outer, inner = tree()
        visitor = cls(lines)
        visitor.run(module)
        results.append([sorted(o.name for o in visitor.node_directives[node])
                        for node in (outer, inner, inner.second)])
    assert results[0] == results[1] == [["no_reload"]] * 3
    assert Holder.changed == 2


class Replacing(ast.AST):
    """Its field is a property: reading it runs Python code that edits the node holding it."""

    _fields = ("part",)

    def __init__(self, edit):
        self.edit = edit

    @property
    def part(self):
        self.edit()
        return None


def _late_field_replaced(module):
    assign = module.body[0]
    replacement = ast.Name(id="c", ctx=ast.Load(), lineno=1, col_offset=0)
    assign.targets = [Replacing(lambda: setattr(assign, "value", replacement))]


def _late_field_removed(module):
    assign = module.body[0]
    assign.targets = [Replacing(lambda: delattr(assign, "value"))]


def _own_fields(module):
    module.body[0]._fields = ("value",)


def _own_fields_in_the_shared_key_table(module):
    # The twin puts `_fields` in the key table that the dicts of Assign nodes share; changing the
    # class and back has the walk read that table anew.
    twin = ast.parse("c = d\n").body[0]
    twin._fields = ("value",)
    module.body[0]._fields = ("value",)
    ast.Assign.touched = True
    del ast.Assign.touched


def _foreign_attribute(module):
    module.body[0].hidden = ast.Name(id="h", ctx=ast.Load(), lineno=1, col_offset=0)


def _value_set_again_after_its_removal(module):
    assign = module.body[0]
    del assign.value
    assign.value = ast.Name(id="c", ctx=ast.Load(), lineno=1, col_offset=4)


def _node_built_with_its_attributes_in_another_order(module):
    value = ast.Name(id="c", ctx=ast.Load(), lineno=1, col_offset=4)
    module.body[0] = ast.Assign(lineno=1, col_offset=0, value=value,
                                targets=module.body[0].targets)


def _node_with_an_emptied_dict(module):
    module.body[0].value = ast.Attribute(value=module.body[0].value, attr="a", ctx=ast.Load())
    module.body[0].value.__dict__.clear()


def _value_claiming_a_node_class(module):
    class Claiming:
        _fields = ()

        @property
        def __class__(self):
            return ast.Name

    module.body[0].value = Claiming()


@pytest.mark.parametrize(
    "edit",
    [
        pytest.param(_late_field_replaced, id="later-field-replaced-by-an-earlier-visit"),
        pytest.param(_late_field_removed, id="later-field-removed-by-an-earlier-visit"),
        pytest.param(_own_fields, id="node-with-fields-of-its-own"),
        pytest.param(_own_fields_in_the_shared_key_table,
                     id="node-with-fields-of-its-own-in-the-shared-key-table"),
        pytest.param(_foreign_attribute, id="node-with-an-attribute-its-class-does-not-name"),
        pytest.param(_value_set_again_after_its_removal, id="node-whose-dict-was-rebuilt"),
        pytest.param(_node_built_with_its_attributes_in_another_order,
                     id="node-whose-dict-holds-its-keys-in-another-order"),
        pytest.param(_node_with_an_emptied_dict, id="node-whose-dict-was-emptied"),
        pytest.param(_value_claiming_a_node_class, id="value-whose-class-claims-a-node-class"),
    ],
)
def test_edited_trees_are_walked_alike(edit):
    lines = ["a = b  # tamberlox: no_reload\n"]
    results = []
    for cls in (DirectiveVisitor, ThroughPython):
        module = ast.parse("".join(lines))
        edit(module)
        visitor = cls(lines)
        visitor.run(module)
        results.append(sorted((type(node).__name__, getattr(node, "id", None))
                              for node in visitor.node_directives))
    assert results[0] == results[1]


class ClaimingEmpty(collections.deque):
    """A group stack of a class of its own: its length is its own say."""

    def __len__(self):
        return 0


@pytest.mark.parametrize(
    "stack_class, options",
    [
        pytest.param(collections.deque, [("no_reload", 1)], id="deque"),
        pytest.param(ClaimingEmpty, [], id="deque-subclass-with-its-own-length"),
    ],
)
def test_open_groups_are_told_by_the_stack_s_length(stack_class, options):
    lines = ["a = 1\n"]
    module = ast.parse("".join(lines))
    visitor = DirectiveVisitor(lines)
    visitor.group_stack = stack_class([{NoReload(line=1)}])
    value = module.body[0].value
    visitor.run(value)
    assert sorted((o.name, o.line) for o in visitor.node_directives.get(value, ())) == options


def _depth_left():
    def down(level):
        try:
            return down(level + 1)
        except RecursionError:
            return level

    return down(0)


def _nested(depth):
    node = ast.Name(id="x", ctx=ast.Load(), lineno=1, col_offset=0)
    for _ in range(depth):
        node = ast.UnaryOp(op=ast.Not(), operand=node, lineno=1, col_offset=0)
    return ast.Module(body=[ast.Expr(value=node, lineno=1, col_offset=0)], type_ignores=[])


@pytest.mark.parametrize("cls", [DirectiveVisitor, ThroughPython])
def test_a_deep_tree_ends_in_recursion_error_and_gives_back_every_level(cls):
    # The statement's option is in force all the way down, so every level is walked.
    lines = ["x  # tamberlox: no_reload\n"]
    before = _depth_left()
    with pytest.raises(RecursionError):
        cls(lines).run(_nested(100_000))
    cls(lines).run(_nested(50))
    assert _depth_left() == before


def test_with_no_option_anywhere_an_expression_is_passed_over():
    visitor = DirectiveVisitor(["x\n"])
    visitor.run(_nested(100_000))
    assert dict(visitor.node_directives) == {} and visitor.errors == []
