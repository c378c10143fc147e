"""The native types as the interpreter sees them: module names, refusal of interpreted
subclasses, pickled state and pickles that cross processes."""

import ast
import base64
import importlib
import pickle
import sys

import pytest

from tamberlox.fast.ast_tools.visitors import FastNodeVisitor
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox_fast_native._compiled_types import adopt
from support.child import run_python

NATIVE_TYPES = [FastNodeVisitor, MemberKey, MemberTrace]


@pytest.mark.parametrize(
    "public, native, names",
    [
        ("tamberlox.fast.modules.member_keys", "tamberlox_fast_native.modules.member_keys", ["MemberKey", "MemberTrace"]),
        (
            "tamberlox.fast.ast_tools.visitors",
            "tamberlox_fast_native.ast_tools.visitors",
            [
                "FastNodeVisitor",
                "FastNodeTransformer",
                "NodeLineSetter",
                "SubscriptDependencyCollector",
                "DependencyCollector",
                "DependencyCollectorBase",
                "move_to_line",
            ],
        ),
    ],
)
def test_each_loader_is_the_native_module(public, native, names):
    module = importlib.import_module(public)
    assert module is importlib.import_module(native)
    assert sys.modules[public] is module
    assert list(module.__all__) == names
    for name in names:
        assert getattr(module, name).__module__ == public


def test_the_visitors_module_reaches_the_member_keys():
    from tamberlox.fast.ast_tools import visitors

    assert visitors.MemberKey is MemberKey
    assert visitors.MemberTrace is MemberTrace
    assert "iter_fields" not in visitors.__all__


@pytest.mark.parametrize(
    "package, submodules",
    [
        ("tamberlox.fast.modules", {"member_keys", "source_processor"}),
        ("tamberlox.fast.frames", {"injector"}),
        ("tamberlox.fast.ast_tools", {"visitors"}),
    ],
)
def test_packages_have_no_content_but_their_submodules(package, submodules):
    module = importlib.import_module(package)
    assert {name for name in vars(module) if not name.startswith("__")} <= submodules


@pytest.mark.parametrize("base", NATIVE_TYPES)
def test_interpreted_subclasses_can_be_declared_but_not_created(base):
    class Derived(base):
        pass

    with pytest.raises(TypeError, match="^interpreted classes cannot inherit from compiled$"):
        Derived("a") if base is MemberKey else Derived([]) if base is MemberTrace else Derived()
    with pytest.raises(TypeError, match="interpreted classes cannot inherit from compiled"):
        Derived.__new__(Derived)


def test_a_class_the_library_adopts_can_be_created():
    @adopt
    class Counter(FastNodeVisitor):
        pass

    assert isinstance(Counter(), FastNodeVisitor)

    class Unrelated:
        pass

    with pytest.raises(TypeError):
        adopt(Unrelated)


def test_the_visitor_takes_no_arguments_and_has_no_attributes():
    with pytest.raises(TypeError, match="takes no arguments"):
        FastNodeVisitor(1)
    visitor = FastNodeVisitor()
    with pytest.raises(AttributeError):
        visitor.state = 1


@pytest.mark.parametrize(
    "make, state",
    [
        (lambda: MemberKey("a"), {"value": "a", "name": "a"}),
        (lambda: MemberTrace(["x"]), {"keys": ["x"], "path": ("x",)}),
        (lambda: MemberKey.__new__(MemberKey), {}),
    ],
)
def test_pickled_state_is_the_mapping_of_set_fields(make, state):
    assert make().__reduce_ex__(pickle.HIGHEST_PROTOCOL)[2] == state


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(protocol):
    node = ast.parse("d['k']").body[0].value.slice
    trace = MemberTrace([MemberKey("a"), MemberKey(node)])
    restored = pickle.loads(pickle.dumps(trace, protocol))
    assert restored == trace
    assert hash(restored) == hash(trace)
    assert [type(key) for key in restored] == [MemberKey, MemberKey]


def test_unpickling_sets_fields_without_the_post_construction_step():
    key = MemberKey("a")
    key.name = "restored"
    assert pickle.loads(pickle.dumps(key)).name == "restored"


def test_pickles_name_the_public_module():
    assert b"tamberlox.fast.modules.member_keys" in pickle.dumps(MemberKey("a"))
    assert b"tamberlox_fast_native" not in pickle.dumps(MemberTrace.from_dotted("a.b"))


def test_pickles_cross_processes(home):
    trace = MemberTrace.from_dotted("pkg.mod.Class") + MemberKey(ast.parse("x['k']").body[0].value.slice)
    sent = base64.b64encode(pickle.dumps(trace)).decode()
    child = run_python(
        f"""
        import base64, pickle, sys
        trace = pickle.loads(base64.b64decode({sent!r}))
        assert "tamberlox.fast.modules.member_keys" in sys.modules
        from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
        assert trace[:3] == MemberTrace.from_dotted("pkg.mod.Class"), trace
        reply = trace + MemberKey("method")
        print(base64.b64encode(pickle.dumps(reply)).decode())
        """
    )
    reply = pickle.loads(base64.b64decode(child.stdout.strip()))
    assert reply == trace + MemberKey("method")
    assert repr(reply) == "'pkg'.'mod'.'Class'.'k'.'method'"


def test_the_library_imports_nothing_of_the_core_until_a_module_needs_it(home):
    child = run_python(
        """
        import sys, tamberlox_fast_native
        assert "tamberlox.keldro" not in sys.modules
        import tamberlox.fast.modules.member_keys
        assert "tamberlox.keldro.utils" in sys.modules
        """
    )
    assert child.returncode == 0
