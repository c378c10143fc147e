"""Change descriptions name members by `full_name` and pass it through the sanitizer's
`full_name`, both read as they are: whatever replaces one of them (a subclass, a patch, an
instance attribute, an attribute hook, sanitizing off) is what the description shows."""

import sys

import pytest

from support.child import run_python
from support.module_models import model_of
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.keldro.foundation import dev_options
from tamberlox.keldro.source_analysis import module_model
from tamberlox.keldro.source_analysis.module_diff import Change, ModuleDiff, UpdateChange
from tamberlox.keldro.telemetry.sanitizer import Sanitizer, sanitizer

SOURCE = """
class C:
    def m(self):
        return 1
x = 1
"""


def member_at(model, dotted):
    return model.find(MemberTrace([MemberKey(part) for part in dotted.split(".")]))


def reclassed(member, **attributes):
    """Moves `member` to a subclass of its class that declares `attributes`."""
    member.__class__ = type("Replaced" + type(member).__name__, (type(member),), attributes)
    return member.__class__


class Shout(str):
    """A text whose addition from the left shouts."""

    def __radd__(self, other):
        return Shout((other + str(self)).upper())


def full_name_on_a_subclass(model):
    reclassed(member_at(model, "x"), full_name=property(lambda self: "custom.x"))
    return "x", "custom.x"


def name_on_a_subclass(model):
    reclassed(member_at(model, "x"), name=property(lambda self: "renamed"))
    return "x", "pkg.mod.renamed"


def name_on_a_subclass_of_an_ancestor(model):
    reclassed(member_at(model, "C"), name=property(lambda self: "K"))
    return "C.m", "pkg.mod.K.m"


def name_on_a_subclass_of_the_model(model):
    reclassed(model, name=property(lambda self: "root"))
    return "C.m", "root.C.m"


def name_that_adds_its_own_way(model):
    reclassed(member_at(model, "C.m"), name=property(lambda self: Shout("m")))
    return "C.m", "PKG.MOD.C.M"


def name_through_an_attribute_hook(model):
    def hooked(self, name):
        return "hooked" if name == "name" else object.__getattribute__(self, name)

    reclassed(member_at(model, "x"), __getattribute__=hooked)
    return "x", "pkg.mod.hooked"


def key_that_is_text(model):
    member_at(model, "x").key = "plain"
    return "x", "pkg.mod.plain"


def parent_replaced_by_a_stand_in(model):
    class StandIn:
        name = "stand"
        parent = None

    member_at(model, "C.m").parent = StandIn()
    return "C.m", "stand.m"


def patched(cls, name, value):
    def patch(model, monkeypatch):
        monkeypatch.setattr(getattr(module_model, cls), name, value)

    return patch


REPLACEMENTS = {
    "method": (None, "C.m", "pkg.mod.C.m"),
    "variable": (None, "x", "pkg.mod.x"),
    "class": (None, "C", "pkg.mod.C"),
    "patched Member.full_name": (
        patched("Member", "full_name", property(lambda self: "patched")), "x", "patched"),
    "patched Member.name": (patched("Member", "name", property(lambda self: "n")), "x",
                            "pkg.mod.n"),
    "patched FunctionMember.name": (
        patched("FunctionMember", "name", property(lambda self: "f")), "C.m", "pkg.mod.C.f"),
    "patched ModuleModel.name": (
        patched("ModuleModel", "name", property(lambda self: "top")), "C.m", "top.C.m"),
}

CHANGED_MEMBERS = [
    full_name_on_a_subclass,
    name_on_a_subclass,
    name_on_a_subclass_of_an_ancestor,
    name_on_a_subclass_of_the_model,
    name_that_adds_its_own_way,
    name_through_an_attribute_hook,
    key_that_is_text,
    parent_replaced_by_a_stand_in,
]


