"""Syntax-tree utilities: parsing, naming, structural keys and equality, lines, running nodes."""

import __future__
import ast
import math
import sys
import textwrap
from pathlib import Path

import pytest

from support.child import run_python
from support.library_files import FILES, library_text
from tamberlox.keldro.foundation import constants
from tamberlox.keldro.utils import ast_utils, platform_info
from tamberlox.keldro.utils.ast_utils import (
    DottedNameError,
    apply_decorator_source,
    ast_equal,
    dotted_name,
    eval_node,
    exec_node,
    is_constant_node,
    is_star_import,
    literal_value,
    node_covers_line,
    node_end_line,
    node_type_name,
    parse_source,
    parse_statements,
    shift_lines,
    structure_key,
)


def statement(text):
    return parse_statements(textwrap.dedent(text))[0]


def expression(text):
    return statement(text).value


# --- parsing ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "mode, node_class",
    [("exec", ast.Module), ("eval", ast.Expression), ("single", ast.Interactive)],
)
def test_parse_source_modes(mode, node_class):
    assert type(parse_source("1 + 2", mode=mode)) is node_class


@pytest.mark.parametrize(
    "filename, shown",
    [(Path("/src/pkg/mod.py"), "/src/pkg/mod.py"), ("named.py", "named.py"), (None, "<unknown>")],
)
def test_syntax_error_names_the_file(filename, shown):
    arguments = {} if filename is None else {"filename": filename}
    with pytest.raises(SyntaxError) as caught:
        parse_source("def f(:\n", **arguments)
    assert caught.value.filename == shown


def test_bytes_are_decoded_by_their_coding_line():
    tree = parse_source(b"# -*- coding: latin-1 -*-\nx = '\xe9'\n")
    assert tree.body[0].value.value == "\u00e9"


def test_parse_inherits_no_future_flag_from_the_caller():
    # Code compiled under a future import that changes the grammar calls the parser: the
    # parse stays the interpreter's plain one.
    caller = compile(
        "result = parse('1 <> 2')", "caller.py", "exec", __future__.barry_as_FLUFL.compiler_flag
    )
    with pytest.raises(SyntaxError):
        exec(caller, {"parse": parse_source})


def test_parse_statements():
    assert parse_statements("") == []
    body = parse_statements("import os\nx = 1\n")
    assert [type(node) for node in body] == [ast.Import, ast.Assign]


# --- names and literals ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected", [("a.b", "a.b"), ("a.b.c", "a.b.c"), ("x.y.z.w", "x.y.z.w")]
)
def test_dotted_name(text, expected):
    assert dotted_name(expression(text)) == expected


@pytest.mark.parametrize("text", ["f().b", "a[0].b", "'s'.join", "a.f().c", "(a + b).c"])
def test_dotted_name_of_other_chains_raises(text):
    with pytest.raises(DottedNameError) as caught:
        dotted_name(expression(text))
    assert caught.value.args == ()


def test_dotted_name_error_class():
    assert DottedNameError.__bases__ == (Exception,)
    assert DottedNameError.__module__ == "tamberlox.keldro.utils.ast_utils"
    assert str(DottedNameError()) == ""


@pytest.mark.parametrize(
    "node, expected",
    [
        (ast.Constant("x"), '"x"'),
        (ast.Constant('say "hi"'), '"say "hi""'),
        (ast.Constant(""), '""'),
        (ast.Constant(b"\xff"), 'b"\u00ff"'),
        (ast.Constant(b"ab"), 'b"ab"'),
        (ast.Constant(1), 1),
        (ast.Constant(2.5), 2.5),
        (ast.Constant(True), True),
        (ast.Constant(None), None),
        (ast.Constant(...), ...),
    ],
)
def test_literal_value(node, expected):
    value = literal_value(node)
    assert value == expected and type(value) is type(expected)


def test_literal_value_of_parsed_constants():
    assert literal_value(expression("'__main__'")) == '"__main__"'
    assert literal_value(expression('"__main__"')) == '"__main__"'


def test_bytes_literal_uses_the_latin1_constant_at_call_time(monkeypatch):
    monkeypatch.setattr(constants, "LATIN1", "cp1252")
    assert literal_value(ast.Constant(b"\x80")) == 'b"\u20ac"'


