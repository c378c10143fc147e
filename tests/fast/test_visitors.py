"""The fast syntax-tree visitor: the same walk as ast.NodeVisitor, dispatch by class name,
generic_visit semantics and iter_fields."""

import ast
import dataclasses
import importlib.util
import warnings

import pytest

from tamberlox.fast.ast_tools.visitors import FastNodeTransformer, FastNodeVisitor, iter_fields
from tamberlox_fast_native._compiled_types import adopt

REAL_FILES = ["typing", "ast", "dataclasses", "asyncio.base_events", "json.decoder"]

PY310_SOURCE = """
def f(data, *args, key=None, **kw):
    match data:
        case {"k": [1, *rest]} if (n := len(rest)) > 1:
            return {**kw, "n": n}
        case Point(x=0) | None:
            pass
    global g
    async def inner():
        async with a as (b, c):
            await b
        yield from c
    return lambda: [x async for x in y if x] and f"{key!r:>{width}}"
"""


def recorders(base):
    """A visitor that records each node its generic_visit sees, and one that also records in a
    few handlers of its own, both on `base`."""

    class Recorder(base):
        def __init__(self):
            self.seen = []

        def generic_visit(self, node):
            self.seen.append(type(node).__name__)
            base.generic_visit(self, node)

    class HandlerRecorder(Recorder):
        def visit_Name(self, node):
            self.seen.append("name:" + node.id)

        def visit_Call(self, node):
            self.seen.append("call")
            self.generic_visit(node)

        def visit_Constant(self, node):
            self.seen.append("constant")

        def visit_NamedExpr(self, node):
            self.seen.append("walrus")
            self.generic_visit(node)

    return Recorder, HandlerRecorder


NATIVE_RECORDERS = [adopt(cls) for cls in recorders(FastNodeVisitor)]
PYTHON_RECORDERS = recorders(ast.NodeVisitor)


def source_of(module_name):
    with open(importlib.util.find_spec(module_name).origin, encoding="utf-8") as file:
        return file.read()


@pytest.mark.parametrize("which", [0, 1], ids=["generic_visit only", "with handlers"])
@pytest.mark.parametrize("source", [*REAL_FILES, "py310"])
def test_same_walk_as_the_standard_visitor(source, which):
    tree = ast.parse(PY310_SOURCE if source == "py310" else source_of(source))
    native, python = NATIVE_RECORDERS[which](), PYTHON_RECORDERS[which]()
    native.visit(tree)
    python.visit(tree)
    assert native.seen == python.seen
    assert len(native.seen) > 20


def test_nodes_without_a_handler_reach_generic_visit():
    recorder = NATIVE_RECORDERS[0]()
    recorder.visit(ast.parse(PY310_SOURCE))
    for kind in ["Match", "match_case", "MatchMapping", "MatchOr", "MatchClass", "NamedExpr"]:
        assert kind in recorder.seen


def test_dispatch_follows_the_exact_class_of_the_node():
    class MyName(ast.Name):
        pass

    recorder = NATIVE_RECORDERS[1]()
    recorder.visit(ast.Expr(value=MyName(id="x", ctx=ast.Load())))
    assert recorder.seen == ["Expr", "MyName", "Load"]


def test_a_renamed_node_class_gets_the_handler_of_its_new_name():
    class Custom(ast.AST):
        _fields = ()

    @adopt
    class Visitor(FastNodeVisitor):
        def visit_Custom(self, node):
            return "custom"

        def visit_Renamed(self, node):
            return "renamed"

    visitor = Visitor()
    assert [visitor.visit(Custom()) for _ in range(3)] == ["custom"] * 3
    Custom.__name__ = "Renamed"
    assert visitor.visit(Custom()) == "renamed"


def test_the_base_handlers_walk_through_the_receivers_generic_visit():
    recorder = NATIVE_RECORDERS[0]()
    tree = ast.parse("x = 1")
    FastNodeVisitor.visit_Module(recorder, tree)
    assert recorder.seen == ["Module", "Assign", "Name", "Store", "Constant"]
    assert FastNodeVisitor.visit_Assign(recorder, node=tree.body[0]) is None


