"""The two passes that change a parsed file before it is compiled: the super fixer and the
nested-function rewriter."""

import ast
import textwrap

import pytest

from tamberlox.fast.ast_tools.visitors import FastNodeTransformer, move_to_line
from tamberlox.fast.modules.source_processor import FunctionDefRewriter, SuperFixer
from tamberlox.keldro.utils.ast_utils import parse_source, parse_statements
from tamberlox.keldro.utils.hook_names import HookNames, hook_namespace

NEVER_RUN = "if False:\n    super()"
REGISTER = "__kv__.__register_closure__"


def source(text):
    return textwrap.dedent(text).strip("\n") + "\n"


def normal(text):
    return ast.unparse(ast.parse(source(text)))


def fixed(text):
    tree = ast.parse(source(text))
    assert SuperFixer().visit(tree) is tree
    return tree


def rewritten(text):
    tree = ast.parse(source(text))
    assert FunctionDefRewriter().visit(tree) is tree
    return tree


def run(tree, namespace=None):
    namespace = {} if namespace is None else namespace
    exec(compile(tree, "<rewritten>", "exec"), namespace)
    return namespace


# --- SuperFixer --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "before, after",
    [
        pytest.param(
            """
            class A(Base):
                x = 1
                def f(self):
                    return 1
                def g(self, y):
                    y += 1
                    return y
            """,
            """
            class A(Base):
                x = 1
                def f(self):
                    if False:
                        super()
                    return 1
                def g(self, y):
                    if False:
                        super()
                    y += 1
                    return y
            """,
            id="each method of a class",
        ),
        pytest.param(
            """
            class P(NamedTuple):
                x: int
                def f(self):
                    return self.x
            class Q(typing.NamedTuple):
                def f(self):
                    return 1
            """,
            """
            class P(NamedTuple):
                x: int
                def f(self):
                    return self.x
            class Q(typing.NamedTuple):
                def f(self):
                    return 1
            """,
            id="a NamedTuple base excludes the class, plain or dotted",
        ),
        pytest.param(
            """
            class Outer:
                class Inner:
                    def f(self):
                        pass
                def g(self):
                    class InMethod:
                        def h(self):
                            pass
            def make():
                class Local:
                    def f(self):
                        pass
                return Local
            """,
            """
            class Outer:
                class Inner:
                    def f(self):
                        pass
                def g(self):
                    if False:
                        super()
                    class InMethod:
                        def h(self):
                            pass
            def make():
                class Local:
                    def f(self):
                        if False:
                            super()
                        pass
                return Local
            """,
            id="classes in class bodies are left, classes in functions are fixed",
        ),
        pytest.param(
            """
            class A:
                async def f(self):
                    pass
                if flag:
                    def g(self):
                        pass
                @property
                def h(self):
                    pass
            """,
            """
            class A:
                async def f(self):
                    pass
                if flag:
                    def g(self):
                        pass
                @property
                def h(self):
                    if False:
                        super()
                    pass
            """,
            id="only plain definitions directly in the class body are methods",
        ),
        pytest.param(
            """
            def f():
                return 1
            x = [1]
            """,
            """
            def f():
                return 1
            x = [1]
            """,
            id="no class, no change",
        ),
    ],
)
def test_super_fixer_output(before, after):
    assert ast.unparse(fixed(before)) == normal(after)


def node_layouts(tree):
    """The keys of each node's dict in order; contexts are left out, as the parser shares one
    Load node between all the names of a file."""
    return [list(vars(node)) for node in ast.walk(tree) if not isinstance(node, ast.expr_context)]


def test_the_statement_is_what_the_template_parses_to_on_the_def_line():
    tree = fixed(
        """
        class A:
            @decorator
            def f(self):
                return 1
        """
    )
    method = tree.body[0].body[0]
    assert method.lineno == 3
    template = "\n                if False:\n                    super()\n                "
    expected = parse_source(textwrap.dedent(template))
    move_to_line(expected, 3)
    assert ast.dump(method.body[0], include_attributes=True) == ast.dump(
        expected.body[0], include_attributes=True
    )
    assert {node.lineno for node in ast.walk(method.body[0]) if hasattr(node, "lineno")} == {3}
    # The native node readers count on the parser's layout: fields first, then the positions.
    assert node_layouts(method.body[0]) == node_layouts(expected.body[0])