class DerivedConstant(ast.Constant):
    pass


@pytest.mark.parametrize(
    "node, constant, type_name",
    [
        (ast.Constant(1), True, "Constant"),
        (ast.Num(1), True, "Constant"),
        (ast.Name("x", ast.Load()), False, "Name"),
        (expression("f(x)"), False, "Call"),
        (DerivedConstant(1), False, "DerivedConstant"),
    ],
)
def test_constant_nodes(node, constant, type_name):
    assert is_constant_node(node) is constant
    assert node_type_name(node) == type_name


@pytest.mark.parametrize("node", [ast.Name("x", ast.Load()), DerivedConstant(1)])
def test_literal_value_of_other_nodes_raises(node):
    with pytest.raises(RuntimeError, match="^Not a Constant$"):
        literal_value(node)


# --- structure keys and equality -------------------------------------------------------------


def test_structure_key_of_a_constant():
    assert structure_key(expression("1")) == (1, None, "Constant")


def test_structure_key_of_an_assignment():
    node = statement("a = 1")
    assert structure_key(node) == ((("a", "Name"),), (1, None, "Constant"), None, "Assign")
    assert structure_key(node, keep_lines=True) == (
        (("a", 1, 1, "Name"),),
        (1, None, 1, 1, "Constant"),
        None,
        1,
        1,
        "Assign",
    )


def test_structure_key_ignores_columns_and_contexts_but_can_keep_lines():
    read = expression("x")
    written = statement("if 1:\n\n\n\n    x = 0").body[0].targets[0]
    assert (read.lineno, read.col_offset) != (written.lineno, written.col_offset)
    assert structure_key(read) == structure_key(written)
    assert structure_key(read, keep_lines=True) != structure_key(written, keep_lines=True)


@pytest.mark.parametrize(
    "name", ["lineno", "end_lineno", "".join(["line", "no"]), "".join(["end_", "lineno"])]
)
def test_line_entries_are_kept_only_where_asked_whatever_text_names_them(name):
    node = ast.Name()
    node.__dict__ = {"id": "x", name: 4, "".join(["col_", "offset"]): 2}
    assert structure_key(node) == ("x", "Name")
    assert structure_key(node, keep_lines=True) == ("x", 4, "Name")


def test_structure_key_follows_the_attribute_dictionary():
    # Values come in the order the node's dictionary holds them, and attributes that other
    # code set on a node count, just before the class name.
    assert structure_key(ast.Constant(kind=None, value=1)) == (None, 1, "Constant")
    node = expression("x")
    node.stale = True
    assert structure_key(node) == ("x", True, "Name")


@pytest.mark.parametrize("value", ["text", b"bytes", 3, None, (1, 2), frozenset({1})])
def test_structure_key_of_other_values_is_the_value(value):
    assert structure_key(value) is value


def test_structure_key_of_lists_leaves_the_nodes_as_they_were():
    body = parse_statements("x = 1\ny")
    before = [dict(vars(node)) for node in ast.walk(ast.Module(body=body))]
    key = structure_key(body)
    assert type(key) is tuple and len(key) == 2
    assert key[1] == (("y", "Name"), "Expr")
    assert hash(key) == hash(structure_key(parse_statements("\n\nx = 1\ny")))
    after = [dict(vars(node)) for node in ast.walk(ast.Module(body=body))]
    assert before == after


# Built by hand, a constant has only the attributes given to it.
A_TUPLE_CONSTANT = ast.Constant(value=(1, "Constant"))
A_NESTED_CONSTANT = ast.Constant(value=ast.Constant(1))


class PropertyName(ast.Name):
    """A developer's node class: keys and equality follow the instance dict, not the property."""

    @property
    def ctx(self):
        return ast.Store()


class FallbackName(ast.Name):
    def __getattr__(self, name):
        return "fallback"


def developer_node(cls, name):
    node = cls(id=name)
    node.extra = ast.Constant(value=name)
    return node


@pytest.mark.parametrize("cls", [PropertyName, FallbackName])
def test_structure_key_of_a_developer_node_reads_only_its_dictionary(cls):
    assert structure_key(developer_node(cls, "x")) == ("x", ("x", "Constant"), cls.__name__)


