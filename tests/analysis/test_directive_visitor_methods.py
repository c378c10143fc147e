"""DirectiveVisitor walks a tree through its own methods, as ast.NodeVisitor does: a subclass's
override, a patched method, an instance attribute of a handler's name and node classes of their
own are all honoured, and a tree is walked as its fields read at the moment of the visit."""

import ast
import collections
import textwrap

import pytest

from tamberlox.keldro.source_analysis.directives import (
    AfterReload,
    DirectiveParser,
    DirectiveVisitor,
    NoReload,
    rewrite_directive_comments,
)

MIXED_SOURCE = """\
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
"""


def snapshot(visitor):
    return (
        [(id(node), sorted((o.name, o.line) for o in options))
         for node, options in visitor.node_directives.items()],
        [(type(error).__name__, vars(error)) for error in visitor.errors],
        [sorted((o.name, o.line) for o in group) for group in visitor.group_stack],
        sorted((o.name, o.line) for o in visitor.active),
    )


def walked(cls, source):
    text = rewrite_directive_comments(textwrap.dedent(source))
    tree = ast.parse(text)
    visitor = cls(text.splitlines(keepends=True))
    visitor.run(tree)
    return tree, visitor


def test_a_subclass_that_extends_generic_visit_sees_every_node_and_changes_nothing():
    seen = []

    class Watching(DirectiveVisitor):
        def generic_visit(self, node):
            seen.append(node)
            super().generic_visit(node)

    tree, plain = walked(DirectiveVisitor, MIXED_SOURCE)
    watched_tree, watched = walked(Watching, MIXED_SOURCE)
    expected = {id(node) for node in ast.walk(watched_tree)}
    inside_defs = {id(inner) for node in ast.walk(watched_tree)
                   if isinstance(node, ast.FunctionDef)
                   for inner in ast.walk(node)}
    # visit_FunctionDef records its node through visit_node alone; the other handlers end in
    # self.generic_visit.
    handled = {id(node) for node in ast.walk(watched_tree) if isinstance(node, ast.FunctionDef)}
    assert {id(node) for node in seen} == expected - inside_defs - handled
    assert snapshot(plain)[1:] == snapshot(watched)[1:]
    assert [options for _, options in snapshot(plain)[0]] == [
        options for _, options in snapshot(watched)[0]]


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


def test_an_attribute_of_the_visitor_s_own_shadows_the_method():
    seen = []
    visitor = DirectiveVisitor(["x = 1\n"])
    visitor.visit_Assign = lambda node: seen.append(type(node).__name__)
    visitor.run(ast.parse("x = 1\n"))
    assert seen == ["Assign"]
    assert dict(visitor.node_directives) == {}


def test_a_node_class_of_its_own_is_dispatched_by_its_name(monkeypatch):
    class Marked(ast.Name):
        pass

    seen = []
    monkeypatch.setattr(DirectiveVisitor, "visit_Marked",
                        lambda self, node: seen.append(node.id), raising=False)
    tree = ast.parse("a = b\n")
    tree.body[0].value = Marked(id="b", ctx=ast.Load(), lineno=1, col_offset=4)
    visitor = DirectiveVisitor(["a = b  # tamberlox: no_reload\n"])
    visitor.run(tree)
    assert seen == ["b"]
    assert {o.name for o in visitor.node_directives[tree.body[0]]} == {"no_reload"}


def test_a_node_class_of_its_own_without_a_handler_takes_the_generic_visit():
    class Marked(ast.Name):
        pass

    tree = ast.parse("if __name__ == '__main__':\n    a = b\n")
    tree.body[0].body[0].value = Marked(id="b", ctx=ast.Load(), lineno=2, col_offset=8)
    visitor = DirectiveVisitor(["if __name__ == '__main__':\n", "    a = b\n"])
    visitor.run(tree)
    assert visitor.node_directives[tree.body[0].body[0].value] == {NoReload(line=1)}


