"""The source visitor base and the symbol builder: the member tree that a file's text gives.

The module model is stood in for by the test root of support.member_trees; the source registry
by a class set in the module under the registry's name, so the visitors check `info` against it.
"""

import ast
import collections
import dataclasses
import pickle
import textwrap
from unittest import mock

import pytest

from support.member_trees import make_root
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.fast.modules.source_processor import SourceVisitorBase, SymbolBuilder
from tamberlox.keldro.source_analysis.directives import (
    DirectiveVisitor,
    NoReload,
    rewrite_directive_comments,
)
from tamberlox.keldro.source_analysis.module_model import (
    AssignBlock,
    ClassMember,
    DictionaryItemMember,
    FunctionMember,
    MethodMember,
    VariableMember,
)


class FakeRegistry:
    """Takes the place of the source registry; the visitors accept only its exact class."""


@pytest.fixture(autouse=True)
def registry(monkeypatch):
    monkeypatch.setattr(source_processor, "SourceRegistry", FakeRegistry, raising=False)
    return FakeRegistry()


def parsed_root(source):
    """A root over the file's text and the reload options found in it."""
    text = rewrite_directive_comments(textwrap.dedent(source))
    root = make_root(text)
    options = DirectiveVisitor(root.block.lines)
    options.run(root.block.node)
    return root, options.node_directives


def build(source):
    root, node_directives = parsed_root(source)
    builder = SymbolBuilder(root, FakeRegistry(), node_directives)
    builder.run(root.block.node)
    return root, builder


def outline(container):
    """Each member, parent before children, children in the container's order: its path below
    the module, its kind and its block's first and last line."""
    found = []
    for member in container.members.values():
        found.append((str(member.relative_trace), member.kind, member.block.start_line,
                      member.block.end_line))
        if hasattr(member, "members"):
            found.extend(outline(member))
    return found


def expression(text):
    return ast.parse(text, mode="eval").body


def member(root, dotted):
    return root.find(MemberTrace([MemberKey(part) for part in dotted.split(".")]))


# --- the member tree of a file ------------------------------------------------------------------

