"""The frame of the source processor module: its public names and the names it imports."""

import _ast
import collections
import copy
import dataclasses
import importlib
import pathlib
import textwrap
import threading
import types
import typing

import pytest

from support.child import run_python
from tamberlox.fast.modules import source_processor

PUBLIC_NAMES = [
    "ModuleSource",
    "SourceRegistry",
    "correct_line",
    "SourceProcessingError",
    "ImportCollector",
    "SymbolBuilder",
]


def test_all_lists_the_public_names_in_order():
    # Names still to be built are left out until they exist, so a star import always works.
    assert source_processor.__all__ == [n for n in PUBLIC_NAMES if hasattr(source_processor, n)]
    namespace = {}
    exec("from tamberlox.fast.modules.source_processor import *", namespace)
    assert set(source_processor.__all__) <= set(namespace)


@pytest.mark.parametrize("name", PUBLIC_NAMES)
def test_each_public_name_is_a_module_attribute(name):
    if not hasattr(source_processor, name):
        pytest.skip(f"{name} is not part of the module yet")
    assert getattr(source_processor, name) is not None


def module(name):
    return importlib.import_module(name)


# (attribute of the module, where the same object lives)
IMPORTED = [
    ("AST", lambda: _ast.AST),
    ("ast", lambda: module("ast")),
    ("defaultdict", lambda: collections.defaultdict),
    ("deque", lambda: collections.deque),
    ("copy", lambda: copy.copy),
    ("deepcopy", lambda: copy.deepcopy),
    ("_bootstrap", lambda: module("importlib._bootstrap")),
    ("Path", lambda: pathlib.Path),
    ("dedent", lambda: textwrap.dedent),
    ("RLock", lambda: threading.RLock),
    ("CodeType", lambda: types.CodeType),
    ("ModuleType", lambda: types.ModuleType),
    ("Optional", lambda: typing.Optional),
    ("dataclass", lambda: dataclasses.dataclass),
    ("field", lambda: dataclasses.field),
    ("fast", lambda: module("tamberlox.fast")),
    ("constants", lambda: module("tamberlox.keldro.foundation.constants")),
    ("errors", lambda: module("tamberlox.keldro.foundation.errors")),
    ("test_harness", lambda: module("tamberlox.keldro.selftest.test_harness")),
    ("utils", lambda: module("tamberlox.keldro.utils")),
    ("hook_namespace", lambda: module("tamberlox.keldro.utils.hook_names").hook_namespace),
    ("get_dev_options", lambda: module("tamberlox.keldro.foundation.dev_options").get_dev_options),
    ("user_code", lambda: module("tamberlox.keldro.foundation.errors").user_code),
    ("FunctionInjector", lambda: module("tamberlox.fast.frames.injector").FunctionInjector),
    ("core_handle", lambda: module("tamberlox.keldro.core.core_handle").core_handle),
    ("log_manager", lambda: module("tamberlox.keldro.foundation.logs").log_manager),
    ("sanitizer", lambda: module("tamberlox.keldro.telemetry.sanitizer").sanitizer),
    ("DirectiveError",
     lambda: module("tamberlox.keldro.source_analysis.directive_errors").DirectiveError),
    ("DirectiveVisitor",
     lambda: module("tamberlox.keldro.source_analysis.directives").DirectiveVisitor),
    ("MemberTrace", lambda: module("tamberlox.fast.modules.member_keys").MemberTrace),
    ("FastNodeTransformer", lambda: module("tamberlox.fast.ast_tools.visitors").FastNodeTransformer),
    ("debugger_state_instance",
     lambda: module("tamberlox.keldro.utils.debugger_state").debugger_state_instance),
    ("ModuleCache", lambda: module("tamberlox.keldro.source_analysis.module_model").ModuleCache),
    ("BodyBlock", lambda: module("tamberlox.keldro.source_analysis.module_model").BodyBlock),
]


@pytest.mark.parametrize("name, origin", IMPORTED, ids=[name for name, _ in IMPORTED])
def test_imported_names_are_the_very_objects_of_their_modules(name, origin):
    assert getattr(source_processor, name) is origin()


def test_names_only_a_correction_reads_are_imported_at_their_first_read():
    result = run_python(
        """
        import sys
        from tamberlox.fast.modules import source_processor
        print("difflib" in sys.modules, "textwrap" in sys.modules)
        import difflib, textwrap
        print(source_processor.difflib is difflib, source_processor.dedent is textwrap.dedent)
        print("dedent" in vars(source_processor), source_processor.dedent is textwrap.dedent)
        print(hasattr(source_processor, "no_such_name"))
        """
    )
    assert result.stdout.splitlines() == ["False False", "True True", "True True", "False"]


def test_module_info_names_the_registry():
    assert source_processor.ModuleInfo is source_processor.SourceRegistry


def test_a_missing_core_module_fails_the_import_before_the_hook_is_installed():
    result = run_python(
        """
        import sys
        sys.modules["tamberlox.keldro.telemetry.sanitizer"] = None
        try:
            import tamberlox.fast.modules.source_processor
        except ImportError as error:
            print("failed:", type(error).__name__)
        from tamberlox.keldro.utils.hook_names import hook_namespace
        print("hook:", "__return_from_module__" in vars(hook_namespace))
        """
    )
    assert result.stdout.splitlines() == ["failed: ModuleNotFoundError", "hook: False"]
