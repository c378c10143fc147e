"""The member kinds: kind strings, block classes, accessor keys, function names, dependency
collection and the hash of dictionary items."""

import ast
import dataclasses
import inspect

import pytest

from support.member_trees import build_tree, make_root, member_at
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.keldro.source_analysis import module_model
from tamberlox.keldro.source_analysis.module_model import (
    ClassMember,
    CodeMember,
    ContainerMember,
    DictionaryItemMember,
    DictionaryMember,
    FunctionMember,
    ImportedMember,
    ImportMember,
    LambdaMember,
    Member,
    MethodMember,
    PropertyAccessorMember,
    StarImportMember,
    VariableMember,
)

KINDS_SOURCE = """\
import os.path
from json import loads
from re import *
x = 1
n: int = 2
h = lambda a: a
d = {"a": 1, "b": {"k": 2}}


def f():
    pass


async def g():
    pass


class C:
    def m(self):
        pass

    @property
    def p(self):
        return 1
"""


def item_trace(root, *parts):
    """The relative trace of a dictionary item: the dictionary's name, then key expressions."""
    keys = [MemberKey(parts[0])] + [MemberKey(ast.parse(p, mode="eval").body) for p in parts[1:]]
    return MemberTrace(keys)


@pytest.mark.parametrize(
    "dotted, cls, kind, block_class, container",
    [
        ("os", ImportMember, "Import", "ImportBlock", False),
        ("loads", ImportedMember, "Imported", "ImportFromBlock", False),
        ("*", StarImportMember, "StarImport", "StarImportBlock", False),
        ("x", VariableMember, "Variable", "AssignBlock", False),
        ("n", VariableMember, "Variable", "AssignBlock", False),
        ("h", LambdaMember, "Lambda", "LambdaBlock", False),
        ("d", DictionaryMember, "Dictionary", "DictionaryBlock", True),
        ("f", FunctionMember, "Function", "FunctionBlock", True),
        ("g", FunctionMember, "Function", "FunctionBlock", True),
        ("C", ClassMember, "Class", "ClassBlock", True),
        ("C.m", MethodMember, "Method", "FunctionBlock", True),
        ("C.p__get__", PropertyAccessorMember, "PropertyGet", "FunctionBlock", True),
    ],
)
def test_kind_string_block_class_and_container(dotted, cls, kind, block_class, container):
    member = member_at(build_tree(KINDS_SOURCE), dotted)
    assert type(member) is cls
    assert member.kind == kind
    assert type(member.block) is getattr(module_model, block_class)
    assert cls.block_type is getattr(module_model, block_class)
    assert isinstance(member, ContainerMember) is container


def test_dictionary_items_nest_under_their_item():
    root = build_tree(KINDS_SOURCE)
    dictionary = member_at(root, "d")
    a = root.find(item_trace(root, "d", '"a"'))
    b = root.find(item_trace(root, "d", '"b"'))
    k = root.find(item_trace(root, "d", '"b"', '"k"'))
    assert list(dictionary.members.values()) == [a, b]
    assert [type(m) for m in (a, b, k)] == [DictionaryItemMember] * 3
    assert {m.kind for m in (a, b, k)} == {"DictionaryItem"}
    assert k.parent is b and list(b.members.values()) == [k]
    assert type(a.block) is module_model.TextBlock
    assert a.block.node is dictionary.block.node.value.values[0]


def test_code_members():
    for cls in (LambdaMember, FunctionMember, MethodMember, PropertyAccessorMember, ClassMember):
        assert issubclass(cls, CodeMember)
    for cls in (VariableMember, DictionaryMember, DictionaryItemMember, ImportMember):
        assert not issubclass(cls, CodeMember)


@pytest.mark.parametrize(
    "cls",
    [VariableMember, FunctionMember, MethodMember, LambdaMember, ClassMember, DictionaryMember,
     DictionaryItemMember, ImportMember, StarImportMember, ImportedMember],
)
def test_constructed_from_block_key_and_parent(cls):
    assert list(inspect.signature(cls).parameters) == ["source_block", "key", "parent"]
    assert "__eq__" in vars(cls) and "__hash__" in vars(cls)
    kind = next(f for f in dataclasses.fields(cls) if f.name == "kind")
    assert kind.init is False and isinstance(kind.default, str)


# --- property accessors ---

PROPERTY = """\
class C:
    @property
    def x(self):
        return self._x

    @x.setter
    def x(self, value):
        self._x = value

    @x.deleter
    def x(self):
        del self._x
"""


def test_accessors_of_one_property_are_three_members():
    root = build_tree(PROPERTY)
    klass = member_at(root, "C")
    accessors = list(klass.members.values())
    assert [m.key for m in accessors] == [MemberKey(f"x__{a}__") for a in ("get", "set", "del")]
    assert [m.kind for m in accessors] == ["PropertyGet", "PropertySet", "PropertyDel"]
    assert [m.name for m in accessors] == ["x", "x", "x"]
    assert [str(m.relative_trace) for m in accessors] == ["C.x__get__", "C.x__set__",
                                                         "C.x__del__"]
    assert all(m.original_trace == m.trace and m.redefinitions == [] for m in accessors)


def test_accessor_arguments():
    assert list(inspect.signature(PropertyAccessorMember).parameters) == [
        "source_block", "key", "parent", "accessor"]


def accessor_block():
    root = make_root(PROPERTY)
    klass = ClassMember(ClassMember.block_type(root.block.node.body[0], root.block.lines),
                        MemberKey("C"), root)
    node = root.block.node.body[0].body[0]
    return FunctionMember.block_type(node, root.block.lines), klass


