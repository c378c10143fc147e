"""The import collector: the module-level imports of a file as members of its model, linked to
the definitions of tracked modules, which are processed first."""

import ast
import copy

import pytest

from support.source_registries import (  # noqa: F401 (fixtures)
    FakeRegistry, FakeSource, built_model, registry, registry_class,
)
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.fast.modules.source_processor import ImportCollector, SourceProcessorFailure
from tamberlox.keldro.source_analysis.directives import (
    DirectiveVisitor,
    NoReload,
    rewrite_directive_comments,
)
from tamberlox.keldro.source_analysis.module_model import (
    ClassMember,
    FunctionMember,
    ImportedMember,
    ImportMember,
    ModuleModel,
    StarImportMember,
    VariableMember,
)


@pytest.fixture
def config(tmp_path, registry):
    """A tracked module with a function, a class, a variable and a dictionary."""
    return registry.add(built_model(tmp_path, """\
        def f():
            pass
        class Settings:
            timeout = 3
        v = 1
        TABLE = {"debug": 1}
        """, "config", registry))


def collect(tmp_path, registry, source, module="pkg.mod", name=None, node_directives=None):
    model = built_model(tmp_path, source, module, registry, name)
    ImportCollector(model, registry, node_directives or {}).visit(model.block.node)
    return model


def key(text):
    return MemberKey(text)


def trace(dotted):
    return MemberTrace.from_dotted(dotted)


def outline(model):
    """Each member's key, kind, the class of its block's node and the names the node imports."""
    return [(str(member.key), member.kind, type(member.block.node).__name__,
             [alias.name for alias in member.block.node.names])
            for member in model.members.values()]


# --- modules that are not tracked -----------------------------------------------------------------

@pytest.mark.parametrize("source, module, name, expected", [
    ("import os.path", "pkg.mod", None, [("path", "Import", "Import", ["os.path"])]),
    ("import a.b.c as x", "pkg.mod", None, [("x", "Import", "Import", ["a.b.c"])]),
    ("import a, b", "pkg.mod", None,
     [("a", "Import", "Import", ["a", "b"]), ("b", "Import", "Import", ["a", "b"])]),
    ("from . import x", "p.mod", None, [("x", "Imported", "ImportFrom", ["x"])]),
    ("from .m import y as z, w", "pkg.mod", None,
     [("z", "Imported", "ImportFrom", ["y"]), ("w", "Imported", "ImportFrom", ["w"])]),
    ("from m import *", "pkg.mod", None, [("m.*", "StarImport", "ImportFrom", ["*"])]),
    ("from .m import *", "pkg.mod", None, [("pkg.m.*", "StarImport", "ImportFrom", ["*"])]),
    ("from . import *", "pkg.sub", "pkg/sub/__init__.py",
     [("pkg.sub.*", "StarImport", "ImportFrom", ["*"])]),
    ("from .. import *", "pkg.sub.mod", None, [("pkg.*", "StarImport", "ImportFrom", ["*"])]),
], ids=["dotted", "dotted-as", "two-names", "relative-package", "relative-module-as",
        "star", "relative-star", "package-init-star", "two-levels-star"])
def test_imports_of_untracked_modules(tmp_path, registry, source, module, name, expected):
    model = collect(tmp_path, registry, source, module, name)
    assert outline(model) == expected
    assert dict(model.usages) == {} and model.from_imports == {}


def test_plain_import_asks_for_the_model_of_the_module_as_written(tmp_path, registry):
    model = collect(tmp_path, registry, "import os.path as p")
    (member,) = model.members.values()
    assert registry.asked_models == ["os.path"]
    assert isinstance(member, ImportMember)
    assert member.block.node is model.block.node.body[0]
    assert member.trace == trace("pkg.mod.p") and member.original_trace == member.trace


def test_names_of_one_import_share_the_statement(tmp_path, registry):
    model = collect(tmp_path, registry, "import a, b")
    statement = model.block.node.body[0]
    assert [member.block.node for member in model.members.values()] == [statement, statement]


