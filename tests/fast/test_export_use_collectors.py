"""The export collector (what a star import of a file brings in, and how it reads an `__all__`
list) and the use collector (where a file reaches into members of other tracked modules)."""

import ast
from types import SimpleNamespace

import pytest

from support.source_registries import (  # noqa: F401 (fixtures)
    FakeRegistry, built_model, registry, registry_class,
)
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.fast.modules.source_processor import ExportCollector, ImportCollector, UseCollector
from tamberlox.fast.modules.source_processor import SourceRegistry as LibraryRegistry
from tamberlox.keldro.source_analysis.module_model import VariableMember


def trace(dotted):
    return MemberTrace.from_dotted(dotted)


# --- exports ------------------------------------------------------------------------------------

def exported(tmp_path, registry, source):
    model = built_model(tmp_path, source, "pkg.mod", registry)
    exports = model.exports
    ExportCollector(model, registry, {}).visit(model.block.node)
    assert model.exports is exports
    return sorted(str(member.key) for member in model.exports), model.declares_all


DEFINITIONS = "def f(): pass\ndef g(): pass\nx = 1\n"


@pytest.mark.parametrize("source, names, declares_all", [
    ("", ["f", "g", "x"], False),
    ("__all__ = ['f', 'missing']\n", ["f"], True),
    ("__all__ = ['f']\n__all__ = ['g']\n", ["g"], True),
    ("__all__ = []\n", [], True),
    ('__all__ = ["x", g, 3 + 4]\n', ["x"], True),
    ("__all__ = ['__all__']\n", ["__all__"], True),
    ("__all__ = [b'f']\n", [], True),
    ("__all__ = ('f',)\n", ["__all__", "f", "g", "x"], False),
    ("__all__ = []\n__all__ += ['f']\n", [], True),
    ("__all__: list = ['f']\n", ["__all__", "f", "g", "x"], False),
    ("if True:\n    __all__ = ['f']\n", ["f", "g", "x"], False),
    ("__all__ = other = ['f']\n", ["__all__", "f", "g", "other", "x"], False),
    ("def h():\n    __all__ = ['f']\n", ["f", "g", "h", "x"], False),
], ids=["none", "one-missing", "last-wins", "empty", "non-constants-skipped", "names-itself",
        "bytes", "tuple", "augmented", "annotated", "in-if", "two-targets", "in-function"])
def test_exported_names(tmp_path, registry, source, names, declares_all):
    assert exported(tmp_path, registry, DEFINITIONS + source) == (names, declares_all)


def test_a_number_in_all_is_a_type_error(tmp_path, registry):
    with pytest.raises(TypeError):
        exported(tmp_path, registry, DEFINITIONS + "__all__ = ['f', 1]\n")


def test_exports_are_the_members_themselves(tmp_path, registry):
    model = built_model(tmp_path, DEFINITIONS + "__all__ = ['g']\n", "pkg.mod", registry)
    ExportCollector(model, registry, {}).visit(model.block.node)
    assert model.exports == {model.members[MemberKey("g")]}


# --- how an __all__ list is read ---------------------------------------------------------------
# Each entry through the core's constant readers, the name found by the model's find, and the
# statement read as getattr reads it.

class Text(str):
    """A str of a class of its own: read through the core's constant readers like any entry."""


class OwnConstant(ast.Constant):
    """Not one of the constant classes: its entries name nothing."""


def exported_keys(model, registry):
    ExportCollector(model, registry, {}).visit(model.block.node)
    return sorted(str(member.key) for member in model.exports)


def all_list_of(model):
    statement = model.block.node.body[-1]
    assert statement.targets[0].id == "__all__"
    return statement.value.elts


@pytest.mark.parametrize("entries, names", [
    (["'f'", "'g'"], ["f", "g"]),
    (["'\"f\"'", "'g\"\"'", "'\"\"x'"], ["f", "g", "x"]),
    (["'\"'", "''"], []),
    (["'f\"g'"], []),
], ids=["plain", "quotes-at-ends", "only-quotes", "quote-inside"])
def test_the_quotes_at_the_ends_of_a_name_are_dropped(tmp_path, registry, entries, names):
    source = DEFINITIONS + f"__all__ = [{', '.join(entries)}]\n"
    model = built_model(tmp_path, source, "pkg.mod", registry)
    assert exported_keys(model, registry) == names


