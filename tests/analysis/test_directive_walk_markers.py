"""The native walk of DirectiveVisitor.run skips the group-marker test for a statement whose value
is of an exact parser class other than Call, and the report of unclosed groups when none is left;
statements whose value is a Call of a class of its own, or claims to be one, are still followed
as the visitor's methods follow them."""

import ast

import pytest

from tamberlox.keldro.source_analysis.directives import DirectiveVisitor, rewrite_directive_comments

SOURCE = '"""doc"""\n# tamberlox begin: no_reload\nx = 1\n# tamberlox end\ny = 2\n'


class ThroughPython(DirectiveVisitor):
    """Only its class differs, which sends run() through the methods."""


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


def snapshot(tree, visitor):
    position = {id(node): index for index, node in enumerate(ast.walk(tree))}
    return (
        [(position[id(node)], sorted((o.name, o.line) for o in options))
         for node, options in visitor.node_directives.items()],
        [(type(error).__name__, vars(error)) for error in visitor.errors],
        [sorted((o.name, o.line) for o in group) for group in visitor.group_stack],
    )


def walked(visitor_class, replace, close):
    text = rewrite_directive_comments(SOURCE if close else SOURCE.replace("# tamberlox end\n", ""))
    tree = ast.parse(text)
    for statement in tree.body:
        if isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Call):
            statement.value = replace(statement.value)
    visitor = visitor_class(text.splitlines(keepends=True))
    visitor.run(tree)
    return tree, visitor


@pytest.mark.parametrize("close", [True, False], ids=["closed", "left-open"])
@pytest.mark.parametrize(
    "replace", [lambda call: call, own_call, LooksLikeCall], ids=["parser-call", "own", "posing"]
)
def test_marker_statements_are_followed_in_both_walks(replace, close):
    tree, native = walked(DirectiveVisitor, replace, close)
    general_tree, general = walked(ThroughPython, replace, close)
    assert snapshot(tree, native) == snapshot(general_tree, general)
    assigned = [node for node in tree.body if isinstance(node, ast.Assign)]
    assert {o.name for o in native.node_directives[assigned[0]]} == {"no_reload"}
    assert bool(native.errors) is not close
