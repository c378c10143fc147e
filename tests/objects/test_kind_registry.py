"""The kind registry: which object kinds it finds, and the order in which a container tries them.

The kinds here are small classes made per test below a stand-in root kind, which takes the
place of the object base's `ReloadableObject` for the length of a test; the package scan then
finds exactly the kinds a test puts into the object package's namespace.
"""

import abc
import collections
import dataclasses
import itertools
import types

import pytest

from tamberlox.keldro import objects
from tamberlox.keldro.objects import base
from tamberlox.keldro.objects.kind_registry import KindRegistry


class Kinds:
    """A fresh root kind, an abstract container kind and a factory of kinds below them."""

    def __init__(self):
        class Root(base.BaseObject, abc.ABC):
            rank = 0
            parents = ()

            @classmethod
            def priority(cls):
                return cls.rank

            @classmethod
            def parent_types(cls):
                return list(cls.parents)

            @classmethod
            def matches(cls, member, py_obj, container):
                return False

        class Container(Root, abc.ABC):
            pass

        self.Root = Root
        self.Container = Container

    def kind(self, name, rank=0, parents=None, bases=None, **attributes):
        """A kind class; without `parents` it answers its base's parent types."""
        bases = bases if bases is not None else (self.Root,)
        namespace = {"__module__": __name__, "rank": rank}
        if parents is not None:
            namespace["parents"] = tuple(parents)
        return type(name, bases, {**namespace, **attributes})


@pytest.fixture
def kinds(monkeypatch):
    made = Kinds()
    monkeypatch.setattr(base, "ReloadableObject", made.Root, raising=False)
    return made


@pytest.fixture
def in_package(monkeypatch):
    """Puts values into the object package's namespace, in the given order, for one test."""

    def put(*values):
        for value in values:
            monkeypatch.setattr(objects, "_test_" + value.__name__, value, raising=False)

    return put


def module_of(*values, **names):
    module = types.ModuleType("kinds_module")
    for value in values:
        setattr(module, value.__name__, value)
    for name, value in names.items():
        setattr(module, name, value)
    return module


class World:
    """Kinds shaped like the system's: modules hold classes, functions, lists and variables;
    classes hold methods and classes; enums also hold their members; any container holds
    variables."""

    def __init__(self, kinds):
        k = kinds.kind
        C = kinds.Container
        self.Module = k("ModuleKind", 0, bases=(C,))
        self.Class = k("ClassKind", 30, bases=(C,))
        self.Class.parents = (self.Class, self.Module)
        self.Enum = k("EnumKind", 40, bases=(self.Class,))
        self.Data = k("DataKind", 35, bases=(self.Class,))
        self.Function = k("FunctionKind", 10, [self.Module], bases=(C,))
        self.Method = k("MethodKind", 20, [self.Class], bases=(self.Function,))
        self.EnumAttr = k("EnumAttrKind", 60, [self.Enum])
        self.Variable = k("VariableKind", 0, [C])
        self.Iterable = k("IterableKind", 0, bases=(kinds.Root, abc.ABC))
        self.List = k("ListKind", 5, [self.Module, self.Class], bases=(self.Iterable,))

    def concrete(self):
        return [
            self.Module, self.Class, self.Enum, self.Data, self.Function, self.Method,
            self.EnumAttr, self.Variable, self.List,
        ]  # fmt: skip

    def expected_lists(self):
        in_class = [self.Enum, self.Data, self.Class, self.Method, self.List, self.Variable]
        in_module = [self.Enum, self.Data, self.Class, self.Function, self.List, self.Variable]
        return {
            self.Module: in_module,
            self.Class: list(in_class),
            self.Enum: [self.EnumAttr] + in_class,
            self.Data: list(in_class),
            self.Function: [self.Variable],
            self.Method: [self.Variable],
        }


@pytest.fixture
def world(kinds):
    return World(kinds)


def lists_of(registry):
    return {parent: list(children) for parent, children in registry.children_by_parent.items()}