def test_a_node_class_changed_during_the_walk_is_read_again_while_its_outer_visit_goes_on():
    class Holder(ast.AST):
        _fields = ("first", "second")

    class Hook(ast.AST):
        """Its field is a property: reading it changes the class of the Holder whose visit is
        still going on."""

        _fields = ("part",)

        @property
        def part(self):
            Holder.changed = getattr(Holder, "changed", 0) + 1
            return None

    inner = Holder(first=None, second=ast.Name(id="b", ctx=ast.Load(), lineno=1, col_offset=0))
    outer = Holder(first=Hook(), second=inner)
    module = ast.parse("a = 1  # tamberlox: no_reload\n")
    module.body[0].value = outer
    visitor = DirectiveVisitor(["a = 1  # tamberlox: no_reload\n"])
    visitor.run(module)
    assert [sorted(o.name for o in visitor.node_directives[node])
            for node in (outer, inner, inner.second)] == [["no_reload"]] * 3
    assert Holder.changed == 1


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


PLAIN = [("Assign", None), ("Load", None), ("Name", "a"), ("Name", "b"), ("Store", None)]


@pytest.mark.parametrize(
    "edit, expected",
    [
        pytest.param(_late_field_replaced,
                     [("Assign", None), ("Load", None), ("Name", "c"), ("Replacing", None)],
                     id="later-field-replaced-by-an-earlier-visit"),
        pytest.param(_late_field_removed, [("Assign", None), ("Replacing", None)],
                     id="later-field-removed-by-an-earlier-visit"),
        pytest.param(_own_fields, [("Assign", None), ("Load", None), ("Name", "b")],
                     id="node-with-fields-of-its-own"),
        pytest.param(_foreign_attribute, PLAIN,
                     id="node-with-an-attribute-its-class-does-not-name"),
        pytest.param(_value_set_again_after_its_removal,
                     [("Assign", None), ("Load", None), ("Name", "a"), ("Name", "c"),
                      ("Store", None)],
                     id="node-whose-dict-was-rebuilt"),
        pytest.param(_node_built_with_its_attributes_in_another_order,
                     [("Assign", None), ("Load", None), ("Name", "a"), ("Name", "c"),
                      ("Store", None)],
                     id="node-whose-dict-holds-its-keys-in-another-order"),
        pytest.param(_node_with_an_emptied_dict,
                     [("Assign", None), ("Attribute", None), ("Name", "a"), ("Store", None)],
                     id="node-whose-dict-was-emptied"),
        pytest.param(_value_claiming_a_node_class,
                     [("Assign", None), ("Claiming", None), ("Name", "a"), ("Store", None)],
                     id="value-whose-class-claims-a-node-class"),
    ],
)
def test_edited_trees_are_walked_as_their_fields_read(edit, expected):
    lines = ["a = b  # tamberlox: no_reload\n"]
    module = ast.parse("".join(lines))
    edit(module)
    visitor = DirectiveVisitor(lines)
    visitor.run(module)
    assert sorted((type(node).__name__, getattr(node, "id", None))
                  for node in visitor.node_directives) == expected


def test_a_group_open_before_the_walk_applies_to_the_nodes_walked():
    lines = ["a = 1\n"]
    module = ast.parse("".join(lines))
    visitor = DirectiveVisitor(lines)
    visitor.group_stack = collections.deque([{NoReload(line=1)}])
    value = module.body[0].value
    visitor.run(value)
    assert sorted((o.name, o.line) for o in visitor.node_directives[value]) == [("no_reload", 1)]


class Opening(ast.AST):
    """Opens a group on the visitor whose walk reads its one field."""

    _fields = ("value",)
    visitor = None

    @property
    def value(self):
        self.visitor.group_stack = collections.deque([{NoReload(line=1)}])
        return None


def test_a_group_stack_replaced_during_the_walk_is_reported():
    visitor = DirectiveVisitor(["x = 1\n"])
    node = Opening()
    node.visitor = visitor
    visitor.run(ast.Module(body=[node], type_ignores=[]))
    assert [(type(error).__name__, error.line, error.name) for error in visitor.errors] == [
        ("UnclosedGroupError", 1, "no_reload")
    ]