def check_text(member, expected):
    assert member.full_name == expected
    assert Change.member_text(member) == expected
    assert Change.member_text(member, sanitize=True) == sanitizer.full_name(expected)
    node = member.block.node
    # Joined with `+`, as the description joins them: a text subclass may add its own way.
    assert UpdateChange(old=member, new=member, node=node).describe() == (
        "Update " + member.full_name + ": " + Change.node_text(node))


@pytest.mark.parametrize("patch, dotted, expected", REPLACEMENTS.values(), ids=REPLACEMENTS)
def test_names_of_the_model_and_of_patched_classes(tmp_path, monkeypatch, patch, dotted, expected):
    model = model_of(tmp_path, SOURCE)
    member = member_at(model, dotted)
    if patch is not None:
        patch(model, monkeypatch)
    check_text(member, expected)


@pytest.mark.parametrize("change", CHANGED_MEMBERS, ids=lambda change: change.__name__)
def test_names_of_replaced_members(tmp_path, change):
    model = model_of(tmp_path, SOURCE)
    dotted, expected = change(model)
    check_text(member_at(model, dotted), expected)


class Recorder:
    def __init__(self):
        self.messages = []

    def info(self, msg, data=None, **_):
        self.messages.append((msg, data))

    debug = info


def test_differ_records_name_a_replaced_member(tmp_path):
    old = model_of(tmp_path / "old", "x = 1\n")
    new = model_of(tmp_path / "new", "x = 2\n")
    renamed = reclassed(member_at(old, "x"), name=property(lambda self: "renamed"))
    member_at(new, "x").__class__ = renamed
    differ = ModuleDiff(old=old, new=new)
    differ.logger = Recorder()
    differ.collect_all()
    described = {"Assign[1]": "Update " + sanitizer.full_name("pkg.mod.renamed") + ": Assign[1]"}
    assert [data for msg, data in differ.logger.messages if "changes" in msg][1:] == [
        described, described]


# --- the sanitizer ---


@pytest.fixture
def x_member(tmp_path):
    return member_at(model_of(tmp_path, SOURCE), "x")


@pytest.fixture
def not_sanitizing(monkeypatch):
    options = dev_options.DevOptions(sanitize=False)
    monkeypatch.setattr(dev_options, "get_dev_options", lambda: options)


def test_a_sanitized_name_is_the_sanitizers_full_name(x_member):
    text = Change.member_text(x_member, sanitize=True)
    assert text != "pkg.mod.x"
    assert text == sanitizer.full_name("pkg.mod.x")
    assert text.count(".") == 2


def test_sanitizing_off_gives_the_name(x_member, not_sanitizing):
    assert Change.member_text(x_member, sanitize=True) == "pkg.mod.x"


def test_a_failing_sanitizer_gives_its_placeholder(x_member, monkeypatch):
    monkeypatch.setattr(sanitizer, "pseudonyms", [])
    expected = ".".join([Sanitizer.fail_text] * 3)
    assert sanitizer.full_name("pkg.mod.x") == expected
    assert Change.member_text(x_member, sanitize=True) == expected


class Subsanitizer(Sanitizer):
    def full_name(self, full_name):
        return "sub:" + full_name


class PlainSubsanitizer(Sanitizer):
    pass


SANITIZER_REPLACEMENTS = {
    "patched class method": (Sanitizer, "full_name", lambda self, full_name: "cls:" + full_name,
                             "cls:pkg.mod.x"),
    # Set in the instance dictionary, which is emptied again afterwards.
    "instance attribute": (sanitizer.__dict__, "full_name", lambda full_name: "own:" + full_name,
                           "own:pkg.mod.x"),
    "subclass with its own method": (sanitizer, "__class__", Subsanitizer, "sub:pkg.mod.x"),
}


@pytest.mark.parametrize("target, name, value, expected", SANITIZER_REPLACEMENTS.values(),
                         ids=SANITIZER_REPLACEMENTS)
def test_a_replaced_sanitizer_method_is_called(x_member, monkeypatch, target, name, value,
                                               expected):
    if isinstance(target, dict):
        monkeypatch.setitem(target, name, value)
    else:
        monkeypatch.setattr(target, name, value)
    assert Change.member_text(x_member, sanitize=True) == expected
    assert Change.member_text(x_member) == "pkg.mod.x"