def test_a_new_registry_holds_the_package_kinds_ordered_per_container(kinds, world, in_package):
    in_package(kinds.Root, kinds.Container, world.Iterable, base.ReloadAction, *world.concrete())
    registry = KindRegistry()
    assert isinstance(registry.kinds, set)
    assert registry.kinds == set(world.concrete())
    assert isinstance(registry.children_by_parent, collections.defaultdict)
    assert lists_of(registry) == world.expected_lists()


def test_the_package_scan_is_found_by_the_root_kind_of_the_module_base(kinds, in_package):
    # a class that looks like a kind but derives from another root is not one
    other_root = type("OtherRoot", (base.BaseObject,), {})
    stranger = type("Stranger", (other_root,), {"priority": classmethod(lambda cls: 1)})
    kind = kinds.kind("Kind")
    in_package(stranger, kind)
    assert KindRegistry().kinds == {kind}


def test_registry_record_shape(kinds):
    registry = KindRegistry()
    assert [f.name for f in dataclasses.fields(registry)] == ["kinds", "children_by_parent"]
    assert repr(registry).startswith("KindRegistry(kinds=")
    assert registry == KindRegistry()
    with pytest.raises(TypeError):
        KindRegistry(set())
    assert (KindRegistry.__module__, KindRegistry.__qualname__) == (
        "tamberlox.keldro.objects.kind_registry",
        "KindRegistry",
    )


def test_construction_scans_the_object_package_and_builds_through_the_registry(kinds):
    calls = []

    class Recording(KindRegistry):
        def scan_module(self, module):
            calls.append(("scan", module))
            super().scan_module(module)

        def build_order(self):
            calls.append(("build",))
            super().build_order()

    Recording()
    assert calls == [("scan", objects), ("build",)]


# ---- the scan ----

SCAN_CASES = {
    # name: (how the class is made from the root R and an abstract intermediate A, kept)
    "concrete kind": (lambda k, R, A: k("Leaf"), True),
    "root kind": (lambda k, R, A: R, False),
    "abstract intermediate": (lambda k, R, A: A, False),
    "subclass of an abstract intermediate": (lambda k, R, A: k("Leaf", bases=(A,)), True),
    "abstract again below an abstract": (lambda k, R, A: k("Mid", bases=(A, abc.ABC)), False),
    "a kind with a mixin": (lambda k, R, A: k("Mixed", bases=(R, type("Mixin", (), {}))), True),
    "abstract methods without naming ABC": (
        lambda k, R, A: k("Pending", run=abc.abstractmethod(lambda self: None)),
        True,
    ),
    "grandchild of a kind": (lambda k, R, A: k("Grand", bases=(k("Child"),)), True),
    "class of another family": (lambda k, R, A: type("Plain", (), {}), False),
    "action class": (lambda k, R, A: base.ReloadAction, False),
}


@pytest.mark.parametrize("case", list(SCAN_CASES))
def test_scan_keeps_kinds_and_skips_classes_that_name_abc_among_their_direct_bases(kinds, case):
    make, kept = SCAN_CASES[case]
    abstract = kinds.kind("Abstract", bases=(kinds.Root, abc.ABC))
    cls = make(kinds.kind, kinds.Root, abstract)
    registry = KindRegistry()
    registry.scan_module(module_of(cls))
    assert (cls in registry.kinds) is kept


@pytest.mark.parametrize(
    "value",
    [base.OBJECT_DATACLASS_OPTIONS, 3, "KindName", lambda: None, types, None],
    ids=["options", "int", "text", "function", "module", "none"],
)
def test_scan_skips_values_that_are_not_classes(kinds, value):
    registry = KindRegistry()
    registry.scan_module(module_of(value=value))
    assert registry.kinds == set()


def test_scan_adds_to_what_is_there_and_counts_a_kind_under_two_names_once(kinds):
    first, second = kinds.kind("First"), kinds.kind("Second")
    registry = KindRegistry()
    registry.scan_module(module_of(first))
    registry.scan_module(module_of(second, again=second))
    assert registry.kinds == {first, second}
    assert registry.children_by_parent == {}  # the scan orders nothing


NAMESPACE_CASES = [
    # (namespace entry of the scanned module, namespace the kind had, namespace it ends with)
    ({"namespace": "Flask"}, "", "Flask"),
    ({"namespace": "Flask"}, "Django", "Flask"),
    ({"namespace": ""}, "Django", ""),
    ({}, "Django", "Django"),
    ({}, "", ""),
]