def node_with(cls, **entries):
    """A node whose dictionary holds the entries in the order given."""
    node = cls()
    for name, value in entries.items():
        setattr(node, name, value)
    return node


class Text(str):
    """A developer's text: compared by the general walk."""


def built_text(*parts):
    """Text made at run time, so not the same object as an equal literal."""
    return "".join(parts)


def wide_node(last):
    """A node of seventeen values, its last value given."""
    return node_with(ast.AST, **{f"f{i}": i for i in range(16)}, f16=last)


def refilled(node, name):
    """The node with one entry taken out and set again: its dictionary keeps an emptied slot, and
    the entry moves to the end."""
    value = getattr(node, name)
    delattr(node, name)
    setattr(node, name, value)
    return node


def node_in(cls, entries):
    """A node of the class whose dictionary is the one given."""
    node = cls()
    node.__dict__ = entries
    return node


class ReversedDict(dict):
    """A dictionary that lists its entries backwards; nodes are compared by what it holds."""

    def __iter__(self):
        return reversed(list(super().__iter__()))

    def keys(self):
        return list(self)

    def items(self):
        return [(key, self[key]) for key in self]


def emptied_slot_dict(**entries):
    """A dictionary holding the entries given after an entry was taken out between them."""
    held = {"first": 0, "gone": 1, **entries}
    del held["gone"]
    del held["first"]
    return held


# A tree whose nodes hold a value unequal to itself.
SHARED_TREE = ast.List(elts=[ast.Constant(float("nan")), ast.Name("x")])