# --- the walk's steps -----------------------------------------------------------------------------

STEPS_SOURCE = """\
# tamberlox: after_reload
x = 1
def f():
    pass
if flag:
    y = 2
"""


def _own_get_directives(seen):
    class Own(DirectiveVisitor):
        def get_directives(self, node):
            seen.append(node.lineno)
            return {NoReload(line=node.lineno, text="own")}
    return Own


def _own_visit_node(seen):
    class Own(DirectiveVisitor):
        def visit_node(self, node, visit_children=True):
            seen.append((type(node).__name__, visit_children))
            super().visit_node(node, visit_children)
    return Own


def _own_directives(seen):
    class Own(DirectiveVisitor):
        def directives(self, options):
            seen.append(sorted(o.name for o in options))
            return super().directives(options)
    return Own


def _own_main_guard(seen):
    class Own(DirectiveVisitor):
        def is_main_guard(self, node):
            seen.append(node.lineno)
            return True
    return Own


@pytest.mark.parametrize("make, expected_seen, expected_options", [
    pytest.param(_own_get_directives, [2, 2, 2], {2: {("no_reload", 2)}},
                 id="get_directives-for-the-lines-an-option-can-govern"),
    pytest.param(_own_visit_node,
                 [("Module", True), ("Assign", True), ("Name", True), ("Store", True),
                  ("Constant", True), ("FunctionDef", False), ("If", True), ("Name", True),
                  ("Load", True), ("Assign", True), ("Name", True), ("Store", True),
                  ("Constant", True)],
                 {2: {("after_reload", 1)}}, id="visit_node-for-every-node"),
    pytest.param(_own_directives, [["after_reload"]], {2: {("after_reload", 1)}},
                 id="directives-where-an-option-comes-into-force"),
    pytest.param(_own_main_guard, [5],
                 {2: {("after_reload", 1)}, 5: {("no_reload", 5)}, 6: {("no_reload", 5)}},
                 id="is_main_guard-for-each-if"),
])
def test_the_walk_takes_each_step_through_the_visitor(make, expected_seen, expected_options):
    seen = []
    tree, visitor = walked(make(seen), STEPS_SOURCE)
    assert seen == expected_seen
    statements = [node for node in ast.walk(tree) if isinstance(node, ast.stmt)]
    assert {node.lineno: {(o.name, o.line) for o in visitor.node_directives[node]}
            for node in statements if node in visitor.node_directives} == expected_options


# Each module-level statement's options, as the walk finds them without reading every comment,
# are the parser's for its line.
PARSED_SOURCES = [
    pytest.param("x = 1\ny = 2\n", id="no-option-anywhere"),
    pytest.param("# tamberlox: no_reload\n\n\n\nx = 1\ny = 2\n", id="blank-lines-between"),
    pytest.param("# tamberlox: no_reload\n# plain\nx = 1\n", id="plain-comment-between"),
    pytest.param("x = 1  # tamberlox: no_reload\n\ny = 2\nz = 3\n", id="code-line-above"),
    pytest.param("s = 'tamberlox'\nx = 1\n", id="name-without-colon"),
    pytest.param("s = '#tamberlox:after_reload'\nx = 1\n", id="option-inside-a-string"),
    pytest.param("s = 'é'  # tamberlox: no_reload\nx = 1\n", id="one-byte-non-ascii"),
    pytest.param("s = 'ж'  # tamberlox: no_reload\n\t\f\nx = 1\n", id="wide-characters"),
    pytest.param("s = '\U0001f600'\n# tamberlox: no_reload\nx = 1\n", id="four-byte-line"),
    pytest.param("x = (1,\n  2)  # tamberlox: no_reload\ny = 3\n", id="option-on-a-later-line"),
    pytest.param("x = 1\n\u3000\n# tamberlox: before_reload\ny = 2\n",
                 id="unicode-blank-line"),
]