@pytest.mark.parametrize("entry, before, after", NAMESPACE_CASES)
def test_scan_names_the_kinds_it_keeps_after_the_module_namespace(kinds, entry, before, after):
    abstract = kinds.kind("Abstract", bases=(kinds.Root, abc.ABC))
    kind = kinds.kind("App", parents=[kinds.Container], type_name="App", namespace=before)
    registry = KindRegistry()
    registry.scan_module(module_of(kind, abstract, kinds.Root, **entry))
    assert kind.namespace == after
    assert kind.integration_name == after
    assert kind.type_fullname() == (after + ".App" if after else "App")
    # classes the scan skips are not named, and the kinds' bases keep their own namespace
    assert "namespace" not in vars(abstract)
    assert kinds.Root.namespace == base.BaseObject.namespace == ""


def test_a_failure_to_name_a_kind_leaves_the_kinds_found_before_it(kinds):
    class Refusing(abc.ABCMeta):
        def __setattr__(cls, name, value):
            if name == "namespace":
                raise AttributeError("read-only namespace")
            super().__setattr__(name, value)

    before = kinds.kind("Before")
    refusing = Refusing("Refusing", (kinds.Root,), {})
    after = kinds.kind("After")
    registry = KindRegistry()
    with pytest.raises(AttributeError, match="read-only namespace"):
        registry.scan_module(module_of(before, refusing, after, namespace="Flask"))
    assert registry.kinds == {before}


# ---- the lists ----


def test_a_kind_of_no_parent_is_in_no_list(kinds, world):
    registry = KindRegistry()
    registry.add_kinds(world.concrete())
    assert world.Module in registry.kinds
    assert all(world.Module not in children for children in registry.children_by_parent.values())
    assert all(children for children in registry.children_by_parent.values())


@pytest.mark.parametrize("answer", [[], (), None, 0], ids=["list", "tuple", "none", "zero"])
def test_an_empty_answer_of_parent_types_means_never_a_child(kinds, answer):
    container = kinds.kind("Holder", bases=(kinds.Container,))
    loner = kinds.kind("Loner", parent_types=classmethod(lambda cls: answer))
    child = kinds.kind("Child", parents=[container])
    registry = KindRegistry()
    registry.add_kinds([container, loner, child])
    assert lists_of(registry) == {container: [child]}


def test_parent_types_may_be_any_iterable_of_classes(kinds):
    container = kinds.kind("Holder", bases=(kinds.Container,))
    from_tuple = kinds.kind("FromTuple", 2, parent_types=classmethod(lambda cls: (container,)))
    from_generator = kinds.kind(
        "FromGenerator", 1, parent_types=classmethod(lambda cls: (t for t in [container]))
    )
    registry = KindRegistry()
    registry.add_kinds([container, from_generator, from_tuple])
    assert lists_of(registry) == {container: [from_tuple, from_generator]}


def test_a_parent_type_covers_its_registered_subclasses_only_downwards(kinds, world):
    in_enum_only = kinds.kind("EnumOnly", 99, [world.Enum])
    in_class = kinds.kind("InClass", 98, [world.Class])
    registry = KindRegistry()
    registry.add_kinds(world.concrete() + [in_enum_only, in_class])
    lists = lists_of(registry)
    for parent in (world.Class, world.Enum, world.Data):
        assert in_class in lists[parent]
    assert in_enum_only in lists[world.Enum]
    for parent in (world.Class, world.Data, world.Module):
        assert in_enum_only not in lists[parent]


def test_lookups_take_the_exact_class_and_leave_an_empty_entry_until_the_next_rebuild(
    kinds, world
):
    registry = KindRegistry()
    registry.add_kinds(world.concrete())
    unregistered = kinds.kind("LocalClass", bases=(world.Class,))
    assert registry.children_by_parent[unregistered] == []
    assert unregistered in registry.children_by_parent
    registry.build_order()
    assert unregistered not in registry.children_by_parent
    assert lists_of(registry) == world.expected_lists()