class AlwaysEqual:
    """A developer's value with an equality of its own."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (statement("a = 1"), parse_statements("\n\n\n\na   = 1")[0], True),
        (ast.Constant(AlwaysEqual()), ast.Constant(2), True),
        (ast.Constant(AlwaysEqual()), ast.Constant(expression("x")), True),
        (statement("return"), statement("return x"), False),
        (ast.Constant(b"a"), ast.Constant("a"), False),
        (ast.Constant(b"a"), ast.Constant(b"a"), True),
        (statement("a = 1"), statement("a = 2"), False),
        (statement("a = 1"), [statement("a = 1")], False),
        ([statement("a = 1")], [parse_statements("\n\na = 1")[0]], True),
        (expression("a + b"), expression("a - b"), False),
        (expression("x"), statement("x = 1").targets[0], True),
        (parse_statements("x\ny"), parse_statements("x\ny\nz"), False),
        (ast.Constant(1), ast.Constant(1.0), True),
        (expression("1"), (1, None, "Constant"), True),
        (ast.Constant(1), expression("1"), False),
        (A_TUPLE_CONSTANT, A_NESTED_CONSTANT, True),
        ([], (), True),
        (ast.Constant(math.nan), ast.Constant(math.nan), True),
        (ast.Constant(float("nan")), ast.Constant(float("nan")), False),
        (developer_node(PropertyName, "x"), developer_node(PropertyName, "x"), True),
        (developer_node(PropertyName, "x"), developer_node(PropertyName, "y"), False),
        (developer_node(PropertyName, "x"), developer_node(ast.Name, "x"), False),
        (developer_node(FallbackName, "x"), developer_node(FallbackName, "x"), True),
        (developer_node(FallbackName, "x"), developer_node(FallbackName, "y"), False),
        # The same entries in another order, or with a left-out entry more.
        (node_with(ast.Constant, kind=None, value=1), ast.Constant(value=1, kind=None), False),
        (node_with(ast.Constant, kind=None, value=1), node_with(ast.Constant, kind=None, value=1), True),
        (ast.Constant(value=1, kind=None), ast.Constant(value=1, kind=None, lineno=3), True),
        (node_with(ast.Name, __type__=1, id="x"), node_with(ast.Name, __type__=2, id="x"), True),
        (node_with(ast.Name, id="x", __type__=1), node_with(ast.Name, __type__=1, id="x"), False),
        # The class name of one side meets a value equal to it on the other.
        (node_with(ast.Name, __type__=1, id="Name"), node_with(ast.Name, id="Name", __type__=1),
         True),
        (node_with(ast.Name, id="Other", __type__=1), node_with(ast.Name, __type__=1, id="Name"),
         False),
        # Texts of every width, made at run time or not, and a developer's text.
        (ast.Name(built_text("a", "bc")), ast.Name("abc"), True),
        (ast.Name(built_text("\u0101", "b")), ast.Name("\u0101b"), True),
        (ast.Name(built_text("\U00010101", "b")), ast.Name("\U00010101b"), True),
        (ast.Name("\u0101b"), ast.Name("\U00010101b"), False),
        (ast.Name("ab"), ast.Name("abc"), False),
        (ast.Name("ab"), ast.Name("ac"), False),
        (ast.Name(Text("ab")), ast.Name("ab"), True),
        # Nodes of many values, equal or differing only in the last one.
        (wide_node(16), wide_node(16), True),
        (wide_node(16), wide_node(17), False),
        # Enough entries for a dictionary to index them in wider slots.
        (node_with(ast.AST, **{f"f{i}": i for i in range(300)}),
         node_with(ast.AST, **{f"f{i}": i for i in range(300)}), True),
        (node_with(ast.AST, **{f"f{i}": i for i in range(300)}),
         node_with(ast.AST, **{f"f{i}": i for i in range(299)}, f299=-1), False),
        # Dictionaries with emptied slots, shared or own key tables, or of a subclass.
        (refilled(expression("1"), "lineno"), expression("1"), True),
        (refilled(expression("1"), "kind"), expression("1"), True),
        (refilled(expression("1"), "value"), expression("1"), False),
        (node_in(ast.Name, emptied_slot_dict(id="x", ctx=ast.Load())), expression("x"), True),
        (node_in(ast.Name, emptied_slot_dict(n=1, id="x")), node_with(ast.Name, id="x", n=1), False),
        (node_in(ast.Name, {"id": "x", "ctx": ast.Load()}), expression("x"), True),
        (node_in(ast.Name, vars(expression("x")).copy()), expression("x"), True),
        (node_in(ast.Starred, vars(expression("x")).copy()), expression("x"), False),
        (node_in(ast.Name, ReversedDict(id="x", ctx=ast.Load())), expression("x"), True),
        (node_in(ast.Name, ReversedDict(id="x", n=1)), node_with(ast.Name, id="x", n=1), True),
        (node_in(ast.Name, ReversedDict(id="x", n=1)), node_with(ast.Name, n=1, id="x"), False),
        # Names of left-out entries made at run time or as a developer's text, as dictionary
        # keys that setattr did not intern: they are left out all the same.
        (node_in(ast.Name, {"id": "x", built_text("line", "no"): 5}), ast.Name("x"), True),
        (node_in(ast.Name, {"id": "x", built_text("c", "tx"): 1}), ast.Name("x"), True),
        (node_in(ast.Name, {"id": "x", Text("end_col_offset"): 5}), ast.Name("x"), True),
        (node_in(ast.Name, {built_text("__ty", "pe__"): 0, "id": "x"}),
         node_in(ast.Name, {"__type__": 1, "id": "x"}), True),
        (node_in(ast.Name, {"id": "x", built_text("line", "s"): 5}), ast.Name("x"), False),
        (node_in(ast.Name, {"id": "x", 7: 5}), ast.Name("x"), False),
        # One tree on both sides, also where its values are not equal to themselves.
        (SHARED_TREE, SHARED_TREE, True),
        # One scalar object on both sides, and two equal ones.
        (ast.Constant(None), ast.Constant(None), True),
        (ast.Constant(int("9" * 30)), ast.Constant(int("9" * 30)), True),
        (ast.Constant(int("9" * 30)), ast.Constant(int("8" * 30)), False),
    ],
)
def test_ast_equal_agrees_with_structure_keys(a, b, equal):
    assert ast_equal(a, b) is equal
    assert (structure_key(a) == structure_key(b)) is equal


def test_a_renamed_node_class_shows_its_new_name():
    class Named(ast.Name):  # made for the test, so renaming it touches nothing else
        pass

    node = Named(id="x")
    before = structure_key(node)
    Named.__name__ = "Renamed"
    assert (before, structure_key(node)) == (("x", "Named"), ("x", "Renamed"))
    assert ast_equal(node, ast.Name(id="x")) is False
    Named.__name__ = "Name"
    assert ast_equal(node, ast.Name(id="x")) is True


@pytest.mark.parametrize("relative", FILES)
def test_a_library_file_equals_itself_on_other_lines_and_not_once_changed(relative):
    text = library_text(relative)
    tree, shifted = parse_source(text), parse_source("\n\n\n" + text)
    assert ast_equal(tree, shifted)
    assert hash(structure_key(tree)) == hash(structure_key(shifted))
    assert structure_key(tree, keep_lines=True) != structure_key(shifted, keep_lines=True)
    last = [node for node in ast.walk(shifted) if isinstance(node, ast.Name)][-1]
    last.id += "_changed"
    assert not ast_equal(tree, shifted)
    assert structure_key(tree) != structure_key(shifted)


def test_ast_equal_turns_sets_into_lists():
    node = statement("a = 1")
    assert ast_equal({node}, [parse_statements("\n\na = 1")[0]])
    assert ast_equal([node], {node})
    assert not ast_equal({node}, node)


def deep_tree(depth):
    node = ast.Name("x", ast.Load())
    for _ in range(depth):
        node = ast.UnaryOp(op=ast.USub(), operand=node)
    return node


def test_very_deep_trees_raise_recursion_error_instead_of_crashing():
    result = run_python(
        """
        import ast
        from tamberlox.keldro.utils.ast_utils import ast_equal, structure_key
        node = ast.Name("x", ast.Load())
        for _ in range(300_000):
            node = ast.UnaryOp(op=ast.USub(), operand=node)
        for call in (lambda: structure_key(node), lambda: ast_equal(node, node)):
            try:
                call()
            except RecursionError:
                print("recursion error")
        """
    )
    assert result.stdout.split("\n")[:2] == ["recursion error", "recursion error"]


def test_a_deep_first_field_raises_before_a_later_difference_is_seen():
    result = run_python(
        """
        import ast
        from tamberlox.keldro.utils.ast_utils import ast_equal
        def deep(name):
            node = ast.Name("x", ast.Load())
            for _ in range(300_000):
                node = ast.UnaryOp(op=ast.USub(), operand=node)
            return ast.BinOp(left=node, op=ast.Add(), right=ast.Name(name, ast.Load()))
        try:
            ast_equal(deep("a"), deep("b"))
        except RecursionError:
            print("recursion error")
        """
    )
    assert result.stdout.split("\n")[:1] == ["recursion error"]


def test_moderately_deep_trees_compare():
    assert ast_equal(deep_tree(300), deep_tree(300))
    assert not ast_equal(deep_tree(300), deep_tree(301))


def compares(depth):
    """Whether two trees of the depth compare, or fail with the comparison's RecursionError."""
    try:
        ast_equal(deep_tree(depth), deep_tree(depth))
    except RecursionError as error:
        assert str(error) == "maximum recursion depth exceeded while comparing syntax trees"
        return False
    return True