BUILDS = [
    pytest.param("", [], id="empty-module"),
    pytest.param(
        """
        def f():
            return 1

        async def g():
            pass
        """,
        [("f", "Function", 2, 3), ("g", "Function", 5, 6)],
        id="functions-and-async",
    ),
    pytest.param(
        """
        class A:
            def m(self):
                pass
            async def n(self):
                pass
            class B:
                def inner(self):
                    pass
        """,
        [
            ("A", "Class", 2, 9),
            ("A.m", "Method", 3, 4),
            ("A.n", "Method", 5, 6),
            ("A.B", "Class", 7, 9),
            ("A.B.inner", "Method", 8, 9),
        ],
        id="classes-methods-nested-classes",
    ),
    pytest.param(
        """
        class A:
            @property
            def x(self):
                return 1
            @x.setter
            def x(self, value):
                pass
            @x.deleter
            def x(self):
                pass
        """,
        [
            ("A", "Class", 2, 11),
            ("A.x__get__", "PropertyGet", 3, 5),
            ("A.x__set__", "PropertySet", 6, 8),
            ("A.x__del__", "PropertyDel", 9, 11),
        ],
        id="property-getter-setter-deleter",
    ),
    pytest.param(
        """
        class A:
            @cached_property
            def c(self): pass
            @functools.cached_property
            def d(self): pass
            @x.setter
            @property
            def both(self): pass
            @my_property_x
            def e(self): pass
        @property
        def module_level(self): pass
        """,
        [
            ("A", "Class", 2, 11),
            ("A.c__get__", "PropertyGet", 3, 4),
            ("A.d", "Method", 5, 6),
            ("A.both__get__", "PropertyGet", 7, 9),
            ("A.e__get__", "PropertyGet", 10, 11),
            ("module_level__get__", "PropertyGet", 12, 13),
        ],
        id="property-decorator-forms",
    ),
    pytest.param(
        """
        def outer():
            x = 1
            def inner():
                @decorated
                def deepest():
                    pass
            async def not_a_member():
                pass
            class NotAMember:
                def neither(self): pass
            if x:
                def hidden(): pass
            f = lambda: 0
        """,
        [
            ("outer", "Function", 2, 14),
            ("outer.inner", "Function", 4, 7),
            ("outer.inner.deepest", "Function", 5, 7),
        ],
        id="nested-functions-only",
    ),
    pytest.param(
        """
        class A:
            def m(self):
                def helper():
                    pass
        """,
        [("A", "Class", 2, 5), ("A.m", "Method", 3, 5), ("A.m.helper", "Function", 4, 5)],
        id="function-inside-method",
    ),
    pytest.param(
        "x = y = lambda: 0\nz = lambda a: a\n",
        [("x", "Lambda", 1, 1), ("y", "Lambda", 1, 1), ("z", "Lambda", 2, 2)],
        id="lambdas",
    ),
    pytest.param(
        """
        d = {
            "a": 1,
            **other,
            "b": {
                "c": 2,
            },
        }
        """,
        [
            ("d", "Dictionary", 2, 8),
            ("d.a", "DictionaryItem", 3, 3),
            ("d.b", "DictionaryItem", 5, 7),
            ("d.b.c", "DictionaryItem", 6, 6),
        ],
        id="dictionary-and-items",
    ),
    pytest.param(
        "a, b = 1, 2\na2, b2, c2 = 1, 2\nc, d = f()\n(e, g), h = t\nx.y = 1\nx[0] = 1\n[i, j] = 1, 2\n",
        [
            ("a", "Variable", 1, 1),
            ("b", "Variable", 1, 1),
            ("a2", "Variable", 2, 2),
            ("b2", "Variable", 2, 2),
            ("c", "Variable", 3, 3),
            ("d", "Variable", 3, 3),
            ("h", "Variable", 4, 4),
        ],
        id="tuple-targets",
    ),
    pytest.param(
        "p, q = {'k': 1}, lambda: 0\n",
        [("p", "Dictionary", 1, 1), ("p.k", "DictionaryItem", 1, 1), ("q", "Lambda", 1, 1)],
        id="tuple-of-values-by-kind",
    ),
    pytest.param(
        "x: int\ny: int = 5\nz: dict = {'a': 1}\nw: Callable = lambda: 0\nself.a: int = 1\n",
        [("y", "Variable", 2, 2), ("z", "Variable", 3, 3), ("w", "Variable", 4, 4)],
        id="annotated-assignments",
    ),
    pytest.param("x = 1\nx += 1\ncounter -= 2\n", [("x", "Variable", 1, 1)], id="augmented"),
    pytest.param(
        "import os\nimport a.b as c\nfrom m import n\nfrom m import *\nfrom . import r\n",
        [],
        id="imports-are-left-to-the-import-collector",
    ),
    pytest.param(
        """
        value = 1
        if __name__ == "__main__":
            def main(): pass
            flag = True
        try:
            def guarded(): pass
        except ImportError:
            guarded = None
        with context:
            inside = 1
        for item in items:
            def loop(): pass
        """,
        [("value", "Variable", 2, 2)],
        id="main-guard-and-compound-statements",
    ),
    pytest.param(
        """
        class A:
            x = 1
            table = {"k": {"deep": 1}}
            if flag:
                hidden = 2
            call = staticmethod(f)
        """,
        [
            ("A", "Class", 2, 7),
            ("A.x", "Variable", 3, 3),
            ("A.table", "Dictionary", 4, 4),
            ("A.table.k", "DictionaryItem", 4, 4),
            ("A.table.k.deep", "DictionaryItem", 4, 4),
            ("A.call", "Variable", 7, 7),
        ],
        id="class-body-values",
    ),
    pytest.param("__all__ = ['f']\n", [("__all__", "Variable", 1, 1)], id="all-is-a-variable"),
]