def test_a_subclass_without_a_method_of_its_own_sanitizes_alike(x_member, monkeypatch):
    expected = Change.member_text(x_member, sanitize=True)
    monkeypatch.setattr(sanitizer, "__class__", PlainSubsanitizer)
    assert Change.member_text(x_member, sanitize=True) == expected


def test_an_option_changed_during_a_dotted_name_is_seen_by_the_next_name(x_member, monkeypatch):
    """Whether to sanitize is asked once per name: a stored pseudonym that switches the option
    off while it decides its own truth leaves the rest of that name sanitised, and the next name
    plain."""

    class Flipping(str):
        def __bool__(self):
            options = dev_options.DevOptions(sanitize=False)
            monkeypatch.setattr(dev_options, "get_dev_options", lambda: options)
            return True

    monkeypatch.setitem(sanitizer.pseudonyms, "pkg", Flipping("alias"))
    first = Change.member_text(x_member, sanitize=True)
    assert first.startswith("alias.") and "mod" not in first.split(".")
    assert Change.member_text(x_member, sanitize=True) == "pkg.mod.x"


class Untestable:
    """A stored pseudonym whose truth cannot be told."""

    def __bool__(self):
        raise ValueError("no truth")


class RebindingKey(str):
    """A table key whose comparison puts another table in the sanitizer's place."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        replacement = self.replacement
        if replacement is not None:
            self.replacement = None
            self.monkeypatch.setattr(sanitizer, "pseudonyms", replacement)
        return str.__eq__(self, other)


def untestable_pseudonym(monkeypatch):
    monkeypatch.setattr(sanitizer, "pseudonyms", {"pkg": "P", "mod": Untestable(), "x": "X"})
    return "P." + Sanitizer.fail_text + ".X"


def table_rebound_during_a_look_up(monkeypatch):
    key = RebindingKey("mod")
    key.monkeypatch = monkeypatch
    key.replacement = {"x": "fresh"}
    monkeypatch.setattr(sanitizer, "pseudonyms", {"pkg": "P", key: "M", "x": "stale"})
    return "P.M.fresh"


STORED_TABLES = [untestable_pseudonym, table_rebound_during_a_look_up]

SANITIZING_PATHS = {
    "the method": lambda member: sanitizer.full_name(member.full_name),
    "the description": lambda member: Change.member_text(member, sanitize=True),
}


@pytest.mark.parametrize("sanitize", SANITIZING_PATHS.values(), ids=SANITIZING_PATHS)
@pytest.mark.parametrize("table", STORED_TABLES, ids=lambda table: table.__name__)
def test_a_table_that_runs_code_is_read_as_the_method_reads_it(x_member, monkeypatch, table,
                                                                sanitize):
    """No error is left pending (the call would fail with one), and each part reads the table
    that is there when it is looked up."""
    expected = table(monkeypatch)
    assert sanitize(x_member) == expected
    assert sys.exc_info() == (None, None, None)
    assert sanitizer.name("x") == sanitizer.pseudonyms["x"]


def test_a_patch_made_before_the_differ_loads_is_seen():
    """A name property patched before the differ is first imported is what its records show."""
    result = run_python("""
        import pathlib, sys, tempfile
        from support.module_models import model_of
        from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
        from tamberlox.keldro.source_analysis import module_model

        print("tamberlox.keldro.source_analysis.module_diff" in sys.modules)
        module_model.Member.name = property(lambda self: "early")
        from tamberlox.keldro.source_analysis.module_diff import Change

        with tempfile.TemporaryDirectory() as directory:
            model = model_of(pathlib.Path(directory), "x = 1\\n")
            member = model.find(MemberTrace([MemberKey("x")]))
            print(member.full_name, Change.member_text(member))
    """)
    assert result.stdout.split() == ["False", "pkg.mod.early", "pkg.mod.early"]