def test_the_base_generic_visit_called_explicitly_walks_the_children():
    recorder = NATIVE_RECORDERS[0]()
    FastNodeVisitor.generic_visit(recorder, ast.parse("x").body[0])
    assert recorder.seen == ["Name", "Load"]


def test_the_plain_visitor_walks_without_error_and_returns_none():
    visitor = FastNodeVisitor()
    assert visitor.visit(ast.parse(source_of("typing"))) is None
    assert visitor.generic_visit(node=ast.parse("x")) is None


@pytest.mark.parametrize("name", ["visit_Module", "visit_Constant", "visit_Load", "visit_withitem", "visit_Ellipsis"])
def test_handlers_exist_for_the_node_classes(name):
    assert callable(getattr(FastNodeVisitor, name))


@pytest.mark.parametrize("name", ["visit_Match", "visit_NamedExpr", "visit_match_case", "visit_TypeIgnore"])
def test_no_handler_for_the_newer_node_classes(name):
    assert not hasattr(FastNodeVisitor, name)


def test_a_handler_that_does_not_walk_cuts_the_subtree():
    @adopt
    class Visitor(NATIVE_RECORDERS[0]):
        def visit_FunctionDef(self, node):
            self.seen.append("def " + node.name)

    visitor = Visitor()
    visitor.visit(ast.parse("def f(a):\n    b\nc"))
    assert visitor.seen == ["Module", "def f", "Expr", "Name", "Load"]


def test_visit_returns_what_the_handler_returns():
    @adopt
    class Visitor(FastNodeVisitor):
        def visit_Name(self, node):
            return node.id

    assert Visitor().visit(ast.Name(id="x")) == "x"
    assert Visitor().visit(ast.Pass()) is None


def test_constants_never_reach_the_old_constant_handlers():
    @adopt
    class Visitor(NATIVE_RECORDERS[0]):
        def visit_Num(self, node):
            self.seen.append("num")

        def visit_Str(self, node):
            self.seen.append("str")

    visitor = Visitor()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        visitor.visit(ast.parse("1 + 's'").body[0].value)
    assert visitor.seen == ["BinOp", "Constant", "Add", "Constant"]


@pytest.mark.parametrize(
    "source, seen",
    [
        ("{**a, 'k': v}", ["Dict", "Constant", "Name", "Load", "Name", "Load"]),
        ("global a, b", ["Global"]),
        ("a[b].c", ["Attribute", "Subscript", "Name", "Load", "Name", "Load", "Load", "Load"]),
        ("(*a,) = b", ["Assign", "Tuple", "Starred", "Name", "Store", "Store", "Store", "Name", "Load"]),
    ],
)
def test_children_in_field_order(source, seen):
    recorder = NATIVE_RECORDERS[0]()
    recorder.visit(ast.parse(source).body[0])
    assert recorder.seen[-len(seen):] == seen


def test_tuples_and_other_values_are_not_walked_and_missing_fields_skipped():
    recorder = NATIVE_RECORDERS[0]()
    node = ast.Assign(targets=(ast.Name(id="a"),))  # no value, no type_comment
    recorder.visit(node)
    assert recorder.seen == ["Assign"]


def test_items_appended_during_the_walk_are_visited():
    @adopt
    class Appender(NATIVE_RECORDERS[0]):
        def visit_Pass(self, node):
            self.seen.append("pass")
            if len(self.body) < 3:
                self.body.append(ast.Pass())

    visitor = Appender()
    module = ast.parse("pass")
    visitor.body = module.body
    visitor.visit(module)
    assert visitor.seen == ["Module", "pass", "pass", "pass"]