@pytest.mark.parametrize("source, expected", BUILDS)
def test_the_member_tree_of_a_file(source, expected):
    root, builder = build(source)
    assert outline(root) == expected
    assert list(builder.scope_stack) == [root]


def test_members_have_full_names_keys_and_parents():
    root, _ = build(
        """
        class A:
            @property
            def x(self): pass
            def m(self):
                def g(): pass
        d = {"a": {1: 2}}
        """
    )
    getter = member(root, "A.x__get__")
    assert getter.key == MemberKey("x__get__")
    assert getter.accessor == "get"
    assert getter.parent is member(root, "A")
    assert member(root, "A.m.g").full_name == "pkg.mod.A.m.g"
    assert member(root, "A.m.g").parent is member(root, "A.m")
    item = member(root, "d").members[MemberKey(expression('"a"'))]
    assert isinstance(item, DictionaryItemMember)
    assert isinstance(item.key.value, ast.Constant)
    inner = item.members[MemberKey(expression("1"))]
    assert inner.trace == root.trace + MemberKey("d") + item.key + MemberKey(expression("1"))
    assert isinstance(inner.block.node, ast.Constant) and inner.block.node.value == 2


def test_every_member_of_one_statement_has_the_whole_statement_as_node():
    root, _ = build("a, b = 1, 2\nx = y = lambda: 0\n")
    statements = root.block.node.body
    assert member(root, "a").block.node is statements[0]
    assert member(root, "b").block.node is statements[0]
    assert member(root, "x").block.node is member(root, "y").block.node is statements[1]


def test_the_first_definition_is_filed_and_later_ones_are_its_redefinitions():
    root, _ = build(
        """
        def f(): pass
        def f(): return 2
        f = 3
        class A:
            def m(self): pass
            m = property(m)
        """
    )
    first = member(root, "f")
    assert (first.kind, first.block.start_line) == ("Function", 2)
    assert [(m.kind, m.block.start_line) for m in first.redefinitions] == [
        ("Function", 3),
        ("Variable", 4),
    ]
    assert [str(key) for key in root.members] == ["f", "A"]
    method = member(root, "A.m")
    assert [m.kind for m in method.redefinitions] == ["Variable"]
    assert member(root, "A").members == {MemberKey("m"): method}


# --- reload options -----------------------------------------------------------------------------


def test_reload_options_reach_every_member_of_their_statement():
    root, _ = build(
        """
        # tamberlox: no_reload
        a, b = 1, 2
        c = 3
        class A:
            # tamberlox: no_reload
            def m(self): pass
            def n(self): pass
        # tamberlox begin: no_reload
        def grouped(): pass
        # tamberlox end
        """
    )
    options = {str(m.relative_trace): {type(o) for o in m.block.directives} for m in root.walk()}
    assert options == {
        "a": {NoReload},
        "b": {NoReload},
        "c": set(),
        "A": set(),
        "A.m": {NoReload},
        "A.n": set(),
        "grouped": {NoReload},
    }
    assert member(root, "a").is_no_reload() and not member(root, "c").is_no_reload()


# --- dispatch, the handlers called by hand, failures --------------------------------------------


def test_run_logs_building_symbols_even_for_an_empty_module(monkeypatch):
    logger = mock.Mock()
    monkeypatch.setattr(source_processor, "logger", logger)
    root, _ = build("")
    assert root.members == {}
    logger.debug.assert_called_once_with("Building symbols")


def test_nodes_without_a_handler_are_not_walked():
    root, _ = parsed_root("if x:\n    y = 1\n")
    builder = SymbolBuilder(root, FakeRegistry(), {})
    assert builder.generic_visit(root.block.node) is None
    assert builder.visit(root.block.node.body[0]) is None
    assert root.members == {}


def test_a_function_visited_inside_a_function_member_is_a_nested_function():
    root, _ = build("def outer(): pass\n")
    statement = ast.parse("@property\ndef inner(): pass\n").body[0]
    builder = SymbolBuilder(root, FakeRegistry(), {})
    outer = member(root, "outer")
    with builder.enter_scope(outer):
        builder.visit(statement)
    assert [(str(m.relative_trace), m.kind) for m in outer.members.values()] == [
        ("outer.inner", "Function")
    ]


