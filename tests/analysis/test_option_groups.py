"""Option groups and the collection of reload options over a whole file."""

import ast
import builtins
import dataclasses
import textwrap

import pytest

from support.child import run_python
from tamberlox.keldro.source_analysis import directives
from tamberlox.keldro.source_analysis.directive_errors import (
    UnclosedGroupError,
    UnknownDirectiveError,
    UnopenedGroupError,
)
from tamberlox.keldro.source_analysis.directives import (
    AfterReload,
    DirectiveVisitor,
    NoReload,
    rewrite_directive_comments,
)


def collect(source):
    text = rewrite_directive_comments(textwrap.dedent(source))
    tree = ast.parse(text)
    visitor = DirectiveVisitor(text.splitlines(keepends=True))
    visitor.run(tree)
    return tree, visitor


def is_marker(node):
    return (
        isinstance(node, ast.Expr)
        and isinstance(node.value, ast.Call)
        and isinstance(node.value.func, ast.Name)
        and node.value.func.id.startswith("__kv_option_group_")
    )


def statement_options(source):
    """The option kinds in force at each statement, by the statement's line."""
    tree, visitor = collect(source)
    found = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.stmt) and not is_marker(node) and node in visitor.node_directives:
            found[node.lineno] = {o.name for o in visitor.node_directives[node]}
    return found, visitor


# --- the rewrite ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, expected",
    [
        pytest.param(
            "# tamberlox begin: no_reload, before_reload\nx = 1\n",
            "__kv_option_group_start__(' no_reload, before_reload')\nx = 1\n",
            id="begin",
        ),
        pytest.param(
            "# tamberlox begin: no_reload   \r\nx = 1\r\n",
            "__kv_option_group_start__(' no_reload')\nx = 1\r\n",
            id="crlf-dropped-on-rewritten-line",
        ),
        pytest.param("# tamberlox end and more words\n", "__kv_option_group_end__()\n", id="end"),
        pytest.param(
            "x = 1\n# tamberlox end", "x = 1\n__kv_option_group_end__()\n", id="last-line-gets-end"
        ),
        pytest.param(
            "    # tamberlox begin: no_reload\n    # tamberlox end\n",
            "    # tamberlox begin: no_reload\n    # tamberlox end\n",
            id="indented-comments-stay",
        ),
        pytest.param(
            "x = 1  # tamberlox begin: no_reload\n",
            "x = 1  # tamberlox begin: no_reload\n",
            id="not-at-first-character",
        ),
    ],
)
def test_rewrite(source, expected):
    assert rewrite_directive_comments(source) == expected


@pytest.mark.parametrize(
    "comment_text",
    [
        ' no_reload, "quoted"',
        " no_reload \\",
        " it's \\n not a line end",
        ' "); import os; ("',
        " ''' triple \"\"\"",
        " \x00 \x1b nonprintable",
    ],
)
def test_begin_comment_text_stays_a_string_literal(comment_text):
    source = f"# tamberlox begin:{comment_text}\nx = 1\n# tamberlox end\n"
    tree = ast.parse(rewrite_directive_comments(source))
    marker = tree.body[0]
    assert is_marker(marker)
    assert [type(a) for a in marker.value.args] == [ast.Constant]
    assert marker.value.args[0].value == comment_text.rstrip()
    assert len(tree.body) == 3


def test_rewrite_keeps_line_count_and_meaning():
    source = textwrap.dedent(
        """\
        # tamberlox begin: no_reload\r
        a = 1\r
        text = "x\x0cy\u2028z"  # a form feed and a line separator inside a string
        # tamberlox begin: after_reload
        def f():
            return a + 1
        # tamberlox end
        # tamberlox end trailing words\r
        b = f()
        """
    )
    rewritten = rewrite_directive_comments(source)
    assert rewritten.count("\n") == source.count("\n")
    original_tree = ast.parse(source)
    rewritten_tree = ast.parse(rewritten)
    statements = [node for node in rewritten_tree.body if not is_marker(node)]
    assert [ast.dump(n, include_attributes=True) for n in statements] == [
        ast.dump(n, include_attributes=True) for n in original_tree.body
    ]
    original_ns, rewritten_ns = {}, {}
    exec(compile(source, "<original>", "exec"), original_ns)
    exec(compile(rewritten, "<rewritten>", "exec"), rewritten_ns)
    assert {k: rewritten_ns[k] for k in ("a", "text", "b")} == {
        k: original_ns[k] for k in ("a", "text", "b")
    }


class Text(str):
    pass


GROUP_TEXT = "# tamberlox begin: no-reload\nx = 1\n# tamberlox end\n"


@pytest.mark.parametrize(
    "call",
    [
        lambda text: rewrite_directive_comments(text),
        lambda text: rewrite_directive_comments(source=text),
        lambda text: rewrite_directive_comments(Text(text)),
    ],
    ids=["position", "keyword", "str subclass"],
)
def test_every_accepted_call_rewrites_the_same(call):
    rewritten = call(GROUP_TEXT)
    assert type(rewritten) is str
    assert rewritten == rewrite_directive_comments(GROUP_TEXT)
    assert rewritten.startswith("__kv_option_group_start__(")


