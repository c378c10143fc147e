"""Member keys and traces: equality, hashing, text, traces as paths, data-class shape, and
construction through the classes."""

import ast
import copy
import dataclasses
import textwrap

import pytest

from support.member_trees import make_root
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.fast.modules.source_processor import SymbolBuilder


def node_at(source, path):
    """The node reached from the parsed module by the attribute path `path`."""
    node = ast.parse(source)
    for step in path.split("."):
        node = node[int(step)] if step.isdigit() else getattr(node, step)
    return node


DICT_KEY = node_at("\n\nd = {'a': 1}", "body.0.value.keys.0")
SUBSCRIPT_INDEX = node_at("value = other['a']", "body.0.value.slice")
NAME_X = node_at("x", "body.0.value")
OTHER_NAME_X = node_at("\n\ny = (  x)", "body.0.value")


class FoldedName(str):
    """A name that equals any name of the same letters in either case."""

    def __eq__(self, other):
        return self.lower() == str(other).lower()

    def __hash__(self):
        return hash(self.lower())


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (MemberKey("a"), MemberKey("a"), True),
        (MemberKey("a"), MemberKey("b"), False),
        (MemberKey("a"), "a", False),
        (MemberKey(DICT_KEY), MemberKey(SUBSCRIPT_INDEX), True),
        (MemberKey(NAME_X), MemberKey(OTHER_NAME_X), True),
        (MemberKey(NAME_X), MemberKey("x"), False),
        (MemberKey(1), MemberKey(1), True),
        (MemberKey(FoldedName("A")), MemberKey("a"), True),
        (MemberKey(FoldedName("A")), MemberKey("b"), False),
        (MemberTrace([MemberKey(FoldedName("A"))]), MemberTrace.from_name("a"), True),
        (MemberTrace.from_dotted("a.b"), MemberTrace([MemberKey("a"), MemberKey("b")]), True),
        (MemberTrace.from_dotted("a.b"), MemberTrace.from_name("a.b"), False),
        (MemberTrace.from_name("a"), MemberKey("a"), False),
        (MemberTrace([]), MemberTrace(()), True),
        (MemberTrace.from_dotted("a"), ("a",), False),
    ],
)
def test_equality_and_hash(left, right, equal):
    assert (left == right) is equal
    assert (right == left) is equal
    assert (left != right) is not equal
    if equal:
        assert hash(left) == hash(right)


def test_a_key_never_defers_to_the_other_operand():
    class EqualsEverything:
        def __eq__(self, other):
            return True

    assert MemberKey("a").__eq__(EqualsEverything()) is False
    assert MemberTrace([]).__eq__(EqualsEverything()) is False


def test_keys_and_traces_have_no_ordering():
    with pytest.raises(TypeError):
        MemberKey("a") < MemberKey("b")
    with pytest.raises(TypeError):
        MemberTrace([]) < MemberTrace([])


def test_keys_serve_as_dictionary_keys_by_content():
    table = {MemberKey(DICT_KEY): "item", MemberTrace.from_dotted("a.b"): "member"}
    assert table[MemberKey(SUBSCRIPT_INDEX)] == "item"
    assert table[MemberTrace.from_name("a") + MemberKey("b")] == "member"


@pytest.mark.parametrize(
    "value, text, representation",
    [
        ("a", "a", "'a'"),
        (node_at("'a'", "body.0.value"), "a", "'a'"),
        (node_at("1", "body.0.value"), "1", "1"),
        (NAME_X, "x", "x"),
        (node_at("x[1]", "body.0.value"), "Subscript", "Subscript"),
        (5, "5", "5"),
        (("a", 1), "('a', 1)", "('a', 1)"),
    ],
)
def test_key_text(value, text, representation):
    key = MemberKey(value)
    assert str(key) == text
    assert repr(key) == representation
    assert key.text == text