def test_the_method_gets_a_new_body_list_holding_its_own_statements():
    tree = ast.parse(source("class A:\n    def f(self):\n        a = 1\n        return a\n"))
    method = tree.body[0].body[0]
    old_body = method.body
    own = list(old_body)
    SuperFixer().visit(tree)
    assert method.body is not old_body
    assert method.body[1:] == own  # the very nodes, in order
    assert old_body == own


def test_fixing_twice_inserts_the_statement_once():
    tree = ast.parse(source("class A:\n    def f(self):\n        pass\n"))
    cls = tree.body[0]
    fixer = SuperFixer()
    fixer.visit(tree)
    fixer.visit(tree)
    fixer.visit_ClassDef(cls)
    fixer.fix_method(cls.body[0])
    once = "class A:\n    def f(self):\n        if False:\n            super()\n        pass"
    assert ast.unparse(tree) == normal(once)
    # A new fixer knows nothing of the first one's work.
    SuperFixer().visit(tree)
    assert ast.unparse(tree).count("super()") == 2


def test_visited_holds_the_handled_nodes_themselves():
    text = "class A:\n    def f(self):\n        pass\nclass P(NamedTuple):\n    def g(self):\n        pass\n"
    tree = ast.parse(text)
    fixer = SuperFixer()
    assert fixer.visited == set()
    fixer.visit(tree)
    cls, excluded = tree.body
    assert len(fixer.visited) == 2
    assert {id(node) for node in fixer.visited} == {id(cls), id(cls.body[0])}
    # Not recorded, so it is checked again (and left again) on the next visit.
    assert excluded not in fixer.visited


def test_fix_method_alone_and_a_visited_set_given_by_the_caller():
    method = ast.parse("def f(self):\n    pass\n").body[0]
    fixer = SuperFixer()
    fixer.visited = {method}
    assert fixer.fix_method(method) is method
    assert ast.unparse(method) == "def f(self):\n    pass"
    fixer.visited = set()
    assert fixer.fix_method(method) is method
    assert ast.unparse(method).startswith("def f(self):\n    if False:\n        super()")
    with pytest.raises(TypeError, match="visited must be a set, not list"):
        fixer.visited = []
    with pytest.raises(AttributeError):
        del fixer.visited


def test_zero_argument_super_works_after_the_method_body_is_replaced():
    first = """
        class Base:
            def greet(self):
                return "base"
        class Child(Base):
            def greet(self):
                return "child"
        """
    second = """
        class Child(Base):
            def greet(self):
                return super().greet() + "!"
        """
    namespace = run(fixed(first))
    child = namespace["Child"]
    assert child().greet() == "child"
    assert child.greet.__code__.co_freevars == ("__class__",)
    # The new version of the method, compiled as the reload compiles it.
    new_code = run(fixed(second), {"Base": namespace["Base"]})["Child"].greet.__code__
    child.greet.__code__ = new_code
    assert child().greet() == "base!"

    # Without the fixer the old method has no cell and cannot take the new body.
    plain = run(ast.parse(source(first)))["Child"]
    with pytest.raises(ValueError):
        plain.greet.__code__ = new_code


@pytest.mark.parametrize("header", ["from typing import NamedTuple", "import typing as t"])
def test_named_tuple_classes_still_build(header):
    base = "NamedTuple" if header.startswith("from") else "t.NamedTuple"
    namespace = run(
        fixed(
            f"""
            {header}
            class P({base}):
                x: int
                def twice(self):
                    return 2 * self.x
            """
        )
    )
    assert namespace["P"](3).twice() == 6


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("def g():\n    class A:\n        def f(self):\n            pass\n", id="def"),
        pytest.param("async def g():\n    class A:\n        def f(self):\n            pass\n",
                     id="async def"),
        pytest.param("if x:\n    pass\nelse:\n    class A:\n        def f(self):\n            pass\n",
                     id="if-else"),
        pytest.param("for i in x:\n    class A:\n        def f(self):\n            pass\n", id="for"),
        pytest.param("while x:\n    class A:\n        def f(self):\n            pass\n",
                     id="while"),
        pytest.param("with x:\n    class A:\n        def f(self):\n            pass\n", id="with"),
        pytest.param("try:\n    pass\nexcept E:\n    class A:\n        def f(self):\n"
                     "            pass\n", id="try-except"),
        pytest.param("match x:\n    case 1:\n        class A:\n            def f(self):\n"
                     "                pass\n", id="match-case"),
    ],
)
def test_visiting_a_statement_fixes_the_classes_in_its_bodies(text):
    statement = ast.parse(text).body[0]
    assert SuperFixer().visit(statement) is statement
    (cls,) = [node for node in ast.walk(statement) if isinstance(node, ast.ClassDef)]
    assert ast.unparse(cls.body[0].body[0]) == NEVER_RUN