def test_errors_propagate_and_stop_the_walk():
    @adopt
    class Failing(NATIVE_RECORDERS[0]):
        def visit_Name(self, node):
            raise LookupError(node.id)

    visitor = Failing()
    with pytest.raises(LookupError, match="a"):
        visitor.visit(ast.parse("a; b"))
    assert visitor.seen == ["Module", "Expr"]


@pytest.mark.parametrize(
    "node, error, message",
    [
        (5, AttributeError, "_fields"),
        (type("Odd", (), {"_fields": ["a"]})(), TypeError, "_fields must be a tuple, not list"),
        (type("Odd", (), {"_fields": (1,)})(), TypeError, "must be a str, not int"),
    ],
)
def test_nodes_that_cannot_be_walked(node, error, message):
    with pytest.raises(error, match=message):
        FastNodeVisitor().visit(node)


def test_a_handler_name_that_is_not_callable_fails_on_the_call():
    @adopt
    class Visitor(FastNodeVisitor):
        visit_Name = 3

    with pytest.raises(TypeError, match="not callable"):
        Visitor().visit(ast.Name(id="x"))


def test_methods_refuse_other_receivers_and_wrong_arguments():
    with pytest.raises(TypeError):
        FastNodeVisitor.visit(object(), ast.Pass())
    with pytest.raises(TypeError):
        FastNodeVisitor().visit()
    with pytest.raises(TypeError):
        FastNodeVisitor().visit(ast.Pass(), ast.Pass())
    with pytest.raises(TypeError):
        FastNodeVisitor().visit(tree=ast.Pass())


def test_lookups_are_ordinary_attribute_lookups():
    @adopt
    class Visitor(FastNodeVisitor):
        def __init__(self):
            self.seen = []

        @property
        def visit_Pass(self):
            raise AttributeError("hidden")

        def generic_visit(self, node):
            self.seen.append(type(node).__name__)

    visitor = Visitor()
    visitor.visit_Name = lambda node: visitor.seen.append("instance")
    visitor.visit(ast.Name(id="x"))
    visitor.visit(ast.Pass())
    assert visitor.seen == ["instance", "Pass"]


@pytest.mark.parametrize("walker", [FastNodeVisitor, FastNodeTransformer])
@pytest.mark.parametrize("where", ["class", "base", "instance"])
def test_handlers_added_and_removed_between_walks_are_followed(where, walker):
    @adopt
    class Base(walker):
        pass

    @adopt
    class Visitor(Base):
        def __init__(self):
            self.seen = []

        def generic_visit(self, node):
            self.seen.append(type(node).__name__)

    visitor = Visitor()
    target = {"class": Visitor, "base": Base, "instance": visitor}[where]
    handler = lambda *args: visitor.seen.append("handler")  # noqa: E731
    for _ in range(3):
        visitor.visit(ast.Pass())
    setattr(target, "visit_Pass", handler)
    visitor.visit(ast.Pass())
    delattr(target, "visit_Pass")
    visitor.visit(ast.Pass())
    assert visitor.seen == ["Pass"] * 3 + ["handler", "Pass"]


def generic_visit_on_the_instance(visitor, seen):
    visitor.generic_visit = lambda node: seen.append(type(node).__name__)


def handler_set_on_the_instance_during_the_walk(visitor, seen):
    def install(node):
        visitor.visit_Name = lambda name: seen.append(name.id)
        type(visitor).generic_visit(visitor, node)

    visitor.visit_Expr = install


class LookalikeKey(str):
    """A key that the dict compares with "visit_Name" on every lookup of that name, and says so."""

    def __new__(cls, text, seen):
        key = super().__new__(cls, text)
        key.seen = seen
        return key

    def __hash__(self):
        return hash("visit_Name")

    def __eq__(self, other):
        self.seen.append("compared")
        return False


def handler_behind_a_key_of_the_same_hash(visitor, seen):
    visitor.__dict__[LookalikeKey("not a name", seen)] = "not a handler"
    visitor.visit_Name = lambda node: seen.append(node.id)