def greatest_comparable_depth():
    low, high = 0, sys.getrecursionlimit()
    while low < high:
        middle = (low + high + 1) // 2
        low, high = (middle, high) if compares(middle) else (low, middle - 1)
    return low


@pytest.fixture
def low_recursion_limit():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(400)
    yield
    sys.setrecursionlimit(limit)


@pytest.mark.parametrize("wrapped", [lambda tree: tree, lambda tree: [tree]], ids=["node", "list"])
def test_a_failed_comparison_leaves_the_recursion_depth_as_it_was(low_recursion_limit, wrapped):
    deepest = greatest_comparable_depth()
    assert 0 < deepest < 400
    for _ in range(3):
        with pytest.raises(RecursionError):
            ast_equal(wrapped(deep_tree(deepest + 10)), wrapped(deep_tree(deepest + 10)))
    assert greatest_comparable_depth() == deepest


def test_a_difference_at_the_deepest_comparable_depth_is_found(low_recursion_limit):
    deepest = greatest_comparable_depth()
    different = deep_tree(deepest)
    leaf = different
    while isinstance(leaf, ast.UnaryOp):
        leaf = leaf.operand
    leaf.id = "y"
    assert not ast_equal(deep_tree(deepest), different)
    assert greatest_comparable_depth() == deepest


# --- lines -----------------------------------------------------------------------------------