@pytest.mark.parametrize("make_entry, names", [
    (lambda: ast.Constant(value=Text("g")), ["g"]),
    (lambda: ast.Constant(value=Text('"g"')), ["g"]),
    (lambda: OwnConstant(value="g"), []),
], ids=["str-subclass", "str-subclass-quoted", "constant-subclass"])
def test_entries_of_other_classes_are_read_as_the_core_reads_them(tmp_path, registry, make_entry,
                                                                   names):
    model = built_model(tmp_path, DEFINITIONS + "__all__ = ['f']\n", "pkg.mod", registry)
    all_list_of(model)[0] = make_entry()
    assert exported_keys(model, registry) == names


def test_a_model_with_a_find_of_its_own_is_asked_through_it(tmp_path, registry):
    model = built_model(tmp_path, DEFINITIONS + "__all__ = ['f', 'x']\n", "pkg.mod", registry)
    asked = []
    class_find = type(model).find

    def find(trace):
        asked.append(trace)
        return class_find(model, MemberTrace([MemberKey("g")]))

    model.find = find
    assert exported_keys(model, registry) == ["g"]
    assert asked == [MemberTrace([MemberKey("f")]), MemberTrace([MemberKey("x")])]


class ListedAssign(ast.Assign):
    """Answers its targets and value through properties, as a developer's node class may."""

    @property
    def targets(self):
        return [ast.Name(id="__all__", ctx=ast.Store())]

    @property
    def value(self):
        return ast.List(elts=[ast.Constant(value="g")], ctx=ast.Load())


class ListedName(ast.Name):
    @property
    def id(self):
        return "__all__"


def plain_statement(statement):
    return statement


def statement_of_own_class(statement):
    return ListedAssign()


def target_of_own_class(statement):
    statement.targets = [ListedName(ctx=ast.Store())]
    return statement


@pytest.mark.parametrize("rebuild, names", [
    (plain_statement, ["f"]),
    (statement_of_own_class, ["g"]),
    (target_of_own_class, ["f"]),
], ids=["parsed", "assign-properties", "name-property"])
def test_the_statement_is_read_as_getattr_reads_it(tmp_path, registry, rebuild, names):
    model = built_model(tmp_path, DEFINITIONS + "__all__ = ['f']\n", "pkg.mod", registry)
    body = model.block.node.body
    body[-1] = rebuild(body[-1])
    assert exported_keys(model, registry) == names


def test_a_statement_without_its_targets_raises_as_getattr_does(tmp_path, registry):
    model = built_model(tmp_path, DEFINITIONS + "__all__ = ['f']\n", "pkg.mod", registry)
    del model.block.node.body[-1].targets
    with pytest.raises(AttributeError, match="targets"):
        exported_keys(model, registry)


# --- uses -----------------------------------------------------------------------------------------

CONFIG = """\
X = 1
def f():
    pass
class Settings:
    timeout = 3
    def method(self):
        pass
    class Inner:
        depth = 2
SETTINGS = {"debug": True, "nested": {"level": 1}}
"""


@pytest.fixture
def config(tmp_path, registry):
    return registry.add(built_model(tmp_path, CONFIG, "config", registry))


def collected(tmp_path, registry, source, walk=UseCollector.visit):
    """The model after imports and uses are collected, with the uses as trace text → the source
    text of each using node."""
    model = built_model(tmp_path, source, "pkg.mod", registry)
    ImportCollector(model, registry, {}).visit(model.block.node)
    imported_uses = {key: set(value) for key, value in model.usages.items()}
    walk(UseCollector(model, registry, {}), model.block.node)
    uses = {str(key): sorted(ast.unparse(node) for node in nodes
                             if not isinstance(node, (ast.alias, ast.ImportFrom)))
            for key, nodes in model.usages.items() if nodes - imported_uses.get(key, set())}
    return model, uses