@pytest.mark.parametrize(
    "change, expected",
    [
        (generic_visit_on_the_instance, ["Module"]),
        (handler_set_on_the_instance_during_the_walk, ["a", "b", "c"]),
        (handler_behind_a_key_of_the_same_hash, ["a", "b", "c"]),
    ],
)
def test_the_visitors_own_attributes_are_looked_up_on_every_visit(change, expected):
    @adopt
    class Visitor(FastNodeVisitor):
        pass

    seen = {}
    for name, visitor in [("native", Visitor()), ("ast", ast.NodeVisitor())]:
        for _ in range(3):
            visitor.visit(ast.parse("a; b\nc"))
        seen[name] = []
        change(visitor, seen[name])
        visitor.visit(ast.parse("a; b\nc"))
    # Which other names' lookups also meet the look-alike key depends on the string hash seed;
    # the native walk must meet it exactly where ast.NodeVisitor does.
    assert seen["native"] == seen["ast"]
    assert [step for step in seen["native"] if step != "compared"] == expected
    if change is handler_behind_a_key_of_the_same_hash:
        assert seen["native"].count("compared") >= 3  # one per lookup of visit_Name


def test_a_handler_patched_on_the_class_is_called(monkeypatch):
    @adopt
    class Visitor(FastNodeVisitor):
        pass

    names = []
    visitor = Visitor()
    visitor.visit(ast.parse("a"))
    monkeypatch.setattr(FastNodeVisitor, "visit_Name", lambda self, node: names.append(node.id))
    visitor.visit(ast.parse("a + b"))
    FastNodeVisitor().visit(ast.parse("c"))
    monkeypatch.undo()
    visitor.visit(ast.parse("d"))
    assert names == ["a", "b", "c"]


def test_a_data_class_visitor_keeps_its_fields():
    @adopt
    @dataclasses.dataclass
    class Collector(FastNodeVisitor):
        names: list = dataclasses.field(default_factory=list)

        def visit_Name(self, node):
            self.names.append(node.id)

    collector = Collector()
    collector.visit(ast.parse("a + b(c)"))
    assert collector.names == ["a", "b", "c"]


def test_a_very_deep_tree_raises_recursion_error():
    tree = ast.Name(id="x")
    for _ in range(100_000):
        tree = ast.UnaryOp(op=ast.Not(), operand=tree)
    with pytest.raises(RecursionError):
        FastNodeVisitor().visit(tree)


class Flaky:
    """A node whose fields raise on reading: missing, missing (derived error), and broken."""

    _fields = ("a", "missing", "derived", "b", "broken", "c")
    a = 1
    b = 2

    @property
    def derived(self):
        raise type("Derived", (AttributeError,), {})("derived")

    @property
    def broken(self):
        raise KeyError("broken")


def test_iter_fields_yields_present_fields_in_order():
    node = ast.parse("f(x)").body[0].value
    assert list(iter_fields(node)) == [("func", node.func), ("args", node.args), ("keywords", [])]
    assert list(iter_fields(node)) == list(ast.iter_fields(node))


def test_iter_fields_skips_attribute_errors_and_stops_at_others():
    fields = iter_fields(Flaky())
    assert next(fields) == ("a", 1)
    assert next(fields) == ("b", 2)
    with pytest.raises(KeyError):
        next(fields)
    assert list(fields) == []


def test_iter_fields_reads_fields_lazily_and_once():
    reads = []

    class Node:
        @property
        def _fields(self):
            reads.append(1)
            return ("x",)

        x = 7

    fields = iter_fields(Node())
    assert reads == []
    assert list(fields) == [("x", 7)]
    assert reads == [1]
    with pytest.raises(TypeError, match="tuple"):
        next(iter_fields(type("Odd", (), {"_fields": "x"})()))


# --- fields read as getattr reads them, whatever the node's class and dict --------------------


STORE = ast.Store()
FALLBACK_KEYWORDS = [ast.keyword(arg="k", value=ast.Name(id="fallback", ctx=ast.Load()))]
COMPUTED = ast.Name(id="computed", ctx=ast.Load())


