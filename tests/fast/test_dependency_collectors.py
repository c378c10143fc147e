"""The dependency collectors: the reach of a collection, the uses of a bare name, the
subscripts that name a dictionary item, and the classes' data-class face."""

import ast
import contextlib
import dataclasses
import importlib
import textwrap

import pytest

from tamberlox.fast.ast_tools import visitors
from tamberlox.fast.ast_tools.visitors import (
    DependencyCollector,
    DependencyCollectorBase,
    FastNodeVisitor,
    SubscriptDependencyCollector,
)
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox_fast_native._compiled_types import adopt

COLLECTORS = [DependencyCollectorBase, DependencyCollector, SubscriptDependencyCollector]


@dataclasses.dataclass
class FakeMember:
    """What the collectors read of a member: its key and its path below the module."""

    key: object
    relative_trace: object = dataclasses.field(default_factory=lambda: MemberTrace([]))


def parse(source):
    return ast.parse(textwrap.dedent(source))


def recorded_lines(collector):
    return sorted(node.lineno for node in collector.dependencies)


NAME_USES = """\
X = 1
Y = X + 1
print(X)
del X
import X
def f(): return X
async def g(): return X
h = lambda: X
class C(X):
    Z = X
    def m(self): return X
    a: int = X
    async def n(self): return X
a: int = X
b: int = len(X)
X: int = 2
obj.X
X.attr
@X
def decorated(arg=X): pass
from X import X
"""


def test_the_bare_name_is_found_where_a_change_must_follow_it():
    collector = DependencyCollector(FakeMember(MemberKey("X")))
    assert collector.visit(parse(NAME_USES)) is None
    # Not recorded: the import, inside def f and m, the base of C, the value of `a: int = X` and
    # the target of `X: int = 2` at module level, the attribute name, a decorated def.
    assert recorded_lines(collector) == [1, 2, 3, 4, 7, 8, 10, 12, 13, 15, 18]
    assert all(type(node) is ast.Name and node.id == "X" for node in collector.dependencies)


def test_the_base_walks_nothing_below_a_def_an_import_or_an_annotation():
    seen = []

    @adopt
    class Names(DependencyCollectorBase):
        def visit_Name(self, node):
            seen.append((node.lineno, node.id))

    Names(FakeMember(MemberKey("X"))).visit(parse(NAME_USES))
    lines = {line for line, _ in seen}
    assert not lines & {5, 6, 19, 20, 21}
    # An annotated assignment: value and target below themselves, the annotation never.
    assert (14, "int") not in seen and (14, "a") not in seen and (14, "X") not in seen
    assert (15, "len") in seen and (15, "X") in seen and (15, "int") not in seen
    # The base has no class handler: the bases and the whole body are walked.
    assert (9, "X") in seen and (12, "int") not in seen and (13, "X") in seen


def test_the_base_alone_records_nothing():
    collector = DependencyCollectorBase(FakeMember(MemberKey("X")))
    collector.visit(parse(NAME_USES))
    assert collector.dependencies == set()


def test_a_name_is_recorded_once_however_often_it_is_visited():
    tree = parse("X\nX\n")
    collector = DependencyCollector(FakeMember(MemberKey("X")))
    collector.visit(tree)
    collector.visit(tree)
    assert len(collector.dependencies) == 2


def test_a_key_made_from_a_node_matches_no_name():
    display = parse("D = {X: 1}").body[0].value
    collector = DependencyCollector(FakeMember(MemberKey(display.keys[0])))
    collector.visit(parse(NAME_USES))
    assert collector.dependencies == set()


def test_a_replaced_add_dependency_is_the_one_that_records():
    @adopt
    class Counting(DependencyCollector):
        def __init__(self, member):
            super().__init__(member)
            self.calls = 0

        def add_dependency(self, node):
            self.calls += 1
            DependencyCollector.add_dependency(self, node)

    collector = Counting(FakeMember(MemberKey("X")))
    collector.visit(parse("X + X"))
    assert collector.calls == 2 and len(collector.dependencies) == 2


CONFIG_USES = """\
CONFIG = {"a": 1, "b": 2}
x = CONFIG["a"]
CONFIG["a"] = 3
y = CONFIG["b"]
z = CONFIG["a"]["k"]
w = OTHER["a"]
v = CONFIG[key]
def f(): return CONFIG["a"]
class K:
    u = CONFIG["a"]
"""


def item_member(tree, *path):
    """The fake member of the item of CONFIG's display reached by the keys of `path`."""
    display = tree.body[0].value
    keys = [MemberKey("CONFIG")]
    for wanted in path:
        index = [key.value for key in display.keys].index(wanted)
        keys.append(MemberKey(display.keys[index]))
        display = display.values[index]
    return FakeMember(keys[-1], MemberTrace(keys))


def test_the_subscripts_of_a_dictionary_item_are_found():
    tree = parse(CONFIG_USES)
    collector = SubscriptDependencyCollector(item_member(tree, "a"))
    collector.visit(tree)
    assert recorded_lines(collector) == [2, 3, 10]
    assert all(type(node) is ast.Subscript for node in collector.dependencies)
    assert collector.trace == MemberTrace([]) and not collector.trace