USE_CASES = [
    ("import config\nconfig.X\n", {"config.X": ["config.X"]}),
    ("import config\nconfig.undefined\n", {}),
    ("import config\nconfig\n", {}),
    ("import config\nconfig.f\nconfig.f.attr\n", {}),
    ("import config\nconfig.X.real.imag\n", {"config.X": ["config.X.real.imag"]}),
    ("import config\nconfig.Settings.Inner.depth\n",
     {"config.Settings.Inner.depth": ["config.Settings.Inner.depth"]}),
    ("import config as c\nc.X\n", {"config.X": ["c.X"]}),
    ("from config import Settings\nSettings.timeout\nSettings.method\n",
     {"config.Settings.timeout": ["Settings.timeout"]}),
    ("from config import Settings\nSettings.nothing.deeper\n", {}),
    ("x = 1\nx.attr\n", {}),
    ("class K:\n    a = 1\nK.a\n", {}),
    ("import config\nf(config.X).c\n", {}),
    ("import config\nconfig.X()\n", {"config.X": ["config.X"]}),
    ("import config\ndef g():\n    return config.X\n", {"config.X": ["config.X"]}),
    ("import config\nclass K:\n    y = config.Settings.timeout\n",
     {"config.Settings.timeout": ["config.Settings.timeout"]}),
    ("config.X\n", {"config.X": ["config.X"]}),
    ("from config import SETTINGS\nSETTINGS['debug']\n",
     {"config.SETTINGS.debug": ["SETTINGS['debug']"]}),
    ("SETTINGS = {}\nSETTINGS['debug']\n", {}),
    ("SETTINGS['debug']\n", {}),
    ("import config\nconfig.SETTINGS['debug']\n", {"config.SETTINGS": ["config.SETTINGS"]}),
    ("import config\n(config.X)[0]\n", {"config.X": ["config.X"]}),
    ("from config import SETTINGS\nSETTINGS[config.X]\n",
     {"config.SETTINGS.Attribute": ["SETTINGS[config.X]"]}),
    ("import config\nconfig.X\ndef g():\n    return config.X + config.f.a + config.f.a\n",
     {"config.X": ["config.X", "config.X"]}),
    ("from config import Settings\nSettings.timeout\nSettings.Inner.depth\nSettings.timeout\n",
     {"config.Settings.timeout": ["Settings.timeout", "Settings.timeout"],
      "config.Settings.Inner.depth": ["Settings.Inner.depth"]}),
    ("import config\ntext = f'{config.X!r:>{config.X}}'\n", {"config.X": ["config.X", "config.X"]}),
    ("import config\nf = lambda a=config.X: -a\n", {"config.X": ["config.X"]}),
    ("import config\nok = not 1 < config.X <= 3 and ok\n", {"config.X": ["config.X"]}),
]
USE_IDS = ["module-variable", "undefined", "bare-name", "function", "deepest-found", "nested-class",
        "import-as", "class-attribute", "class-missing", "own-variable", "own-class",
        "call-in-chain", "called", "in-function", "in-class", "found-by-registry",
        "subscript-item", "own-subscript", "unknown-subscript", "subscript-of-attribute",
        "subscript-of-expression", "subscript-children-not-visited", "recurring-chain",
        "recurring-chain-among-others", "in-f-string", "in-lambda-default", "in-comparison"]


@pytest.mark.parametrize("source, uses", USE_CASES, ids=USE_IDS)
def test_uses_of_other_modules(tmp_path, registry, config, source, uses):
    assert collected(tmp_path, registry, source)[1] == uses


@pytest.mark.parametrize("source, uses", USE_CASES, ids=USE_IDS)
def test_a_walk_begun_by_generic_visit_finds_the_same_uses(tmp_path, registry, config, source,
                                                           uses):
    # Only visit remembers what names resolve to; each handler then resolves its chain afresh.
    assert collected(tmp_path, registry, source, UseCollector.generic_visit)[1] == uses


@pytest.mark.parametrize("chain, expected", [
    (("config", "Settings.timeout"), "config.Settings.timeout"),
    (("config.Settings", "timeout"), "config.Settings.timeout"),
    (("config", "Settings.", "x"), "config.Settings"),
], ids=["dots-in-the-attribute", "dots-in-the-name", "empty-key"])
def test_a_chain_is_cut_at_every_dot_of_its_dotted_text(tmp_path, registry, config, chain,
                                                       expected):
    # Nodes built by hand may hold dots in their names: the chain's trace comes from its text.
    model = built_model(tmp_path, "import config\nx\n", "pkg.mod", registry)
    ImportCollector(model, registry, {}).visit(model.block.node)
    node = ast.Name(id=chain[0], ctx=ast.Load())
    for attribute in chain[1:]:
        node = ast.Attribute(value=node, attr=attribute, ctx=ast.Load())
    model.block.node.body[1].value = node
    UseCollector(model, registry, {}).visit(model.block.node)
    used = [str(trace) for trace, nodes in model.usages.items() if node in nodes]
    assert used == ([expected] if expected else [])