@pytest.mark.parametrize("source", PARSED_SOURCES)
@pytest.mark.parametrize("start", ["run", "visit"])
def test_each_statement_has_the_options_the_parser_reads_for_it(source, start):
    lines = source.splitlines(keepends=True)
    tree = ast.parse(source.replace("\u3000", ""))
    visitor = DirectiveVisitor(lines)
    getattr(visitor, start)(tree)
    for statement in tree.body:
        expected = DirectiveParser.parse_comment(lines, statement.lineno)
        assert {(o.name, o.line) for o in visitor.node_directives.get(statement, set())} == {
            (o.name, o.line) for o in expected}


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda v, n: v.visit(), "missing required argument 'node'", id="no-node"),
    pytest.param(lambda v, n: v.generic_visit(n, n), "takes at most 1 argument", id="two-nodes"),
    pytest.param(lambda v, n: v.visit_Expr(node=n, other=1), "unexpected keyword argument 'other'",
                 id="unknown-keyword"),
    pytest.param(lambda v, n: v.visit_node(n, node=n), "multiple values for argument 'node'",
                 id="node-twice"),
    pytest.param(lambda v, n: v.visit_node(n, True, False), "takes at most 2 arguments",
                 id="three-arguments"),
])
def test_walk_methods_reject_wrong_arguments(call, message):
    visitor = DirectiveVisitor(["x = 1\n"])
    with pytest.raises(TypeError, match=message):
        call(visitor, ast.parse("x = 1\n").body[0])


def test_walk_methods_take_their_arguments_by_name():
    # The def line's comment governs the statement below it too.
    lines = ["def f():  # tamberlox: no_reload\n", "    x = 1\n"]
    function = ast.parse("".join(lines)).body[0]
    visitor = DirectiveVisitor(lines)
    visitor.visit_node(node=function, visit_children=False)
    assert visitor.node_directives[function] == {NoReload(line=1)}
    assert function.body[0] not in visitor.node_directives
    visitor.visit(node=function.body[0])
    assert visitor.node_directives[function.body[0]] == {NoReload(line=1)}


# --- marker statements of other classes --------------------------------------------------------

MARKED_SOURCE = '"""doc"""\n# tamberlox begin: no_reload\nx = 1\n# tamberlox end\ny = 2\n'


class OwnCall(ast.Call):
    pass


class LooksLikeCall:
    """No node at all, but isinstance(value, ast.Call) says yes."""

    _fields = ("func", "args", "keywords")

    def __init__(self, call):
        self.func, self.args, self.keywords = call.func, call.args, call.keywords

    @property
    def __class__(self):
        return ast.Call


def own_call(call):
    return OwnCall(func=call.func, args=call.args, keywords=call.keywords)


@pytest.mark.parametrize("close", [True, False], ids=["closed", "left-open"])
@pytest.mark.parametrize(
    "replace", [lambda call: call, own_call, LooksLikeCall], ids=["parser-call", "own", "posing"]
)
def test_marker_statements_of_any_call_class_open_and_close_groups(replace, close):
    source = MARKED_SOURCE if close else MARKED_SOURCE.replace("# tamberlox end\n", "")
    text = rewrite_directive_comments(source)
    tree = ast.parse(text)
    for statement in tree.body:
        if isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Call):
            statement.value = replace(statement.value)
    visitor = DirectiveVisitor(text.splitlines(keepends=True))
    visitor.run(tree)
    first, second = [node for node in tree.body if isinstance(node, ast.Assign)]
    assert {o.name for o in visitor.node_directives[first]} == {"no_reload"}
    assert (second in visitor.node_directives) is not close
    assert bool(visitor.errors) is not close


# --- depth -------------------------------------------------------------------------------------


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


@pytest.mark.parametrize("source_line", ["x  # tamberlox: no_reload\n", "x\n"],
                         ids=["option-in-force", "no-option"])
def test_a_deep_tree_ends_in_recursion_error_and_gives_back_every_level(source_line):
    before = _depth_left()
    with pytest.raises(RecursionError):
        DirectiveVisitor([source_line]).run(_nested(100_000))
    DirectiveVisitor([source_line]).run(_nested(50))
    assert _depth_left() == before