def test_a_key_from_a_node_is_named_by_its_structure_key():
    from tamberlox.keldro.utils.ast_utils import structure_key

    key = MemberKey(DICT_KEY)
    assert key.value is DICT_KEY
    assert key.name == structure_key(DICT_KEY)
    assert MemberKey("a").name == "a"


def test_structure_key_is_looked_up_at_each_use(monkeypatch):
    import tamberlox.keldro.utils.ast_utils as ast_utils

    monkeypatch.setattr(ast_utils, "structure_key", lambda node: ("patched", type(node).__name__))
    assert MemberKey(NAME_X).name == ("patched", "Name")

    def failing(node):
        raise ValueError("no structure")

    monkeypatch.setattr(ast_utils, "structure_key", failing)
    with pytest.raises(ValueError, match="no structure"):
        MemberKey(NAME_X)


def test_dotted_traces_and_their_slices():
    trace = MemberTrace.from_dotted("a.b.c")
    assert len(trace) == 3
    assert str(trace) == "a.b.c"
    assert repr(trace) == "'a'.'b'.'c'"
    assert list(trace) == [MemberKey("a"), MemberKey("b"), MemberKey("c")]
    assert trace[:-1] == MemberTrace.from_dotted("a.b")
    assert trace[:1] == MemberTrace.from_name("a")
    assert trace[1:] == MemberTrace.from_dotted("b.c")
    assert trace[1:2] == MemberTrace.from_name("b")
    assert isinstance(trace[:0], MemberTrace) and not trace[:0]


@pytest.mark.parametrize(
    "dotted, parts",
    [("", [""]), ("a..b", ["a", "", "b"]), ("a.", ["a", ""]), ("abc", ["abc"])],
)
def test_from_dotted_splits_at_every_dot(dotted, parts):
    trace = MemberTrace.from_dotted(dotted)
    assert [key.value for key in trace] == parts
    assert bool(trace)


def test_from_name_keeps_the_dots_in_one_key():
    single = MemberTrace.from_name("a.b")
    assert len(single) == 1
    assert str(single) == str(MemberTrace.from_dotted("a.b"))


def test_an_empty_trace():
    trace = MemberTrace([])
    assert len(trace) == 0
    assert not trace
    assert str(trace) == ""
    assert trace.path == ()


def test_adding_keys_and_traces():
    a = MemberTrace.from_name("a")
    assert a + MemberKey("b") == MemberTrace.from_dotted("a.b")
    assert a + MemberTrace.from_name("b") == MemberTrace.from_dotted("a.b")
    assert a + MemberTrace([]) == a
    assert a == MemberTrace.from_name("a"), "addition builds a new trace"


@pytest.mark.parametrize("other", ["b", 1, None, ("b",), [MemberKey("b")]])
def test_adding_anything_else_fails(other):
    with pytest.raises(RuntimeError, match="^Can only add a key or trace$"):
        MemberTrace.from_name("a") + other


def test_a_key_on_the_left_of_a_trace_is_not_added():
    with pytest.raises(TypeError):
        MemberKey("a") + MemberTrace.from_name("b")


def test_a_trace_keeps_the_list_it_was_made_from():
    keys = [MemberKey("a")]
    trace = MemberTrace(keys)
    before = hash(trace)
    keys.append(MemberKey("b"))
    assert trace.keys is keys
    assert trace.path == (MemberKey("a"),)
    assert hash(trace) == before


def test_indexing_a_trace_by_position_fails():
    with pytest.raises(TypeError, match="list or a tuple"):
        MemberTrace.from_dotted("a.b")[0]


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: MemberTrace.from_name(1), "str"),
        (lambda: MemberTrace.from_dotted(b"a.b"), "str"),
        (lambda: MemberTrace("ab"), "a list or a tuple"),
        (lambda: MemberTrace(iter([MemberKey("a")])), "a list or a tuple"),
    ],
)
def test_arguments_of_the_wrong_type(make, expected):
    with pytest.raises(TypeError, match=expected):
        make()