@pytest.mark.parametrize(
    "value, kind",
    [("lambda: 0", "Lambda"), ("{'a': 1}", "Dictionary"), ("f()", "Variable")],
)
def test_create_value_member_picks_the_kind_by_value(value, kind):
    root, _ = parsed_root(f"x = {value}\n")
    statement = root.block.node.body[0]
    builder = SymbolBuilder(root, FakeRegistry(), {})
    created = builder.create_value_member("x", statement, statement.value)
    assert (created.kind, created.key, created.parent) == (kind, MemberKey("x"), root)
    assert root.members == {}
    with pytest.raises(TypeError, match="str"):
        builder.create_value_member(1, statement, statement.value)


@pytest.mark.parametrize(
    "source, spoil, match",
    [
        ("def f(): pass\ndef g(): pass\n", lambda body: setattr(body[1], "name", 5), "str"),
        ("def f(): pass\ndef g(): pass\n", lambda body: setattr(body[1], "body", ()), "list"),
        ("def f(): pass\nx = 1\n", lambda body: setattr(body[1].targets[0], "id", None), "str"),
        ("def f(): pass\n@d\ndef g(): pass\n", lambda body: setattr(body[1], "decorator_list", "d"),
         "list"),
    ],
    ids=["name-not-a-string", "body-not-a-list", "target-id-not-a-string", "decorators-not-a-list"],
)
def test_a_malformed_node_ends_the_run_with_a_type_error(source, spoil, match):
    root, _ = parsed_root(source)
    spoil(root.block.node.body)
    builder = SymbolBuilder(root, FakeRegistry(), {})
    with pytest.raises(TypeError, match=match):
        builder.run(root.block.node)
    assert list(root.members)[0] == MemberKey("f")


# --- the visitor base ---------------------------------------------------------------------------


@pytest.fixture
def base():
    root, node_directives = parsed_root(
        """
        class C:
            pass
        # tamberlox: no_reload
        a, b = 1, 2
        """
    )
    return SymbolBuilder(root, FakeRegistry(), node_directives)


def test_scopes_nest_and_unwind(base):
    root = base.root
    assert base.current_scope is root
    outer, inner = object(), object()
    with base.enter_scope(outer):
        with base.enter_scope(inner) as entered:
            assert entered is None
            assert base.current_scope is inner
        assert base.current_scope is outer
    assert base.current_scope is root
    assert isinstance(base.scope_stack, collections.deque)


def test_a_failing_scope_block_leaves_its_container_open(base):
    container = object()
    with pytest.raises(KeyError):
        with base.enter_scope(container):
            raise KeyError("x")
    assert list(base.scope_stack) == [base.root, container]


def test_create_member_takes_the_current_scope_or_the_given_parent(base):
    root = base.root
    class_node, assignment = root.block.node.body[0], root.block.node.body[1]
    container = base.create_member(ClassMember, class_node, key=MemberKey("C"))
    assert container.parent is root and root.members == {}
    with base.enter_scope(container):
        inside = base.create_member(VariableMember, assignment, key=MemberKey("a"))
        explicit = base.create_member(VariableMember, assignment, root, key=MemberKey("b"))
    assert inside.parent is container and str(inside.relative_trace) == "C.a"
    assert explicit.parent is root and str(explicit.relative_trace) == "b"
    assert type(inside.block) is VariableMember.block_type
    assert inside.block.lines is root.block.lines


def test_create_member_gives_each_member_its_nodes_options(base):
    class_node, assignment = base.root.block.node.body
    plain = base.create_member(ClassMember, class_node, key=MemberKey("C"))
    first = base.create_member(VariableMember, assignment, key=MemberKey("a"))
    second = base.create_member(VariableMember, assignment, key=MemberKey("b"))
    assert plain.block.directives == set()
    assert first.block.directives == second.block.directives == base.node_directives[assignment]
    assert first.block.directives is not base.node_directives[assignment]
    assert {type(o) for o in first.block.directives} == {NoReload}