def test_an_accessor_needs_a_text_key():
    block, klass = accessor_block()
    with pytest.raises(AssertionError):
        PropertyAccessorMember(block, MemberKey(ast.Constant("x")), klass, accessor="get")


def test_an_accessor_needs_an_accessor():
    block, klass = accessor_block()
    with pytest.raises(TypeError):
        PropertyAccessorMember(block, MemberKey("x"), klass)


def test_function_name_comes_from_the_statement():
    root = build_tree(KINDS_SOURCE)
    method = member_at(root, "C.m")
    assert method.name == "m" and method.block.node.name == "m"
    # A function under another key keeps the def's name; other kinds take the key's text.
    renamed = FunctionMember(member_at(root, "f").block, MemberKey("alias"), root)
    assert renamed.name == "f" and str(renamed.key) == "alias"
    assert renamed.full_name == "pkg.mod.f"
    variable = VariableMember(member_at(root, "x").block, MemberKey("other"), root)
    assert variable.name == "other"


# --- dependencies ---

USES = """\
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
    a: int = X
    def m(self): return X
a: int = X
b: int = len(X)
X: int = 2
obj.X
X.attr
"""


def lines_of(member):
    return sorted(node.lineno for node in member.dependencies)


def test_variable_uses_over_its_parent():
    root = build_tree(USES)
    x = member_at(root, "X")
    assert lines_of(x) == [1, 2, 3, 4, 7, 8, 10, 11, 14, 17]
    assert all(isinstance(node, ast.Name) and node.id == "X" for node in x.dependencies)
    # Inside the class, the class body alone is searched.
    assert lines_of(member_at(root, "C.Z")) == [10]


@pytest.mark.parametrize("dotted", ["f", "g", "h", "C", "C.m"])
def test_code_members_collect_nothing(dotted):
    root = build_tree(USES + "f()\ng()\nh()\nC()\n")
    assert member_at(root, dotted).dependencies == set()


def test_accessors_collect_nothing():
    root = build_tree(PROPERTY + "C.x\nx = 1\n")
    assert all(m.dependencies == set() for m in member_at(root, "C").members.values())


SUBSCRIPTS = """\
CONFIG = {"a": 1, "b": {"k": 2}}
x = CONFIG["a"]
CONFIG["a"] = 3
y = CONFIG["b"]
z = CONFIG["a"]["k"]
w = OTHER["a"]
v = CONFIG[key]
def f(): return CONFIG["a"]
class K:
    q = CONFIG["a"]
n: int = CONFIG["a"]
m: int = len(CONFIG["a"])
"""


@pytest.mark.parametrize(
    "parts, lines",
    [
        (("CONFIG", '"a"'), [2, 3, 10, 12]),
        (("CONFIG", '"b"'), [4]),
        (("CONFIG", '"b"', '"k"'), []),  # a subscript of a subscript is never followed
    ],
)
def test_dictionary_item_uses_over_the_whole_module(parts, lines):
    root = build_tree(SUBSCRIPTS)
    item = root.find(item_trace(root, *parts))
    assert lines_of(item) == lines
    assert all(isinstance(node, ast.Subscript) for node in item.dependencies)


def test_dictionary_item_hash():
    root = build_tree('D = {"a": 1, "a": 2, "b": 3}\nE = {"a": 1}\n')
    d, e = member_at(root, "D"), member_at(root, "E")
    key_a = MemberKey(ast.parse('"a"', mode="eval").body)
    first = d.members[key_a]
    again = first.redefinitions[0]
    assert hash(first) == hash(again) == hash((d, first.key))
    other = e.members[key_a]
    assert hash(other) == hash((e, other.key))
    assert first != other  # equality stays that of the path


# --- the collectors of the native toolkit give the same sets ---

CORPUS = [
    USES,
    SUBSCRIPTS,
    KINDS_SOURCE,
    PROPERTY + "x = C().x\n",
    """\
import os, sys as system
from json import dumps as dump
V = os
class Outer:
    V = V
    T: V = V
    import V
    class Inner(V, metaclass=V):
        V: int = V
        def method(self): return V
        async def coroutine(self): return V
    @V
    class Decorated: pass
async def top(a=V, *b: V):
    V[V["k"]]
    return lambda q=V: V
V[V][V] = {V: V}
D = {"k": {"n": V}, **V}
D["k"]["n"], D[D["k"]], D[(lambda: D["k"])()], [D["k"] for V in D]
e: D["k"] = D["k"]
del D["k"]
""",
]


def collecting_members(root):
    for member in root.walk():
        if not isinstance(member, (FunctionMember, LambdaMember, ClassMember)):
            yield member


@pytest.mark.parametrize("source", CORPUS)
def test_uses_are_those_the_collectors_record(source):
    visitors = pytest.importorskip("tamberlox.fast.ast_tools.visitors")
    if not hasattr(visitors, "SubscriptDependencyCollector"):
        pytest.skip("the dependency collectors are not built yet")
    root = build_tree(source)
    checked = 0
    for member in collecting_members(root):
        if isinstance(member, DictionaryItemMember):
            collector = visitors.SubscriptDependencyCollector(member)
            collector.visit(root.block.node)
        else:
            collector = visitors.DependencyCollector(member)
            collector.visit(member.parent.block.node)
        assert member.dependencies == collector.dependencies, member.relative_name
        checked += 1
    assert checked > 0


def test_every_kind_compares_like_a_member():
    a = member_at(build_tree("d = {'a': 1}\n"), "d")
    b = member_at(build_tree("\n\nd = {'a': 1}\n"), "d")
    assert a == b and hash(a) == hash(b)
    assert Member.__eq__(a, b) and DictionaryMember.__eq__(a, b)