def test_fields_stay_writable_with_their_types_checked():
    trace = MemberTrace.from_dotted("a.b")
    trace.path = (MemberKey("c"),)
    assert str(trace) == "c"
    with pytest.raises(TypeError, match="path must be a tuple, not list"):
        trace.path = [MemberKey("c")]
    with pytest.raises(TypeError, match="keys must be a list or a tuple, not str"):
        trace.keys = "c"
    key = MemberKey("a")
    key.name = "b"
    assert key == MemberKey("b")


def test_the_text_of_a_trace_holding_other_things_fails():
    trace = MemberTrace(["a", "b"])
    assert len(trace) == 2
    with pytest.raises(TypeError, match="MemberKey"):
        str(trace)


@pytest.mark.parametrize("cls, field", [(MemberKey, "value"), (MemberKey, "name"), (MemberTrace, "keys"), (MemberTrace, "path")])
def test_a_field_never_set_raises_attribute_error(cls, field):
    bare = cls.__new__(cls)
    with pytest.raises(AttributeError, match=field):
        getattr(bare, field)


@pytest.mark.parametrize("instance", [MemberKey("a"), MemberTrace([])])
def test_no_other_attributes_can_be_added(instance):
    assert not hasattr(instance, "__dict__")
    with pytest.raises(AttributeError):
        instance.other = 1


@pytest.mark.parametrize(
    "instance, alias, field",
    [
        (MemberKey("a"), "raw", "value"),
        (MemberKey("a"), "source", "value"),
        (MemberTrace.from_dotted("a.b"), "value", "path"),
    ],
)
def test_read_only_aliases(instance, alias, field):
    assert getattr(instance, alias) is getattr(instance, field)
    with pytest.raises(AttributeError):
        setattr(instance, alias, None)


@pytest.mark.parametrize(
    "cls, fields, argument",
    [(MemberKey, [("value", True), ("name", False)], "a"), (MemberTrace, [("keys", True), ("path", False)], [])],
)
def test_declared_as_data_classes(cls, fields, argument):
    assert dataclasses.is_dataclass(cls)
    assert [(f.name, f.init) for f in dataclasses.fields(cls)] == fields
    first = fields[0][0]
    assert cls(**{first: argument}) == cls(argument)
    assert cls.__match_args__ == (first,)
    with pytest.raises(TypeError):
        cls(argument, **{fields[1][0]: argument})
    with pytest.raises(TypeError, match=fields[1][0]):
        cls(**{fields[1][0]: argument})
    with pytest.raises(TypeError):
        cls()


def test_data_class_helpers_work_on_keys():
    key = MemberKey("a")
    assert dataclasses.asdict(key) == {"value": "a", "name": "a"}
    assert dataclasses.replace(key, value="b") == MemberKey("b")
    key.value = "c"
    key.__post_init__()
    assert key.name == "c"


def test_deep_copies_are_equal():
    trace = MemberTrace([MemberKey(DICT_KEY), MemberKey("b")])
    copied = copy.deepcopy(trace)
    assert copied == trace and copied is not trace
    assert copy.copy(MemberKey("a")) == MemberKey("a")


# --- construction: every key and trace is made by a call of its class -------------------------

MEMBERS_SOURCE = """
x = 1
class C:
    def m(self): pass
"""


class FakeRegistry:
    """Takes the place of the source registry; the visitors accept only its exact class."""


def built_members(monkeypatch, root=None):
    monkeypatch.setattr(source_processor, "SourceRegistry", FakeRegistry, raising=False)
    root = root or make_root(textwrap.dedent(MEMBERS_SOURCE))
    SymbolBuilder(root, FakeRegistry(), {}).run(root.block.node)
    return root


def member_texts(root):
    c = root.members[MemberKey("C")]
    members = [root.members[MemberKey("x")], c, c.members[MemberKey("m")]]
    return [(str(member.key), str(member.trace), str(member.relative_trace)) for member in members]