MODULE = parse_source("x = 1\n\ndef f():\n    return 1\n")
FUNCTION = MODULE.body[1]  # lines 3 to 4
DEFINITION = parse_statements("\n\ndef g():\n    a = 1\n\n\n    return a\n")[0]  # lines 3 to 7


@pytest.mark.parametrize(
    "node, end",
    [
        (DEFINITION, 7),
        (FUNCTION, 4),
        (MODULE, 3),
        (DEFINITION.args, 1),
        (ast.Module(body=[], type_ignores=[]), 1),
        (ast.Pass(lineno=5, col_offset=0), 5),
    ],
)
def test_node_end_line(node, end):
    assert node_end_line(node) == end


def test_node_end_line_without_end_positions_reads_the_platform_flag_at_call_time(monkeypatch):
    monkeypatch.setattr(platform_info, "HAS_END_LINENO", False)
    assert node_end_line(DEFINITION) == 7  # the first line of its last statement
    assert node_end_line(parse_statements("def h():\n    return (1,\n2)\n")[0]) == 2
    assert node_end_line(expression("x")) == 1


@pytest.mark.parametrize(
    "line, node, covered",
    [
        (3, DEFINITION, True),
        (7, DEFINITION, True),
        (5, DEFINITION, True),
        (8, DEFINITION, False),
        (2, DEFINITION, False),
        (1, DEFINITION.args, False),
        (1, MODULE, False),
        (3, MODULE, False),
    ],
)
def test_node_covers_line(line, node, covered):
    assert node_covers_line(line, node) is covered


@pytest.mark.parametrize(
    "text, star",
    [
        ("from a import *", True),
        ("from .pkg import *", True),
        ("from a import b", False),
        ("from a import b, c", False),
        ("import a", False),
        ("a = 1", False),
    ],
)
def test_is_star_import(text, star):
    assert is_star_import(statement(text)) is star


def test_from_import_without_names_is_no_star_import():
    assert is_star_import(ast.ImportFrom(module="a", names=[], level=0)) is False


def positions(tree):
    return [
        (type(n).__name__,) + tuple(getattr(n, a, None) for a in ("lineno", "end_lineno", "col_offset"))
        for n in ast.walk(tree)
    ]


def test_shift_lines_by_zero_returns_the_node_itself():
    assert shift_lines(DEFINITION, 0) is DEFINITION


def test_shift_lines_shifts_a_copy():
    tree = parse_source("class C:\n    def m(self, a=[i for i in x]):\n        return {\n  1: 2}\n")
    before = positions(tree)
    shifted = shift_lines(tree, 3)
    assert shifted is not tree
    assert positions(tree) == before
    expected = [
        (name, None if line is None else line + 3, None if end is None else end + 3, column)
        for name, line, end, column in before
    ]
    assert positions(shifted) == expected
    assert ast_equal(shifted, tree)


def test_shift_lines_back():
    shifted = shift_lines(DEFINITION, -2)
    assert (shifted.lineno, shifted.end_lineno, shifted.body[-1].lineno) == (1, 5, 5)


def test_shift_lines_of_a_node_without_end_positions():
    node = ast.Expr(value=ast.Name("x", ast.Load(), lineno=2, col_offset=0), lineno=2, col_offset=0)
    shifted = shift_lines(node, 3)
    assert (shifted.lineno, shifted.end_lineno, shifted.value.lineno) == (5, None, 5)


# --- running nodes ---------------------------------------------------------------------------


@pytest.fixture(autouse=True)
def keep_stderr(monkeypatch):
    """Switching the trace function resets the standard error stream; the test runner's own
    stream comes back after each test."""
    monkeypatch.setattr(sys, "stderr", sys.stderr)


def test_exec_node_with_globals_only():
    namespace = {}
    code = exec_node(statement("x = 1"), "/src/mod.py", namespace)
    assert namespace["x"] == 1
    assert code.co_filename == "/src/mod.py"


def test_exec_node_with_both_namespaces_and_a_path_name():
    globals_, locals_ = {"y": 2}, {}
    code = exec_node(statement("x = y + 1"), Path("/src/pkg/mod.py"), globals_, locals_)
    assert locals_ == {"x": 3} and "x" not in globals_
    assert code.co_filename == "/src/pkg/mod.py"