def test_from_import_copies_name_one_alias_and_leave_the_statement_alone(tmp_path, registry):
    model = collect(tmp_path, registry, "from .m import a, b as c")
    statement = model.block.node.body[0]
    given = list(statement.names)
    first, second = model.members.values()
    for member, alias in zip((first, second), given):
        copy = member.block.node
        assert copy is not statement and copy.names == [alias] and copy.names[0] is alias
        assert (copy.module, copy.level) == ("m", 1)
    assert statement.names == given


@pytest.mark.parametrize("source", [
    "def f():\n    import a\n",
    "async def f():\n    from a import b\n",
    "class C:\n    import a\n",
])
def test_imports_in_definition_bodies_are_not_collected(tmp_path, registry, source):
    model = collect(tmp_path, registry, source)
    assert all(not isinstance(member, (ImportMember, ImportedMember))
               for member in model.members.values())


@pytest.mark.parametrize("source", [
    "if x:\n    import a\n",
    "try:\n    import a\nexcept ImportError:\n    pass\n",
    "with x:\n    for i in y:\n        while z:\n            import a\n",
    "try:\n    pass\nexcept ImportError:\n    import a\n",
    "try:\n    pass\nexcept E:\n    pass\nelse:\n    pass\nfinally:\n    import a\n",
    "while x:\n    pass\nelse:\n    import a\n",
    "for i in y:\n    pass\nelse:\n    if z:\n        pass\n    else:\n        import a\n",
    "match x:\n    case [1, *rest] if rest:\n        pass\n    case _:\n        import a\n",
])
def test_imports_in_module_level_blocks_are_members_of_the_model(tmp_path, registry, source):
    model = collect(tmp_path, registry, source)
    member = model.members[key("a")]
    assert isinstance(member, ImportMember) and member.parent is model


USES_IN_EXPRESSIONS = "import a\nx = [f(y) for y in (lambda: a)()]\nif a.b: pass\n"


def test_a_handler_added_to_the_class_sees_the_nodes_inside_expressions(
        tmp_path, registry, monkeypatch):
    seen = []
    with monkeypatch.context() as patch:
        patch.setattr(ImportCollector, "visit_Lambda",
                      lambda self, node: seen.append(type(node).__name__), raising=False)
        model = collect(tmp_path / "patched", registry, USES_IN_EXPRESSIONS)
    assert seen == ["Lambda"] and key("a") in model.members
    seen.clear()
    collect(tmp_path / "restored", registry, USES_IN_EXPRESSIONS)
    assert seen == []


def test_a_second_import_of_a_name_is_a_redefinition(tmp_path, registry):
    model = collect(tmp_path, registry, "import a\nfrom b import a\n")
    first = model.members[key("a")]
    assert isinstance(first, ImportMember)
    assert [type(member) for member in first.redefinitions] == [ImportedMember]


def test_reload_options_of_the_statement_reach_the_member_block(tmp_path, registry):
    text = rewrite_directive_comments("import a  # tamberlox: no_reload\n")
    options = DirectiveVisitor(text.splitlines(keepends=True))
    model = built_model(tmp_path, text, "pkg.mod", registry)
    options.run(model.block.node)
    ImportCollector(model, registry, options.node_directives).visit(model.block.node)
    directives = model.members[key("a")].block.directives
    assert any(isinstance(option, NoReload) for option in directives)


# --- modules that are tracked ---------------------------------------------------------------------

def test_plain_import_of_a_tracked_module_stands_for_its_model(tmp_path, registry, config):
    model = collect(tmp_path, registry, "import config")
    member = model.members[key("config")]
    assert isinstance(member, ImportMember)
    assert member.trace == trace("pkg.mod.config")
    assert member.original_trace == config.trace and member.original_type is ModuleModel