def test_a_statement_without_one_of_its_lists_is_walked_through_the_others():
    cls = ast.parse("class A:\n    def f(self):\n        pass\n").body[0]
    statement = ast.If(test=ast.Name(id="x", ctx=ast.Load()), body=[cls])  # no orelse
    SuperFixer().visit(statement)
    assert ast.unparse(cls.body[0].body[0]) == NEVER_RUN


@pytest.mark.parametrize(
    "returned, names",
    [
        pytest.param(lambda node: None, ["before", "after"], id="None removes the class"),
        pytest.param(lambda node: ast.Pass(), ["before", "Pass", "after"],
                     id="another node takes its place"),
        pytest.param(lambda node: [node, ast.Pass()], ["before", "A", "Pass", "after"],
                     id="the items of a list take its place"),
    ],
)
def test_what_the_class_handler_returns_stands_in_the_class_place(monkeypatch, returned, names):
    def visit_class(self, node):
        return returned(node)

    monkeypatch.setattr(SuperFixer, "visit_ClassDef", visit_class)
    tree = ast.parse(source(
        """
        before = 1
        class A:
            pass
        after = 2
        def g():
            before = 1
            class A:
                pass
            after = 2
        """
    ))
    module_body = tree.body
    function_body = tree.body[-1].body
    SuperFixer().visit(tree)

    def name(statement):
        if isinstance(statement, ast.Assign):
            return statement.targets[0].id
        return getattr(statement, "name", type(statement).__name__)

    assert [name(statement) for statement in tree.body[:-1]] == names
    assert [name(statement) for statement in tree.body[-1].body] == names
    # The lists are rewritten in place, as the transformer rewrites them.
    assert tree.body is module_body and tree.body[-1].body is function_body


# --- FunctionDefRewriter -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "before, after",
    [
        pytest.param(
            """
            def outer():
                x = 1
                def f():
                    return x
                def g():
                    def h():
                        pass
                    return h
                if x:
                    def in_if():
                        pass
                for i in x:
                    def in_for():
                        pass
                return f, g
            """,
            f"""
            def outer():
                x = 1
                def f():
                    return x
                {REGISTER}(f)
                def g():
                    def h():
                        pass
                    {REGISTER}(h)
                    return h
                {REGISTER}(g)
                if x:
                    def in_if():
                        pass
                for i in x:
                    def in_for():
                        pass
                return f, g
            """,
            id="definitions directly in a function body, at every depth",
        ),
        pytest.param(
            """
            async def outer():
                def g():
                    def h():
                        pass
                async def a():
                    def b():
                        def c():
                            pass
            def plain():
                async def a():
                    def b():
                        def c():
                            pass
            """,
            f"""
            async def outer():
                def g():
                    def h():
                        pass
                    {REGISTER}(h)
                async def a():
                    def b():
                        def c():
                            pass
                        {REGISTER}(c)
            def plain():
                async def a():
                    def b():
                        def c():
                            pass
            """,
            id="asynchronous definitions get no call and are not entered from a function",
        ),
        pytest.param(
            """
            class A:
                def m(self):
                    def helper():
                        pass
                    return helper
            def f():
                class Local:
                    def m(self):
                        def helper():
                            pass
            if flag:
                def g():
                    def inner():
                        pass
            """,
            f"""
            class A:
                def m(self):
                    def helper():
                        pass
                    {REGISTER}(helper)
                    return helper
            def f():
                class Local:
                    def m(self):
                        def helper():
                            pass
            if flag:
                def g():
                    def inner():
                        pass
                    {REGISTER}(inner)
            """,
            id="methods and module-level compound statements, not classes in functions",
        ),
    ],
)
def test_function_def_rewriter_output(before, after):
    assert ast.unparse(rewritten(before)) == normal(after)