def test_create_member_checks_the_options_and_the_lines(base):
    class_node = base.root.block.node.body[0]
    base.node_directives[class_node] = [NoReload]
    with pytest.raises(TypeError, match="set"):
        base.create_member(ClassMember, class_node, key=MemberKey("C"))
    del base.node_directives[class_node]
    base.root.block.lines = tuple(base.root.block.lines)
    with pytest.raises(TypeError, match="list"):
        base.create_member(ClassMember, class_node, key=MemberKey("C"))


def test_create_member_passes_further_arguments_and_refuses_a_second_block(base):
    function = ast.parse("def f(): pass\n").body[0]
    with pytest.raises(TypeError, match="source_block"):
        base.create_member(FunctionMember, function, key=MemberKey("f"), source_block=None)
    with pytest.raises(TypeError, match="multiple values for argument 'parent'"):
        base.create_member(FunctionMember, function, None, parent=None)
    with pytest.raises(TypeError):
        base.create_member(FunctionMember)


def test_fields_are_checked_when_given_and_when_assigned(registry):
    root, _ = parsed_root("")
    with pytest.raises(TypeError, match="info must be a SourceRegistry, not object"):
        SymbolBuilder(root, object(), {})
    with pytest.raises(TypeError, match="node_directives must be a dict, not list"):
        SourceVisitorBase(root=root, info=registry, node_directives=[])
    visitor = SourceVisitorBase(root=root, info=registry, node_directives={})
    with pytest.raises(TypeError, match="SourceRegistry"):
        visitor.info = FakeRegistry.__new__(type("Derived", (FakeRegistry,), {}))
    with pytest.raises(TypeError, match="dict"):
        visitor.node_directives = None
    with pytest.raises(AttributeError):
        del visitor.root
    with pytest.raises(AttributeError):
        visitor.current_scope = root
    with pytest.raises(AttributeError):
        visitor.other = 1


def test_the_visitors_have_the_face_of_data_classes(registry):
    assert [(f.name, f.init) for f in dataclasses.fields(SymbolBuilder)] == [
        ("root", True),
        ("info", True),
        ("node_directives", True),
        ("scope_stack", False),
    ]
    assert issubclass(SymbolBuilder, SourceVisitorBase)
    assert SymbolBuilder.__mro__[2].__name__ == "FastNodeVisitor"
    one = SourceVisitorBase("root", registry, {})
    assert one == SourceVisitorBase("root", registry, {})
    assert one != SymbolBuilder("root", registry, {})
    assert one != SourceVisitorBase("other", registry, {})
    restored = pickle.loads(pickle.dumps(SourceVisitorBase("root", FakeRegistry(), {})))
    assert (restored.root, list(restored.scope_stack)) == ("root", ["root"])


@pytest.mark.parametrize("base_class", [SourceVisitorBase, SymbolBuilder])
def test_interpreted_subclasses_cannot_be_created(base_class, registry):
    class Derived(base_class):
        pass

    with pytest.raises(TypeError, match="interpreted classes cannot inherit from compiled"):
        Derived("root", registry, {})


# --- what the builder reads and calls, as Python reads and calls it -----------------------------
# Node fields through getattr, the open containers through the stack's own methods, the member
# kinds' block_type and constructors at each member, and isinstance for the containers.

def run_builder(root):
    builder = SymbolBuilder(root, FakeRegistry(), {})
    builder.run(root.block.node)
    return builder


class RenamingName(ast.Name):
    """A name whose identifier is computed: the builder must read the property."""

    @property
    def id(self):
        return "renamed"

    @id.setter
    def id(self, value):
        pass


class Assign(ast.Assign):
    """An assignment whose targets come from a property over the parsed ones (named as the
    parser's class, which the handlers are chosen by)."""

    @property
    def targets(self):
        return self.__dict__["targets"] + [ast.Name(id="extra", ctx=ast.Store())]

    @targets.setter
    def targets(self, value):
        self.__dict__["targets"] = value