def test_named_import_with_as_is_keyed_by_the_definition(tmp_path, registry, config):
    model = collect(tmp_path, registry, "from config import f as g")
    statement = model.block.node.body[0]
    assert list(model.members) == [key("f")]
    member = model.members[key("f")]
    assert isinstance(member, ImportedMember)
    assert member.original_trace == trace("config.f") and member.original_type is FunctionMember
    assert member.block.node is not statement and member.block.node.names[0] is statement.names[0]
    assert dict(model.usages) == {}


def test_a_name_the_tracked_module_lacks_is_a_plain_imported_member(tmp_path, registry, config):
    model = collect(tmp_path, registry, "from config import missing as m, Settings")
    missing, settings = model.members[key("m")], model.members[key("Settings")]
    assert missing.original_trace == trace("pkg.mod.m") and missing.original_type is ImportedMember
    assert settings.original_trace == trace("config.Settings")
    assert settings.original_type is ClassMember


def test_an_imported_variable_is_used_by_its_alias(tmp_path, registry, config):
    model = collect(tmp_path, registry, "from config import v")
    alias = model.block.node.body[0].names[0]
    assert dict(model.usages) == {trace("config.v"): {alias}}
    assert model.members[key("v")].original_type is VariableMember


def test_star_import_of_a_tracked_module_brings_its_exports(tmp_path, registry, config):
    config.exports.discard(config.members[key("TABLE")])
    model = collect(tmp_path, registry, "from config import *")
    statement = model.block.node.body[0]
    members = model.members
    assert set(members) == {key("f"), key("Settings"), key("v")}
    assert all(isinstance(member, ImportedMember) and member.block.node is statement
               for member in members.values())
    assert {str(member.original_trace) for member in members.values()} == {
        "config.f", "config.Settings", "config.v"}
    assert model.from_imports == {config.trace: statement}
    assert dict(model.usages) == {trace("config.v"): {statement}}


def test_star_import_of_a_module_without_exports_is_still_recorded(tmp_path, registry, config):
    config.exports.clear()
    model = collect(tmp_path, registry, "from config import *")
    assert model.members == {}
    assert model.from_imports == {config.trace: model.block.node.body[0]}


def test_relative_import_of_a_tracked_module(tmp_path, registry):
    sibling = registry.add(built_model(tmp_path, "x = 1\n", "pkg.m", registry))
    model = collect(tmp_path, registry, "from .m import x")
    assert model.members[key("x")].original_trace == sibling.trace + key("x")


# --- processing the imported module first ---------------------------------------------------------

def test_an_unprocessed_module_is_processed_before_its_names_are_linked(tmp_path, registry):
    def process():
        registry.models["late"] = built_model(tmp_path, "y = 2\n", "late", registry)

    source = FakeSource("late", process)
    registry.sources["late"] = source
    model = collect(tmp_path, registry, "from late import y\nfrom late import y as z\n")
    assert source.process_calls == 1
    assert model.members[key("y")].original_trace == trace("late.y")


def test_a_module_processed_without_a_model_is_an_assertion_failure(tmp_path, registry):
    registry.sources["ghost"] = FakeSource("ghost")
    with pytest.raises(AssertionError):
        collect(tmp_path, registry, "from ghost import a")


def test_a_module_being_processed_stops_the_collection(tmp_path, registry, config):
    registry.sources["config"].processing = True
    model = built_model(tmp_path, "import a\nfrom config import f\nimport b\n", "pkg.mod",
                        registry)
    with pytest.raises(SourceProcessorFailure) as raised:
        ImportCollector(model, registry, {}).visit(model.block.node)
    assert raised.value.args == ()
    assert list(model.members) == [key("a")]