def test_priority_is_asked_once_per_kind_and_list(kinds):
    asked = collections.Counter()

    def counted(rank):
        def priority(cls):
            asked[cls.__name__] += 1
            return rank

        return classmethod(priority)

    first = kinds.kind("First", bases=(kinds.Container,), priority=counted(1))
    second = kinds.kind("Second", bases=(kinds.Container,), priority=counted(2))
    first.parents = second.parents = (kinds.Container,)
    registry = KindRegistry()
    registry.add_kinds([first, second])
    # each kind is listed under both containers
    assert lists_of(registry) == {first: [second, first], second: [second, first]}
    assert asked == {"First": 2, "Second": 2}


# ---- kinds of equal priority ----

ORDERS = list(itertools.permutations(range(4)))[::5]


@pytest.mark.parametrize("order", ORDERS)
def test_kinds_of_equal_priority_keep_the_order_of_the_package_exports(
    kinds, in_package, order
):
    container = kinds.kind("Holder", 50, [kinds.Container], bases=(kinds.Container,))
    top = kinds.kind("Top", 9, [container])
    equal = [kinds.kind(f"Equal{i}", 5, [container]) for i in range(4)]
    bottom = kinds.kind("Bottom", 1, [container])
    in_package(bottom, *[equal[i] for i in order], container, top)
    registry = KindRegistry()
    assert registry.children_by_parent[container] == [container, top] + [
        equal[i] for i in order
    ] + [bottom]


@pytest.mark.parametrize("order", ORDERS)
def test_kinds_of_equal_priority_added_later_come_in_the_order_given(kinds, order):
    container = kinds.kind("Holder", 50, bases=(kinds.Container,))
    scanned = kinds.kind("Scanned", 5, [container])
    equal = [kinds.kind(f"Equal{i}", 5, [container]) for i in range(4)]
    registry = KindRegistry()
    registry.scan_module(module_of(container, scanned))
    registry.add_kinds([equal[i] for i in order[:2]])
    registry.add_kinds([equal[i] for i in order[2:]] + [equal[order[0]]])
    assert registry.children_by_parent[container] == [scanned] + [equal[i] for i in order]


@pytest.mark.parametrize("reverse", [False, True])
def test_kinds_put_into_the_set_directly_are_ordered_by_qualified_name(kinds, reverse):
    container = kinds.kind("Holder", 50, bases=(kinds.Container,))
    registered = kinds.kind("Zed", 5, [container])
    direct = [kinds.kind(name, 5, [container]) for name in ("Beta", "Alpha", "Gamma")]
    registry = KindRegistry()
    registry.add_kinds([container, registered])
    for kind in reversed(direct) if reverse else direct:
        registry.kinds.add(kind)
    registry.build_order()
    alpha, beta, gamma = direct[1], direct[0], direct[2]
    assert registry.children_by_parent[container] == [registered, alpha, beta, gamma]


# ---- add_kinds, rebuilds and refresh ----


def test_add_kinds_joins_the_kinds_and_rebuilds_every_list(kinds, world):
    registry = KindRegistry()
    registry.add_kinds(world.concrete())
    integration = kinds.kind("FlaskApp", 45, [world.Module], namespace="Flask", type_name="App")
    anywhere = kinds.kind("Anywhere", 1, [kinds.Container])
    registry.add_kinds([integration, anywhere])
    assert registry.kinds == set(world.concrete()) | {integration, anywhere}
    expected = world.expected_lists()
    for parent, children in expected.items():
        children.insert(len(children) - 1, anywhere)
    expected[world.Module].insert(0, integration)
    assert lists_of(registry) == expected
    # the kind keeps the namespace its integration gave it
    assert integration.namespace == "Flask"
    assert integration.type_fullname() == "Flask.App"


def test_add_kinds_neither_checks_nor_names_the_kinds(kinds, world):
    abstract = kinds.kind("Abstract", 70, [world.Module], bases=(kinds.Root, abc.ABC))
    registry = KindRegistry()
    registry.add_kinds(world.concrete())
    registry.add_kinds([abstract])
    assert abstract in registry.kinds
    assert registry.children_by_parent[world.Module][0] is abstract
    assert "namespace" not in vars(abstract)


