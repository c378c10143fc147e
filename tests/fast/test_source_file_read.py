"""A module source reads its file once: the model built from the bytes it parsed takes over the
source's snapshot of them, so the model's cache record describes the parsed bytes even when the
file changes before the model is made. A snapshot goes only to the model of the same path object
in the same thread, and none outlives its load."""

import ast
import hashlib
import os
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from support.member_trees import module_trace
from support.module_models import AN_HOUR_AGO, write_source
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.fast.modules.source_processor import ModuleSource, SourceRegistry
from tamberlox.keldro.source_analysis import module_model
from tamberlox.keldro.source_analysis.module_model import ModuleBlock, ModuleModel
from tamberlox.keldro.utils.hook_names import hook_namespace

PARSED = "x = 1\n"
REWRITTEN = "x = 2  # written later\n"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def record(model):
    """What the model's cache entry keeps of the file."""
    return model.content_hash, model.mtime, vars(model).get("_recent_write")


def took_snapshot(model):
    """Whether a model built from PARSED after the file was rewritten recorded the snapshot of
    PARSED; read itself, it finds other bytes than its text and marks its time unvouched."""
    assert model.content_hash == md5(PARSED)
    return record(model) == (md5(PARSED), os.stat(model.file).st_mtime, None)


def model_over(path, text=PARSED):
    block = ModuleBlock(ast.parse(text), text.splitlines(keepends=True))
    return ModuleModel(source_block=block, key=MemberKey("mod"), trace=module_trace("mod"),
                       file=path, info=None)


@pytest.fixture
def core(tmp_path, monkeypatch):
    core = SimpleNamespace(root=tmp_path, frame_reloader=None,
                           debugger=SimpleNamespace(is_debugging=False, traced_paths=set()))
    core.source_registry = SourceRegistry(core)
    monkeypatch.setattr(hook_namespace, "__kv_core__", core, raising=False)
    return core


@pytest.fixture
def path(tmp_path):
    return write_source(tmp_path / "mod.py", PARSED)


def rewrite(path, mtime):
    write_source(path, REWRITTEN, mtime=AN_HOUR_AGO if mtime == "unchanged" else time.time())


@pytest.fixture
def rewritten_before_parsing(monkeypatch, path):
    """Rewrites the file once the source has read it, before it parses the text."""
    rewrite_comments = source_processor.rewrite_directive_comments

    def install(mtime):
        def rewriting(text):
            rewrite(path, mtime)
            return rewrite_comments(text)

        monkeypatch.setattr(source_processor, "rewrite_directive_comments", rewriting)

    return install


@pytest.mark.parametrize("mtime", ["unchanged", "moved on"])
def test_the_model_records_the_bytes_the_source_parsed(core, path, rewritten_before_parsing,
                                                       mtime):
    expected = record(model_over(path))
    rewritten_before_parsing(mtime)
    source = ModuleSource(path, "mod")
    source.load()
    assert "".join(source.model.block.lines) == PARSED
    assert record(source.model) == expected and expected[0] == md5(PARSED)
    # The record judges the file's new bytes stale.
    assert source.model.content_hash != md5(path.read_text())


@pytest.mark.parametrize("reader, taken", [
    pytest.param(lambda path: path, True, id="the-same-path-object"),
    pytest.param(lambda path: Path(str(path)), False, id="an-equal-path-object"),
])
def test_only_the_model_of_the_path_object_read_takes_the_snapshot(path, reader, taken):
    assert module_model._read_source_file(reader(path)) == PARSED.encode()
    rewrite(path, "unchanged")
    assert took_snapshot(model_over(path)) is taken


def test_a_snapshot_serves_one_model_only(path):
    module_model._read_source_file(path)
    model_over(path)
    rewrite(path, "unchanged")
    assert took_snapshot(model_over(path)) is False


def test_another_threads_snapshot_is_not_taken(path):
    reader = threading.Thread(target=module_model._read_source_file, args=(path,))
    reader.start()
    reader.join()
    rewrite(path, "unchanged")
    assert took_snapshot(model_over(path)) is False


def fail_rewriting(monkeypatch, path):
    def failing(text):
        raise RuntimeError("rewriting failed")

    monkeypatch.setattr(source_processor, "rewrite_directive_comments", failing)
    return RuntimeError


def fail_parsing(monkeypatch, path):
    write_source(path, "def broken(:\n")
    return source_processor.errors.UserError


@pytest.mark.parametrize("fail", [fail_rewriting, fail_parsing])
def test_a_load_that_fails_before_its_model_leaves_no_snapshot(core, path, monkeypatch, fail):
    error = fail(monkeypatch, path)
    source = ModuleSource(path, "mod")
    with pytest.raises(error):
        source.load()
    rewrite(path, "unchanged")
    # A snapshot of the bytes read before would differ from the text and leave the time unvouched.
    model = model_over(source.path, REWRITTEN)
    assert record(model) == (md5(REWRITTEN), os.stat(path).st_mtime, None)


def test_a_plain_model_reads_its_file_itself(path):
    os.utime(path, (AN_HOUR_AGO, AN_HOUR_AGO))
    assert record(model_over(path)) == (md5(PARSED), os.stat(path).st_mtime, None)


class DerivedPath(type(Path())):
    """A path of the program's own class."""


def test_a_path_of_a_derived_class_is_read_once_like_any_path(core, path,
                                                               rewritten_before_parsing):
    expected = record(model_over(path))
    rewritten_before_parsing("unchanged")
    source = ModuleSource(DerivedPath(path), "mod")
    source.load()
    assert "".join(source.model.block.lines) == PARSED
    assert record(source.model) == expected
