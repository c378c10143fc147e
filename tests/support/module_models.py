"""Module models of real files, filled by hand the way the symbol builder fills them."""

import ast
import os
import textwrap
import time

from support.member_trees import add_body, module_trace
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.keldro.source_analysis.module_model import ModuleBlock, ModuleModel

AN_HOUR_AGO = time.time() - 3600


def write_source(path, text, mtime=AN_HOUR_AGO):
    """Writes a source file whose modification time lies safely in the past."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text.encode("utf-8"))
    os.utime(path, (mtime, mtime))
    return path


def file_lines(path):
    return path.read_bytes().decode("utf-8").splitlines(keepends=True)


def make_model(path, module="pkg.mod", info=None, text=None):
    """The model of `path` (or of `text`, when the model is built from other text), with its
    top-level members added and sorted."""
    source = path.read_text() if text is None else textwrap.dedent(text)
    lines = source.splitlines(keepends=True)
    block = ModuleBlock(ast.parse(source), lines)
    model = ModuleModel(
        source_block=block,
        key=MemberKey(module),
        trace=module_trace(module),
        file=path,
        info=object() if info is None else info,
    )
    add_body(model, block.node.body, lines)
    model.exports = set(model.members.values())
    model.sort_members()
    return model


def model_of(tmp_path, source, module="pkg.mod", name="pkg/mod.py", **options):
    path = write_source(tmp_path / name, textwrap.dedent(source))
    return make_model(path, module, **options)