def test_subscripts_are_walked_into_only_while_their_names_lead_to_the_member():
    seen = []

    @adopt
    class Watching(SubscriptDependencyCollector):
        def visit_Name(self, node):
            seen.append((node.lineno, node.id, str(self.trace)))

    tree = parse(CONFIG_USES)
    Watching(item_member(tree, "a")).visit(tree)
    assert [entry for entry in seen if entry[0] == 4] == [(4, "y", ""), (4, "CONFIG", "CONFIG")]
    assert [entry for entry in seen if entry[0] == 6] == [(6, "w", "")]
    assert [entry for entry in seen if entry[0] == 7] == [(7, "v", ""), (7, "CONFIG", "CONFIG"), (7, "key", "CONFIG")]
    # Nothing below a recorded subscript, nor below a subscript of a subscript.
    assert [entry for entry in seen if entry[0] in (2, 5)] == [(2, "x", ""), (5, "z", "")]


def test_an_item_of_a_nested_display_is_never_recorded():
    tree = parse('CONFIG = {"a": {"k": 1}}\nq = CONFIG["a"]["k"]\n')
    collector = SubscriptDependencyCollector(item_member(tree, "a", "k"))
    collector.visit(tree)
    assert collector.dependencies == set()


def test_push_key_is_a_context_manager_around_the_subscripts_name():
    collector = SubscriptDependencyCollector(FakeMember(MemberKey("k")))
    node = parse("CONFIG['a']").body[0].value
    with collector.push_key(node) as entered:
        assert entered is None
        assert collector.trace == MemberTrace([MemberKey("CONFIG")])
        with collector.push_key(node=node):
            assert str(collector.trace) == "CONFIG.CONFIG"
        assert len(collector.trace) == 1
    assert collector.trace == MemberTrace([])
    assert type(collector.trace.value) is tuple


def test_push_key_keeps_the_key_when_the_body_raises():
    collector = SubscriptDependencyCollector(FakeMember(MemberKey("k")))
    node = parse("CONFIG['a']").body[0].value
    with pytest.raises(KeyError):
        with collector.push_key(node):
            raise KeyError("body")
    assert collector.trace == MemberTrace([MemberKey("CONFIG")])


def test_push_key_asserts_that_the_value_is_a_name():
    collector = SubscriptDependencyCollector(FakeMember(MemberKey("k")))
    node = parse("a.b['c']").body[0].value
    with pytest.raises(AssertionError) as raised:
        with collector.push_key(node):
            pass
    assert raised.value.args == ()
    assert collector.trace == MemberTrace([])


def test_a_replaced_push_key_is_looked_up_by_name():
    entered = []

    @adopt
    class Logging(SubscriptDependencyCollector):
        @contextlib.contextmanager
        def push_key(self, node):
            entered.append(node.value.id)
            with SubscriptDependencyCollector.push_key(self, node):
                yield

    tree = parse(CONFIG_USES)
    collector = Logging(item_member(tree, "a"))
    collector.visit(tree)
    assert recorded_lines(collector) == [2, 3, 10]
    assert entered == ["CONFIG", "CONFIG", "CONFIG", "OTHER", "CONFIG", "CONFIG"]
    assert not collector.trace


def test_an_error_inside_a_subscript_leaves_its_names_in_the_trace():
    @adopt
    class Failing(SubscriptDependencyCollector):
        def visit_Constant(self, node):
            raise LookupError("inside")

    tree = parse('y = CONFIG["b"]')
    collector = Failing(FakeMember(MemberKey("a"), MemberTrace([MemberKey("CONFIG"), MemberKey("a")])))
    with pytest.raises(LookupError):
        collector.visit(tree)
    assert collector.trace == MemberTrace([MemberKey("CONFIG")])


@pytest.mark.parametrize(
    "collector_class, member, source, message",
    [
        (DependencyCollector, FakeMember("X"), "X", "key must be a MemberKey, not str"),
        (DependencyCollector, FakeMember(MemberKey("X")), None, "id must be a str, not int"),
        (DependencyCollector, FakeMember(MemberKey("X")), "class C:\n    pass\n", "class body must be a list, not tuple"),
        (SubscriptDependencyCollector, FakeMember(MemberKey("a"), ["CONFIG"]), "CONFIG['a']", "relative_trace must be a MemberTrace, not list"),
    ],
)
def test_values_of_the_wrong_type_raise_type_error(collector_class, member, source, message):
    if source is None:
        tree = ast.Name(id=5, ctx=ast.Load())
    else:
        tree = parse(source)
        for node in ast.walk(tree):
            if isinstance(node, ast.ClassDef):
                node.body = tuple(node.body)
    with pytest.raises(TypeError, match=message):
        collector_class(member).visit(tree)


def test_a_key_without_a_name_raises_attribute_error():
    key = MemberKey("X")
    del key.name
    with pytest.raises(AttributeError):
        DependencyCollector(FakeMember(key)).visit(parse("X"))