def test_a_member_class_of_the_program_is_compared_by_its_own_equality(tmp_path, registry,
                                                                      config):
    # A member equal to its module counts as the module itself, which is no use worth recording.
    class EqualToAll(VariableMember):
        def __eq__(self, other):
            return True

        __hash__ = VariableMember.__hash__

    config.members[MemberKey("X")].__class__ = EqualToAll
    source = "import config\nconfig.X\nconfig.Settings.timeout\n"
    assert collected(tmp_path, registry, source)[1] == {
        "config.Settings.timeout": ["config.Settings.timeout"]}


def test_uses_are_keyed_by_the_trace_of_the_member_used(tmp_path, registry, config):
    model, _ = collected(tmp_path, registry,
                         "from config import SETTINGS, Settings\nSETTINGS['debug']\n"
                         "Settings.timeout\nSettings.timeout\n")
    statements = model.block.node.body
    item = config.members[MemberKey("SETTINGS")].members[MemberKey(
        ast.parse("{'debug': 1}", mode="eval").body.keys[0])]
    attribute = config.find(trace("Settings.timeout"))
    assert model.usages[item.trace] == {statements[1].value}
    assert model.usages[attribute.trace] == {statements[2].value, statements[3].value}
    assert all(isinstance(key, MemberTrace) for key in model.usages)


def test_the_module_found_by_the_registry_is_its_longest_dotted_name(tmp_path, registry):
    registry.add(built_model(tmp_path, "X = 1\n", "pkg", registry, "pkg/__init__.py"))
    registry.add(built_model(tmp_path, "Y = 2\n", "pkg.config", registry))
    _, uses = collected(tmp_path, registry, "import pkg.config\npkg.config.Y\npkg.X\n")
    assert uses == {"pkg.config.Y": ["pkg.config.Y"], "pkg.X": ["pkg.X"]}


# --- uses, with the library's registry ------------------------------------------------------------

class StandInSource:
    """A module source as the registry stores one."""

    def __init__(self, path, full_name):
        self.path = path
        self.full_name = full_name


@pytest.fixture
def library_registry(tmp_path, monkeypatch):
    monkeypatch.setattr(source_processor, "SourceRegistry", LibraryRegistry)
    monkeypatch.setattr(source_processor, "ModuleSource", StandInSource, raising=False)
    return LibraryRegistry(SimpleNamespace(root=tmp_path))


def tracked(registry, directory, source, name):
    model = built_model(directory, source, name, registry)
    registry.create_source(model.file, name)
    registry.add_model(model)
    return model


def test_a_module_the_registry_gains_is_found_by_the_next_walk(tmp_path, library_registry):
    tracked(library_registry, tmp_path, "X = 1\n", "pkg.config")
    source = "pkg.config.X\nother.Y\nother.sub.Y\nelsewhere.Y\n"
    assert collected(tmp_path, library_registry, source)[1] == {"pkg.config.X": ["pkg.config.X"]}
    tracked(library_registry, tmp_path, "Y = 1\n", "other")
    assert collected(tmp_path, library_registry, source)[1] == {
        "pkg.config.X": ["pkg.config.X"], "other.Y": ["other.Y"]}


def test_a_handler_added_to_the_class_sees_the_names_and_constants(tmp_path, registry, config,
                                                                  monkeypatch):
    seen = []
    source = "import config\nconfig.X + y * 2\n"
    with monkeypatch.context() as patch:
        patch.setattr(UseCollector, "visit_Name", lambda self, node: seen.append(node.id),
                      raising=False)
        patch.setattr(UseCollector, "visit_Constant", lambda self, node: seen.append(node.value),
                      raising=False)
        assert collected(tmp_path / "patched", registry, source)[1] == {"config.X": ["config.X"]}
    assert seen == ["y", 2]
    seen.clear()
    assert collected(tmp_path / "restored", registry, source)[1] == {"config.X": ["config.X"]}
    assert seen == []