def test_a_cycle_ends_the_collection_of_the_module_where_it_closes(tmp_path, registry):
    """first imports second, which imports first back: processing first processes second,
    whose collection stops at the cycle, while first's collection goes on."""
    def processing_of(module, text):
        def process():
            model = registry.models[module] = built_model(tmp_path, text, module, registry)
            try:
                ImportCollector(model, registry, {}).visit(model.block.node)
            except SourceProcessorFailure:
                pass
        return process

    first_text = "from second import b\na = 1\nimport os\n"
    second_text = "from first import a\nb = 2\nimport sys\n"
    first = registry.sources["first"] = FakeSource("first", processing_of("first", first_text))
    registry.sources["second"] = FakeSource("second", processing_of("second", second_text))
    first.process()
    first_model, second_model = registry.models["first"], registry.models["second"]
    assert first_model.members[key("b")].original_trace == trace("second.b")
    assert isinstance(first_model.members[key("os")], ImportMember)
    assert isinstance(second_model.members[key("b")], VariableMember)
    assert key("a") not in second_model.members and key("sys") not in second_model.members


# --- malformed statements and the copy helper -----------------------------------------------------

@pytest.mark.parametrize("spoil", [
    lambda statement: setattr(statement, "names", tuple(statement.names)),
    lambda statement: setattr(statement.names[0], "name", 3),
    lambda statement: setattr(statement, "level", None),
], ids=["names-not-a-list", "name-not-a-str", "level-not-an-int"])
def test_malformed_from_import_is_a_type_error(tmp_path, registry, spoil):
    model = built_model(tmp_path, "from m import a\n", "pkg.mod", registry)
    spoil(model.block.node.body[0])
    with pytest.raises(TypeError):
        ImportCollector(model, registry, {}).visit(model.block.node)


class DerivedImportFrom(ast.ImportFrom):
    """A statement class of the program's own, copied by copy.deepcopy itself."""


def derived(statement):
    names = statement._fields + statement._attributes
    return DerivedImportFrom(**{name: getattr(statement, name) for name in names})


@pytest.mark.parametrize("make, extra", [
    (lambda statement: statement, None),
    (lambda statement: statement, "tag"),
    (lambda statement: statement, [1, [2]]),
    (derived, None),
], ids=["plain", "extra-text", "extra-list", "derived-class"])
def test_single_name_import_is_what_deepcopy_makes_of_the_statement(make, extra):
    statement = make(ast.parse("from .m.n import a, b as c").body[0])
    if extra is not None:
        statement.extra = extra
    alias = statement.names[1]
    copied = ImportCollector.single_name_import(statement, alias)
    expected = copy.deepcopy(statement, {id(statement.names): [alias]})
    assert type(copied) is type(statement)
    assert list(vars(copied)) == list(vars(expected))
    assert ast.dump(copied, include_attributes=True) == ast.dump(expected, include_attributes=True)
    assert copied.names[0] is alias
    if extra is not None:
        assert copied.extra == extra and (copied.extra is extra) == isinstance(extra, str)


def test_single_name_import_maps_references_to_the_statement_as_deepcopy_does():
    statement = ast.parse("from m import a, b").body[0]
    alias = statement.names[0]
    statement.extra = [statement, statement.names, alias]
    copied = ImportCollector.single_name_import(statement, alias)
    expected = copy.deepcopy(statement, {id(statement.names): [alias]})
    assert expected.extra[0] is expected and expected.extra[1] is expected.names
    assert copied.extra[0] is copied and copied.extra[1] is copied.names
    # An alias reached otherwise than through the names list is copied, as deepcopy copies it.
    assert copied.extra[2] is not alias and ast.dump(copied.extra[2]) == ast.dump(alias)
    assert statement.extra[0] is statement


def test_single_name_import_is_a_deep_copy_naming_the_alias_itself():
    statement = ast.parse("from m.n import a, b as c, d").body[0]
    alias = statement.names[1]
    copy = ImportCollector.single_name_import(statement, alias)
    assert copy is not statement and copy.names == [alias] and copy.names[0] is alias
    assert ast.dump(copy) == ast.dump(ast.parse("from m.n import b as c").body[0])
    assert len(statement.names) == 3
    assert ImportCollector.single_name_import(statement, ast.alias(name="a")).names == []