def test_exec_node_without_namespaces_leaves_the_module_alone():
    exec_node(statement("ran_by_test = 1"), "<test>")
    assert not hasattr(ast_utils, "ran_by_test")


def test_exec_node_definitions_take_the_globals():
    namespace = {"base": 10}
    exec_node(statement("def f():\n    return base + 1"), "mod.py", namespace)
    assert namespace["f"]() == 11
    assert namespace["f"].__code__.co_filename == "mod.py"


def test_exec_node_errors_pass_unchanged():
    with pytest.raises(KeyError, match="k"):
        exec_node(statement("raise KeyError('k')"), "mod.py", {})
    with pytest.raises(TypeError):
        exec_node(ast.Expr(value=ast.Constant(1)), "mod.py", {})


def test_eval_node_fills_in_positions():
    node = ast.BinOp(left=ast.Constant(1), op=ast.Add(), right=ast.Constant(1))
    assert eval_node(node, "expr.py") == 2
    assert node.lineno == 1


def test_eval_node_namespaces_and_errors():
    assert eval_node(expression("a * b"), "expr.py", {"a": 3}, {"b": 4}) == 12
    assert eval_node(expression("a"), "expr.py", {"a": 5}) == 5
    with pytest.raises(ZeroDivisionError) as caught:
        eval_node(expression("1 / 0"), Path("/x/expr.py"), {})
    tb = caught.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_filename == "/x/expr.py"


def tracer(frame, event, arg):
    return None


@pytest.mark.parametrize("run", ["exec", "eval"])
def test_code_runs_without_the_trace_function(run):
    namespace = {"sys": sys}
    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        if run == "exec":
            exec_node(statement("seen = sys.gettrace()"), "mod.py", namespace)
            seen = namespace["seen"]
        else:
            seen = eval_node(expression("sys.gettrace()"), "mod.py", namespace)
        after = sys.gettrace()
        with pytest.raises(ValueError):
            exec_node(statement("raise ValueError"), "mod.py", namespace)
        after_error = sys.gettrace()
    finally:
        sys.settrace(previous)
    assert seen is None
    assert after is tracer and after_error is tracer


# --- decorators as text ----------------------------------------------------------------------


def tagger(tag):
    def decorate(obj):
        return (tag, obj)

    return decorate


def test_decorators_apply_bottom_up():
    obj = object()
    result = apply_decorator_source("@d1\n@d2\n", obj, {"d1": tagger("one")}, {"d2": tagger("two")})
    assert result == ("one", ("two", obj))


def test_indented_decorators_with_arguments():
    source = "    @make('outer')\n    @make('inner')\n"
    result = apply_decorator_source(source, "obj", {"make": tagger}, {})
    assert result == ("outer", ("inner", "obj"))


def test_empty_decorator_text_returns_the_object():
    obj = object()
    assert apply_decorator_source("", obj, {}, {}) is obj


def test_decorator_locals_are_not_changed_and_the_object_wins():
    locals_ = {"__obj__": "shadowed", "d": tagger("t")}
    assert apply_decorator_source("@d", "real", {}, locals_) == ("t", "real")
    assert locals_ == {"__obj__": "shadowed", "d": locals_["d"]}


def test_decorator_errors_pass_to_the_caller():
    def broken(obj):
        raise LookupError("no")

    with pytest.raises(LookupError, match="no"):
        apply_decorator_source("@broken", 1, {"broken": broken}, {})
    with pytest.raises(SyntaxError):
        apply_decorator_source("@", 1, {}, {})


# --- names other parts use -------------------------------------------------------------------


@pytest.mark.parametrize(
    "alias, name",
    [
        ("is_literal", "is_constant_node"),
        ("ast_normal_form", "structure_key"),
        ("position_free_form", "structure_key"),
        ("ast_nodes_equal", "ast_equal"),
        ("nodes_equal", "ast_equal"),
        ("trees_equal", "ast_equal"),
        ("node_last_line", "node_end_line"),
        ("node_contains_line", "node_covers_line"),
        ("exec_nodes", "exec_node"),
    ],
)
def test_aliases(alias, name):
    assert getattr(ast_utils, alias) is getattr(ast_utils, name)