def test_a_path_comparison_that_gives_no_bool_raises_type_error():
    class OddTrace(type(MemberTrace([]))):
        def __eq__(self, other):
            return "yes"

    adopt(OddTrace)
    member = FakeMember(MemberKey("a"), OddTrace([MemberKey("CONFIG"), MemberKey("a")]))
    with pytest.raises(TypeError, match="comparison must be a bool, not str"):
        SubscriptDependencyCollector(member).visit(parse("CONFIG['a']"))


@pytest.mark.parametrize("collector_class", COLLECTORS)
def test_a_collector_is_a_data_class_of_its_fields(collector_class):
    names = ["member", "dependencies"] + (["trace"] if collector_class is SubscriptDependencyCollector else [])
    fields = dataclasses.fields(collector_class)
    assert [field.name for field in fields] == names
    assert [field.init for field in fields] == [True] + [False] * (len(names) - 1)
    assert collector_class.__hash__ is None
    member = FakeMember(MemberKey("X"))
    collector = collector_class(member)
    assert collector == collector_class(member) and collector != collector_class(FakeMember(MemberKey("Y")))
    assert collector != DependencyCollectorBase(member) or collector_class is DependencyCollectorBase
    expected = f"{collector_class.__name__}(member={member!r}, dependencies=set()"
    assert repr(collector) == expected + (", trace=)" if len(names) == 3 else ")")
    copy = dataclasses.replace(collector, member=FakeMember(MemberKey("Y")))
    assert type(copy) is collector_class and copy.member.key == MemberKey("Y")
    assert collector_class(member=member).dependencies is not collector.dependencies
    assert collector_class.__module__ == "tamberlox.fast.ast_tools.visitors"
    assert issubclass(collector_class, FastNodeVisitor)


def test_fields_keep_their_types():
    collector = SubscriptDependencyCollector(FakeMember(MemberKey("X")))
    collector.dependencies = {ast.Pass()}
    collector.trace = MemberTrace([MemberKey("Y")])
    with pytest.raises(TypeError, match="dependencies must be a set, not list"):
        collector.dependencies = []
    with pytest.raises(TypeError, match="trace must be a MemberTrace, not tuple"):
        collector.trace = ()
    with pytest.raises(TypeError, match="must be an ast.AST, not int"):
        collector.add_dependency(5)
    with pytest.raises(AttributeError):
        collector.other = 1
    # The member is not tested: anything with a key and a path will do.
    collector.member = None


def test_a_data_class_derived_in_the_library_gets_fresh_fields():
    @adopt
    @dataclasses.dataclass
    class Tagged(SubscriptDependencyCollector):
        tag: str = "t"

    first, second = Tagged(FakeMember(MemberKey("X"))), Tagged(FakeMember(MemberKey("X")), tag="u")
    assert first.dependencies == set() and first.dependencies is not second.dependencies
    assert first.trace == MemberTrace([]) and second.tag == "u"
    assert [field.name for field in dataclasses.fields(Tagged)] == ["member", "dependencies", "trace", "tag"]


@pytest.mark.parametrize("base", COLLECTORS)
def test_interpreted_subclasses_can_be_declared_but_not_created(base):
    class Derived(base):
        pass

    with pytest.raises(TypeError, match="^interpreted classes cannot inherit from compiled$"):
        Derived(FakeMember(MemberKey("X")))


def test_operations_refuse_other_receivers():
    with pytest.raises(TypeError):
        DependencyCollector.visit_Name(DependencyCollectorBase(FakeMember(MemberKey("X"))), ast.Name(id="X"))
    with pytest.raises(TypeError):
        SubscriptDependencyCollector.push_key(DependencyCollector(FakeMember(MemberKey("X"))), ast.Pass())


# The module


def test_the_public_names_of_the_module_in_order():
    assert visitors.__all__ == [
        "FastNodeVisitor",
        "FastNodeTransformer",
        "NodeLineSetter",
        "SubscriptDependencyCollector",
        "DependencyCollector",
        "DependencyCollectorBase",
        "move_to_line",
    ]
    for name in visitors.__all__ + ["iter_fields", "set_node_line"]:
        assert getattr(visitors, name).__module__ == "tamberlox.fast.ast_tools.visitors"


def test_the_module_holds_what_its_body_imports():
    assert visitors.contextmanager is contextlib.contextmanager
    assert visitors.dataclass is dataclasses.dataclass and visitors.field is dataclasses.field
    assert visitors.MemberKey is MemberKey and visitors.MemberTrace is MemberTrace
    assert visitors.ast is ast


def test_member_is_the_module_models(monkeypatch):
    model = importlib.import_module("tamberlox.keldro.source_analysis.module_model")
    if not hasattr(model, "Member"):
        monkeypatch.setattr(model, "Member", FakeMember, raising=False)
    assert visitors.Member is model.Member
    assert DependencyCollectorBase.__annotations__["member"] in (model.Member, "Member")
    with pytest.raises(AttributeError):
        visitors.NoSuchName