@pytest.mark.parametrize(
    "call",
    [
        lambda: rewrite_directive_comments(),
        lambda: rewrite_directive_comments(b"x = 1\n"),
        lambda: rewrite_directive_comments(5),
        lambda: rewrite_directive_comments("x", "y"),
        lambda: rewrite_directive_comments(text="x"),
        lambda: rewrite_directive_comments(source=None),
    ],
    ids=["none", "bytes", "int", "two", "other keyword", "keyword of wrong type"],
)
def test_a_call_without_one_text_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_markers_are_in_builtins_and_do_nothing():
    assert builtins.__kv_option_group_start__ is directives.option_group_start
    assert builtins.__kv_option_group_end__ is directives.option_group_end
    assert directives.option_group_start(" no_reload", 2, None) is None
    assert directives.option_group_end() is None
    assert (directives.GROUP_BEGIN_COMMENT, directives.GROUP_END_COMMENT) == (
        "# tamberlox begin:",
        "# tamberlox end",
    )
    assert (directives.OPTION_GROUP_START, directives.OPTION_GROUP_END) == (
        "__kv_option_group_start__",
        "__kv_option_group_end__",
    )


def test_import_replaces_whatever_the_marker_names_held():
    result = run_python(
        """
        import builtins
        builtins.__kv_option_group_start__ = "old"
        builtins.__kv_option_group_end__ = "old"
        from tamberlox.keldro.source_analysis import directives
        assert builtins.__kv_option_group_start__ is directives.option_group_start
        assert builtins.__kv_option_group_end__ is directives.option_group_end
        print("ok")
        """
    )
    assert result.stdout.strip() == "ok"


# --- the walk ------------------------------------------------------------------------------------


def test_group_covers_definitions_and_their_bodies():
    found, visitor = statement_options(
        """\
        # tamberlox begin: no_reload
        def first():
            pass
        class Holder:
            value = 1
            def method(self):
                pass
        # tamberlox end
        def second():
            pass
        """
    )
    assert found == {
        2: {"no_reload"},
        4: {"no_reload"},
        5: {"no_reload"},
        6: {"no_reload"},
    }
    assert visitor.errors == []


def test_nested_groups():
    found, visitor = statement_options(
        """\
        # tamberlox begin: no_reload
        a = 1
        # tamberlox begin: after_reload
        b = 2
        # tamberlox end
        c = 3
        # tamberlox end
        d = 4
        """
    )
    assert found == {2: {"no_reload"}, 4: {"no_reload", "after_reload"}, 6: {"no_reload"}}
    assert visitor.errors == []


def test_unclosed_group_reports_each_option_with_the_begin_line():
    found, visitor = statement_options(
        """\
        x = 0
        # tamberlox begin: no_reload, after_reload
        a = 1
        b = 2
        """
    )
    assert found == {3: {"no_reload", "after_reload"}, 4: {"no_reload", "after_reload"}}
    assert sorted((e.line, e.name) for e in visitor.errors) == [
        (2, "after_reload"),
        (2, "no_reload"),
    ]
    assert all(type(e) is UnclosedGroupError for e in visitor.errors)
    assert len(visitor.group_stack) == 1 and visitor.active == set()


def test_indented_group_comment_opens_no_group():
    found, _ = statement_options(
        """\
        class Holder:
            # tamberlox begin: no_reload
            value = 1
            # tamberlox end
        other = 2
        """
    )
    assert found == {}


@pytest.mark.parametrize(
    "test, guard",
    [
        ("__name__ == '__main__'", True),
        ('__name__ == "__main__"', True),
        ("'__main__' == __name__", True),
        ("__name__ != '__main__'", False),
        ("__name__ == '__main__' == other", False),
        ("__name__ == main_name", False),
        ("name == '__main__'", False),
        ("'__main__' == name", False),
        ("__name__", False),
    ],
)
def test_main_guard(test, guard):
    source = f"if {test}:\n    run = 1\nelse:\n    other = 2\n"
    tree, visitor = collect(source)
    node = tree.body[0]
    assert visitor.is_main_guard(node) is guard
    inner = [node.body[0], node.body[0].value, node.orelse[0], node.test]
    if guard:
        assert all(visitor.node_directives[n] == {NoReload(line=1)} for n in inner)
        assert {o.line for n in inner for o in visitor.node_directives[n]} == {1}
    else:
        assert all(n not in visitor.node_directives for n in inner)


def test_options_are_inherited_down_the_tree_with_the_outer_line():
    tree, visitor = collect(
        """\
        # tamberlox: no_reload
        class Holder:
            value = limit + 1
            # tamberlox: no_reload, after_reload
            def method(self):
                pass
        """
    )
    holder = tree.body[0]
    value, method = holder.body
    assert {(o.name, o.line) for o in visitor.node_directives[holder]} == {("no_reload", 1)}
    assert {(o.name, o.line) for o in visitor.node_directives[method]} == {
        ("no_reload", 1),
        ("after_reload", 4),
    }
    for node in ast.walk(value):
        assert {(o.name, o.line) for o in visitor.node_directives[node]} == {("no_reload", 1)}
    # Nothing inside a def is walked: its arguments get no entry.
    assert method.args not in visitor.node_directives
    assert visitor.active == set()