def with_renaming_name(statement):
    statement.targets[0].__class__ = RenamingName


def with_extra_targets(statement):
    statement.__class__ = Assign


@pytest.mark.parametrize(
    "change, keys",
    [
        (lambda statement: None, ["x"]),
        (with_renaming_name, ["renamed"]),
        (with_extra_targets, ["x", "extra"]),
    ],
    ids=["parsed", "name-subclass", "assign-subclass"],
)
def test_node_fields_are_read_as_their_class_answers(change, keys):
    root = make_root("x = 1\n")
    change(root.block.node.body[0])
    run_builder(root)
    assert list(root.members) == [MemberKey(key) for key in keys]


def test_a_field_missing_from_a_node_raises_the_ordinary_error():
    root = make_root("x = 1\n")
    del root.block.node.body[0].targets
    with pytest.raises(AttributeError, match="'Assign' object has no attribute 'targets'"):
        run_builder(root)


class RecordingDeque(collections.deque):
    def __init__(self, calls):
        super().__init__()
        self.calls = calls

    def append(self, item):
        self.calls.append(("append", type(item).__name__))
        super().append(item)

    def pop(self):
        self.calls.append(("pop",))
        return super().pop()


def test_a_stack_of_another_deque_class_has_its_own_methods_called():
    root = make_root("class C:\n    y = 1\n")
    builder = SymbolBuilder(root, FakeRegistry(), {})
    calls = []
    builder.scope_stack = RecordingDeque(calls)
    builder.scope_stack.extend([root])
    builder.run(root.block.node)
    assert calls == [("append", "ClassMember"), ("pop",)]
    assert list(builder.scope_stack) == [root]
    assert list(root.members[MemberKey("C")].members) == [MemberKey("y")]


def test_an_init_replaced_after_the_builder_used_the_class_is_called(monkeypatch):
    run_builder(make_root("x = 1\n"))
    calls = []
    original = VariableMember.__init__

    def recording_init(self, *args, **kwargs):
        calls.append(kwargs["key"])
        original(self, *args, **kwargs)

    monkeypatch.setattr(VariableMember, "__init__", recording_init)
    root = make_root("y = 2\n")
    run_builder(root)
    assert calls == [MemberKey("y")]
    assert list(root.members) == [MemberKey("y")]


def class_looking_root(source):
    """A root whose instances report a class member as their class: isinstance then answers by
    that report, and the builder must ask as isinstance does."""
    parsed = make_root(source)

    class ClassLookingRoot(type(parsed)):
        @property
        def __class__(self):
            return ClassMember

    return ClassLookingRoot(parsed.block, parsed.key, trace=parsed.trace, file=parsed.file)


@pytest.mark.parametrize(
    "make, kind",
    [(make_root, FunctionMember), (class_looking_root, MethodMember)],
    ids=["parsed-root", "root-reporting-a-class"],
)
def test_the_container_of_a_function_is_tested_as_isinstance_tests_it(make, kind):
    root = make("def f():\n    pass\n")
    run_builder(root)
    assert type(root.members[MemberKey("f")]) is kind


class OtherBlock(AssignBlock):
    pass


class GivingOtherBlock:
    def __get__(self, instance, owner):
        return OtherBlock


def block_class_of_a_variable():
    root = make_root("X = 1\n")
    SymbolBuilder(root, FakeRegistry(), {}).run(root.block.node)
    return type(root.members[next(iter(root.members))].block)


@pytest.mark.parametrize("replacement", [OtherBlock, GivingOtherBlock()], ids=["class", "descriptor"])
def test_each_member_gets_the_block_kind_its_kind_names_now(monkeypatch, replacement):
    assert block_class_of_a_variable() is AssignBlock
    with monkeypatch.context() as patch:
        patch.setattr(VariableMember, "block_type", replacement)
        assert block_class_of_a_variable() is OtherBlock
        assert block_class_of_a_variable() is OtherBlock
    assert block_class_of_a_variable() is AssignBlock
