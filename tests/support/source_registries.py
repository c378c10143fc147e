"""A stand-in for the source registry, holding real module models built by the symbol builder.

The collectors ask the registry for other modules' sources and models by dotted name and for
the model of the longest module name a trace starts with; `FakeRegistry` answers from the
models it was given. Tests set it in the source processor module under the registry's name
(the `registry_class` fixture below, which a test module imports with `registry`), so the
visitors accept it as `info`.
"""

import ast
import textwrap
from pathlib import Path

import pytest

from support.member_trees import make_root, module_trace
from support.module_models import write_source
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.fast.modules.source_processor import SymbolBuilder
from tamberlox.keldro.source_analysis.module_model import ModuleBlock, ModuleModel


class FakeSource:
    """A module source: `process` runs the given callable once and sets the flags around it."""

    def __init__(self, full_name, process=None):
        self.full_name = full_name
        self.processing = False
        self.processed = process is None
        self.process_calls = 0
        self._process = process

    def process(self):
        self.process_calls += 1
        self.processing = True
        try:
            self._process()
        finally:
            self.processing = False
        self.processed = True


class FakeRegistry:
    """Sources and models by dotted module name."""

    def __init__(self):
        self.sources = {}
        self.models = {}
        self.asked_models = []

    def add(self, model, source=None):
        self.models[model.name] = model
        self.sources[model.name] = source or FakeSource(model.name)
        return model

    def model_by_name(self, name):
        self.asked_models.append(name)
        return self.models.get(name)

    def source_by_name(self, name):
        return self.sources.get(name)

    def find_module_model(self, trace):
        while trace:
            found = self.models.get(str(trace))
            if found is not None:
                return found
            trace = trace[: len(trace) - 1]
        return None

    # The member tree's `current` asks under this name.
    member_for_prefix = find_module_model


def built_model(directory, source, module="pkg.mod", info=None, name=None):
    """The model of the text, written under `directory` as the module's file (`name`, by default
    the module's path), with its members built by the symbol builder and every top-level member
    exported, as the module source leaves it before collecting imports."""
    text = textwrap.dedent(source)
    path = write_source(Path(directory) / (name or module.replace(".", "/") + ".py"), text)
    lines = text.splitlines(keepends=True)
    tree = ast.parse(text)
    model = ModuleModel(
        source_block=ModuleBlock(tree, lines),
        key=MemberKey(module),
        trace=module_trace(module),
        file=path,
        info=info,
    )
    SymbolBuilder(model, info, {}).run(tree)
    model.exports = set(model.members.values())
    return model


def built_root(source):
    """The member tree the symbol builder makes of `source` (dedented), without a model file."""
    root = make_root(textwrap.dedent(source))
    SymbolBuilder(root, FakeRegistry(), {}).run(root.block.node)
    return root


@pytest.fixture(autouse=True)
def registry_class(monkeypatch):
    monkeypatch.setattr(source_processor, "SourceRegistry", FakeRegistry, raising=False)


@pytest.fixture
def registry():
    return FakeRegistry()