def test_lists_handed_out_keep_their_content_after_a_rebuild(kinds, world):
    registry = KindRegistry()
    registry.add_kinds(world.concrete())
    handed_out = registry.children_by_parent[world.Module]
    before = list(handed_out)
    mapping = registry.children_by_parent
    registry.add_kinds([kinds.kind("New", 100, [world.Module])])
    assert handed_out == before
    assert registry.children_by_parent is mapping
    assert registry.children_by_parent[world.Module] is not handed_out
    assert len(registry.children_by_parent[world.Module]) == len(before) + 1


def test_adding_registered_kinds_changes_nothing_but_the_list_objects(kinds, world):
    registry = KindRegistry()
    registry.add_kinds(world.concrete())
    kinds_before, lists_before = set(registry.kinds), lists_of(registry)
    handed_out = registry.children_by_parent[world.Class]
    registry.add_kinds([world.Class, world.Variable, world.Class])
    assert registry.kinds == kinds_before
    assert lists_of(registry) == lists_before
    assert registry.children_by_parent[world.Class] is not handed_out


def test_refresh_forgets_added_kinds_and_reads_the_package_again(kinds, world, in_package):
    in_package(world.Module, world.Class)
    registry = KindRegistry()
    registry.add_kinds([world.Variable, world.Function])
    in_package(world.Enum)
    registry.refresh()
    assert registry.kinds == {world.Module, world.Class, world.Enum}
    in_class = [world.Enum, world.Class]
    assert lists_of(registry) == {
        world.Module: in_class,
        world.Class: in_class,
        world.Enum: in_class,
    }


def test_refresh_orders_equal_priorities_by_the_package_again(kinds, in_package):
    container = kinds.kind("Holder", 50, bases=(kinds.Container,))
    first, second = (kinds.kind(name, 5, [container]) for name in ("First", "Second"))
    in_package(container, second)
    registry = KindRegistry()
    registry.add_kinds([first])
    in_package(first)
    registry.refresh()
    assert registry.children_by_parent[container] == [second, first]


# ---- errors ----


def fails(exception):
    def answer(cls):
        raise exception

    return classmethod(answer)


FAULTY_KINDS = {
    "priority raises": (
        lambda k, C: k("Bad", parents=[C], priority=fails(KeyError("p"))),
        KeyError,
    ),
    "parent_types raises": (lambda k, C: k("Bad", parent_types=fails(OSError("t"))), OSError),
    "a parent type that is no class": (lambda k, C: k("Bad", parents=["Module"]), TypeError),
    "not a kind at all": (lambda k, C: object(), AttributeError),
}


@pytest.mark.parametrize("case", list(FAULTY_KINDS))
def test_a_kind_that_cannot_be_ordered_is_refused_and_leaves_the_registry_as_it_was(
    kinds, world, case
):
    make, error = FAULTY_KINDS[case]
    registry = KindRegistry()
    registry.add_kinds(world.concrete())
    lists_before = lists_of(registry)
    handed_out = registry.children_by_parent[world.Class]
    with pytest.raises(error):
        good = kinds.kind("Good", 99, [world.Module])
        registry.add_kinds([good, make(kinds.kind, kinds.Container)])
    assert registry.kinds == set(world.concrete())
    assert lists_of(registry) == lists_before
    assert registry.children_by_parent[world.Class] is handed_out
    # the integrations after it can still add their kinds
    later = kinds.kind("Later", 99, [world.Module])
    registry.add_kinds([later])
    assert registry.children_by_parent[world.Module][0] is later


def test_a_failing_rebuild_keeps_the_previous_lists(kinds, world):
    registry = KindRegistry()
    registry.add_kinds(world.concrete())
    lists_before = lists_of(registry)
    registry.kinds.add(kinds.kind("Bad", parents=[world.Module], priority=fails(ValueError("x"))))
    with pytest.raises(ValueError):
        registry.build_order()
    assert lists_of(registry) == lists_before


def test_a_package_kind_that_cannot_be_ordered_fails_the_construction(kinds, in_package):
    bad = kinds.kind("Bad", parents=[kinds.Container], priority=fails(RuntimeError("no rank")))
    holder = kinds.kind("Holder", bases=(kinds.Container,))
    in_package(holder, bad)
    with pytest.raises(RuntimeError, match="no rank"):
        KindRegistry()