def test_function_bodies_are_not_walked_but_async_bodies_are():
    found, _ = statement_options(
        """\
        def plain():
            x = 1  # tamberlox: no_reload
            y = 0
        # tamberlox: after_reload
        def marked():
            y = 2
        # tamberlox: no_reload
        async def walked():
            z = 3  # tamberlox: after_reload
        """
    )
    assert found == {5: {"after_reload"}, 8: {"no_reload"}, 9: {"no_reload", "after_reload"}}


def test_a_missing_node_reads_as_an_empty_set():
    tree, visitor = collect("x = 1\n")
    assert visitor.node_directives[tree.body[0]] == set()


# --- errors of the walk --------------------------------------------------------------------------


def test_unknown_option_is_reported_once_and_the_walk_carries_on():
    found, visitor = statement_options(
        """\
        a = 1  # tamberlox: no_reload
        b = 2  # tamberlox: no_relaod
        c = 3
        # tamberlox: no_reload
        def d():
            pass
        """
    )
    assert visitor.errors == [UnknownDirectiveError(line=2, name="no_relaod")]
    assert visitor.errors[0].message == 'Unknown option "no_relaod" (line: 2)'
    assert found == {1: {"no_reload"}, 5: {"no_reload"}}


def test_unknown_option_in_begin_comment_keeps_groups_paired():
    found, visitor = statement_options(
        """\
        # tamberlox begin: no_reload
        # tamberlox begin: after_relaod
        a = 1
        # tamberlox end
        b = 2
        # tamberlox end
        c = 3
        """
    )
    assert visitor.errors == [UnknownDirectiveError(line=2, name="after_relaod")]
    assert found == {3: {"no_reload"}, 5: {"no_reload"}}


def test_stray_end_comment_is_reported_and_the_walk_carries_on():
    found, visitor = statement_options(
        """\
        a = 1
        # tamberlox end
        # tamberlox begin: after_reload
        b = 2
        # tamberlox end
        """
    )
    assert visitor.errors == [UnopenedGroupError(line=2, name="# tamberlox end")]
    assert found == {4: {"after_reload"}}


def test_quotes_in_begin_comment_never_become_code():
    tree, visitor = collect(
        """\
        # tamberlox begin: no_reload"); import os; print("
        a = 1
        # tamberlox end
        """
    )
    assert not any(isinstance(node, ast.Import) for node in ast.walk(tree))
    assert visitor.errors == []
    assert [o.text for o in visitor.node_directives[tree.body[1]]] == [
        'no_reload"); import os; print("'
    ]


def test_quoted_option_in_begin_comment_is_an_option_error():
    found, visitor = statement_options(
        """\
        # tamberlox begin: "no_reload"
        a = 1
        # tamberlox end
        """
    )
    assert visitor.errors == [UnknownDirectiveError(line=1, name='"no_reload"')]
    assert found == {}


@pytest.mark.parametrize(
    "marker, name",
    [
        ("__kv_option_group_start__(options)", "options"),
        ("__kv_option_group_start__()", ""),
        ("__kv_option_group_start__(3)", "3"),
    ],
)
def test_unreadable_begin_marker_is_reported(marker, name):
    found, visitor = statement_options(f"{marker}\na = 1\n__kv_option_group_end__()\nb = 2\n")
    assert visitor.errors == [UnknownDirectiveError(line=1, name=name)]
    assert found == {}


# --- the visitor as a class ----------------------------------------------------------------------


def test_visitor_fields_start_empty_and_only_lines_is_an_argument():
    visitor = DirectiveVisitor(["x = 1\n"])
    assert [f.name for f in dataclasses.fields(DirectiveVisitor) if f.init] == ["lines"]
    assert isinstance(visitor, ast.NodeVisitor)
    assert (dict(visitor.node_directives), visitor.errors, visitor.active) == ({}, [], set())
    assert list(visitor.group_stack) == []
    other = DirectiveVisitor(["x = 1\n"])
    assert visitor == other and visitor.errors is not other.errors
    assert DirectiveVisitor.__hash__ is None


def test_directives_scope_keeps_the_option_in_force_and_restores_on_error():
    visitor = DirectiveVisitor([])
    outer = NoReload(line=1, text="outer")
    with visitor.directives({outer}) as active:
        assert active is visitor.active
        with pytest.raises(ValueError):
            with visitor.directives({NoReload(line=2, text="inner"), AfterReload(line=2)}):
                assert {(o.name, o.text) for o in visitor.active} == {
                    ("no_reload", "outer"),
                    ("after_reload", "after_reload"),
                }
                raise ValueError
        assert [o.text for o in visitor.active] == ["outer"]
    assert visitor.active == set()