class PropertyName(ast.Name):
    """A developer's node class whose `ctx` field is a property."""

    @property
    def ctx(self):
        return STORE


class FallbackCall(ast.Call):
    """A developer's node class whose `keywords` field only __getattr__ supplies."""

    def __getattr__(self, name):
        if name == "keywords":
            return FALLBACK_KEYWORDS
        raise AttributeError(name)


class ComputedAttribute(ast.Attribute):
    """A developer's node class that answers every read of `value` itself."""

    def __getattribute__(self, name):
        if name == "value":
            return COMPUTED
        return super().__getattribute__(name)


# Each tree, and what the recorder with handlers sees only when the subclass's field is read.
SUBCLASS_TREES = {
    "property": (lambda: ast.Expr(value=PropertyName(id="x")), "Store"),
    "__getattr__": (
        lambda: ast.Expr(value=FallbackCall(func=ast.Name(id="f", ctx=ast.Load()), args=[])),
        "name:fallback",
    ),
    "__getattribute__": (
        lambda: ast.Expr(
            value=ComputedAttribute(value=ast.Name(id="hidden", ctx=ast.Load()), attr="a", ctx=ast.Load())
        ),
        "name:computed",
    ),
}


def outcome(run):
    try:
        return run()
    except Exception as error:  # the same error from both walks is the same behaviour
        return type(error), str(error)


@pytest.mark.parametrize("which", [0, 1], ids=["generic_visit only", "with handlers"])
@pytest.mark.parametrize("make, sign", SUBCLASS_TREES.values(), ids=SUBCLASS_TREES.keys())
def test_subclass_nodes_walk_through_ordinary_lookups(make, sign, which):
    native, python = NATIVE_RECORDERS[which](), PYTHON_RECORDERS[which]()
    native.visit(make())
    python.visit(make())
    assert native.seen == python.seen
    assert sign in native.seen or which == 0 and sign.startswith("name:")
    node = make().value
    assert list(iter_fields(node)) == list(ast.iter_fields(node))


@pytest.mark.parametrize("make, sign", SUBCLASS_TREES.values(), ids=SUBCLASS_TREES.keys())
def test_subclass_nodes_transform_through_ordinary_lookups(make, sign):
    def transformed(base):
        tree = make()
        return outcome(lambda: ast.dump(base().visit(tree)))

    assert transformed(FastNodeTransformer) == transformed(ast.NodeTransformer)


def test_a_property_put_on_an_exact_node_class_is_seen_and_dropped_again(monkeypatch):
    node = ast.parse("x").body[0].value
    assert dict(iter_fields(node))["id"] == "x"
    monkeypatch.setattr(ast.Name, "id", property(lambda self: "patched"), raising=False)
    assert dict(iter_fields(node))["id"] == "patched"
    monkeypatch.undo()
    assert dict(iter_fields(node))["id"] == "x"


@pytest.mark.parametrize(
    "make, fields",
    [
        (lambda: ast.Constant(value=1), [("value", 1), ("kind", None)]),  # kind: the class's None
        (lambda: ast.arg(arg="a"), [("arg", "a"), ("annotation", None), ("type_comment", None)]),
        (lambda: ast.Name(id="x"), [("id", "x")]),
    ],
    ids=["optional field", "two optional fields", "missing field"],
)
def test_fields_missing_from_the_instance_are_read_from_the_class(make, fields):
    assert list(iter_fields(make())) == list(ast.iter_fields(make())) == fields


def test_an_instance_fields_tuple_of_its_own_is_followed():
    node = ast.parse("x").body[0].value
    node._fields = ("id",)
    recorder = NATIVE_RECORDERS[0]()
    recorder.visit(node)
    assert recorder.seen == ["Name"]
    assert list(iter_fields(node)) == [("id", "x")]