def test_the_symbol_builders_keys_and_traces_are_what_their_classes_make(monkeypatch):
    root = built_members(monkeypatch)
    method = root.members[MemberKey("C")].members[MemberKey("m")]
    assert type(method.key) is MemberKey and type(method.trace) is MemberTrace
    assert method.key == MemberKey("m") and method.key.name == "m"
    assert method.trace == MemberTrace([MemberKey(part) for part in ("pkg", "mod", "C", "m")])
    assert method.trace.keys == method.trace.path
    assert member_texts(root) == [("x", "pkg.mod.x", "x"), ("C", "pkg.mod.C", "C"),
                                  ("m", "pkg.mod.C.m", "C.m")]


@pytest.mark.parametrize("cls, made", [
    (MemberKey, ["x", "C", "m"]),
    (MemberTrace, ["pkg.mod.x", "x", "pkg.mod.C", "C", "pkg.mod.C.m", "C.m"]),
], ids=["key", "trace"])
def test_the_symbol_builder_calls_a_replaced_init(monkeypatch, cls, made):
    seen = []
    original = cls.__init__

    def recording_init(self, value):
        original(self, value)
        seen.append(str(self))

    root = make_root(textwrap.dedent(MEMBERS_SOURCE))
    monkeypatch.setattr(cls, "__init__", recording_init)
    built_members(monkeypatch, root)
    assert seen == made
    assert member_texts(root) == [("x", "pkg.mod.x", "x"), ("C", "pkg.mod.C", "C"),
                                  ("m", "pkg.mod.C.m", "C.m")]


@pytest.mark.parametrize("cls, keyword, value", [
    (MemberKey, "value", "x"),
    (MemberTrace, "keys", [MemberKey("pkg"), MemberKey("x")]),
], ids=["key", "trace"])
def test_a_call_of_the_class_runs_a_replaced_init(monkeypatch, cls, keyword, value):
    seen = []
    original = cls.__init__

    def recording_init(self, *args, **kwargs):
        original(self, *args, **kwargs)
        seen.append((args, kwargs))

    assert str(cls(value)) == str(cls(*[value])) and seen == []
    monkeypatch.setattr(cls, "__init__", recording_init)
    made = [cls(value), cls(*[value]), cls(**{keyword: value})]
    assert [str(item) for item in made] == [str(made[0])] * 3
    assert seen == [((value,), {}), ((value,), {}), ((), {keyword: value})]


def test_a_replaced_post_init_derives_the_name_and_the_path(monkeypatch):
    monkeypatch.setattr(MemberKey, "__post_init__", lambda self: setattr(self, "name", "any"))
    monkeypatch.setattr(MemberTrace, "__post_init__", lambda self: setattr(self, "path", ()))
    assert MemberKey("a") == MemberKey("b") and MemberKey("a").name == "any"
    assert len(MemberTrace([MemberKey("a")])) == 0
    assert len(MemberTrace.from_dotted("a.b")) == 0


@pytest.mark.parametrize("make", [
    lambda: MemberTrace.from_dotted("a.b"),
    lambda: MemberTrace.from_name("a"),
    lambda: MemberTrace.from_dotted("a") + MemberKey("b"),
    lambda: MemberTrace.from_dotted("a") + MemberTrace.from_dotted("b"),
    lambda: MemberTrace.from_dotted("a.b")[:1],
], ids=["from_dotted", "from_name", "plus key", "plus trace", "slice"])
def test_operations_that_make_a_trace_call_its_class(monkeypatch, make):
    made = []
    original = MemberTrace.__init__

    def recording_init(self, keys):
        original(self, keys)
        made.append(str(self))

    expected = str(make())
    monkeypatch.setattr(MemberTrace, "__init__", recording_init)
    assert str(make()) == expected
    assert made[-1] == expected