def test_a_body_without_nested_definitions_keeps_its_list_and_nodes():
    tree = ast.parse("def f():\n    x = 1\n    return x\n")
    function = tree.body[0]
    body, own = function.body, list(function.body)
    FunctionDefRewriter().visit(tree)
    assert function.body is body
    assert body == own


def test_a_rewritten_body_stays_the_same_list_object():
    tree = ast.parse("def f():\n    def g():\n        pass\n")
    body = tree.body[0].body
    FunctionDefRewriter().visit_FunctionDef(tree.body[0])
    assert tree.body[0].body is body
    assert len(body) == 2


@pytest.mark.parametrize("name", ["f", "größe"])
def test_the_call_is_what_its_text_parses_to_on_the_definition_line(name):
    tree = rewritten(f"def outer():\n    x = 1\n\n    @decorator\n    def {name}():\n        pass\n")
    definition, call = tree.body[0].body[1:3]
    assert definition.lineno == 5
    expected = parse_statements(f"{hook_namespace.qualified(HookNames.register_closure)}({name})")[0]
    move_to_line(expected, 5)
    assert ast.dump(call, include_attributes=True) == ast.dump(expected, include_attributes=True)
    assert {node.end_lineno for node in ast.walk(call) if hasattr(node, "lineno")} == {5}
    assert node_layouts(call) == node_layouts(expected)


def test_inserted_calls_carry_the_line_of_their_own_definition():
    tree = rewritten(
        """
        def outer():
            def f():
                pass
            y = 2
            def g():
                pass
        """
    )
    calls = [node for node in ast.walk(tree) if isinstance(node, ast.Expr)]
    assert [(call.value.args[0].id, call.lineno, call.end_lineno) for call in calls] == [
        ("f", 2, 2),
        ("g", 5, 5),
    ]


@pytest.fixture
def registered():
    """A recording __register_closure__ on the hook namespace, removed afterwards."""
    name = HookNames.register_closure
    missing = object()
    previous = getattr(hook_namespace, name, missing)
    received = []
    hook_namespace.install(name, received.append)
    yield received
    if previous is missing:
        delattr(hook_namespace, name)
    else:
        hook_namespace.install(name, previous)


def test_the_hook_receives_each_nested_function_once(registered):
    namespace = run(
        rewritten(
            """
            def outer():
                def f():
                    def deep():
                        return 1
                    return deep
                def g():
                    return 2
                return f, g
            """
        )
    )
    assert registered == []
    f, g = namespace["outer"]()
    assert registered == [f, g]
    assert [type(item) for item in registered] == [type(f)] * 2
    deep = f()
    assert registered[2:] == [deep]
    namespace["outer"]()
    assert len(registered) == 5  # each run of a definition is one call


# --- the classes -------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [SuperFixer, FunctionDefRewriter])
def test_rewriter_classes(cls):
    assert issubclass(cls, FastNodeTransformer)
    assert cls.__module__ == "tamberlox.fast.modules.source_processor"
    with pytest.raises(TypeError, match="takes no arguments"):
        cls(1)
    rewriter = cls()
    assert not hasattr(rewriter, "__dict__")
    assert rewriter != cls()

    class Derived(cls):
        pass

    with pytest.raises(TypeError, match="^interpreted classes cannot inherit from compiled$"):
        Derived()


@pytest.mark.parametrize(
    "rewriter, node",
    [
        (SuperFixer(), ast.ClassDef(name="A", bases=[], keywords=[], decorator_list=[])),
        (FunctionDefRewriter(), ast.FunctionDef(name="f", decorator_list=[])),
    ],
)
def test_malformed_nodes_raise_to_the_caller(rewriter, node):
    with pytest.raises(AttributeError, match="body"):
        rewriter.visit(node)