def patch_class(monkeypatch, parent):
    monkeypatch.setattr(
        ast.BinOp, "right", property(lambda self: ast.Name(id="from_class")), raising=False
    )


def swap_dict(monkeypatch, parent):
    parent.__dict__ = {"left": parent.left, "op": parent.op, "right": ast.Name(id="swapped")}


def drop_field(monkeypatch, parent):
    del parent.right


def own_fields(monkeypatch, parent):
    parent._fields = ("left", "right")  # read once per node: the walk keeps the class's


def replace_later_field(monkeypatch, parent):
    parent.right = ast.Name(id="replaced")


def re_add_later_field(monkeypatch, parent):
    # Moves the entry to the end of the dict, after the fields not yet read.
    del parent.right
    parent.right = ast.Name(id="re_added")


def reverse_dict(monkeypatch, parent):
    entries = list(parent.__dict__.items())[::-1]
    parent.__dict__.clear()
    parent.__dict__.update(entries)
    parent.right = ast.Name(id="reversed")


def changing_recorder(base, change, monkeypatch, parent):
    """A recorder on `base` whose visit_Name makes `change` to `parent` at the name a."""

    class Recorder(base):
        def __init__(self):
            self.seen = []

        def visit_Name(self, node):
            self.seen.append(node.id)
            if node.id == "a":
                change(monkeypatch, parent)

        def generic_visit(self, node):
            self.seen.append(type(node).__name__)
            base.generic_visit(self, node)

    return adopt(Recorder) if base is FastNodeVisitor else Recorder


@pytest.mark.parametrize(
    "change",
    [
        patch_class,
        swap_dict,
        drop_field,
        own_fields,
        replace_later_field,
        re_add_later_field,
        reverse_dict,
    ],
)
def test_a_change_a_handler_makes_to_a_node_is_seen_by_its_later_fields(change, monkeypatch):
    seen = []
    for base in (ast.NodeVisitor, FastNodeVisitor):
        monkeypatch.undo()
        tree = ast.parse("a + b")
        parent = tree.body[0].value
        visitor = changing_recorder(base, change, monkeypatch, parent)()
        visitor.visit(tree)
        seen.append(visitor.seen)
    assert seen[0] == seen[1]
    assert seen[0][-1] != "b" or change is own_fields


def unchanged(monkeypatch, parent):
    pass


def test_a_node_whose_dict_is_not_in_field_order_is_walked_in_field_order():
    seen = []
    for base in (ast.NodeVisitor, FastNodeVisitor):
        node = ast.BinOp(right=ast.Name(id="r"), op=ast.Add(), left=ast.Name(id="l"))
        visitor = changing_recorder(base, unchanged, None, node)()
        visitor.visit(node)
        seen.append(visitor.seen)
    assert seen[0] == seen[1] == ["BinOp", "l", "Add", "r"]


def parsed_sum(fields):
    node = ast.parse("a + b").body[0].value
    node._fields = fields
    return node


def built_sum(fields):
    node = ast.BinOp(left=ast.Name(id="a"), op=ast.Add(), right=ast.Name(id="b"))
    node._fields = fields
    return node


def parsed_sum_after_its_twin(fields):
    # Two nodes of one class parsed together, both given fields of their own.
    twin, node = ast.parse("a + b\na + b").body
    twin.value._fields = fields
    node.value._fields = fields
    return node.value


@pytest.mark.parametrize("make", [parsed_sum, built_sum, parsed_sum_after_its_twin])
@pytest.mark.parametrize("fields", [("right",), ("right", "left"), ()])
def test_a_nodes_own_fields_set_before_the_walk_lead_it(make, fields):
    seen = []
    for base in (ast.NodeVisitor, FastNodeVisitor):
        node = make(fields)
        visitor = changing_recorder(base, unchanged, None, node)()
        visitor.visit(node)
        seen.append(visitor.seen)
    assert seen[0] == seen[1] == ["BinOp"] + [{"left": "a", "right": "b"}[f] for f in fields]
