"""A module model reads its file itself while the cache entry's initialisation is the one its
class was made with; whatever the file, the model then holds what the cache entry's own
initialisation followed by the model's would give."""

import ast
import dataclasses
import hashlib
import os
import time

import pytest

from support.member_trees import module_trace
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.keldro.source_analysis.module_model import ModuleBlock, ModuleModel
from tamberlox.keldro.utils.file_cache import CacheEntry

AN_HOUR_AGO = time.time() - 3600

# (bytes in the file, text the model is built from, seconds since the file was written)
FILES = [
    pytest.param(b"x = 1\n", "x = 1\n", 3600, id="text-is-the-file"),
    pytest.param(b"x = 2\n", "x = 1\n", 3600, id="text-differs"),
    pytest.param(b"x = 1  # \xff\n", b"x = 1  # \xff\n".decode("utf-8", "surrogateescape"), 3600,
                 id="undecodable-bytes"),
    pytest.param(b"x = 1\r\ny = 2\r\n", "x = 1\r\ny = 2\r\n", 3600, id="crlf"),
    pytest.param(b"", "", 3600, id="empty"),
    pytest.param(b"x = 1\n", "x = 1\n", 0, id="just-written"),
    pytest.param(b"s = '" + b"a" * 70000 + b"'\n", "s = '" + "a" * 70000 + "'\n", 3600,
                 id="large"),
]


def model_over(path, text):
    lines = text.splitlines(keepends=True)
    block = ModuleBlock(ast.parse("x = 1\n"), lines)
    return ModuleModel(source_block=block, key=MemberKey("pkg.mod"),
                       trace=module_trace("pkg.mod"), file=path, info=None)


def entry_state(model):
    left_out = {"source_block", "members", "redefinitions", "dependencies", "usages",
                "from_imports", "node_directives", "exports", "info"}
    return [(name, value) for name, value in vars(model).items() if name not in left_out]


@pytest.fixture
def ordinary_initialisation(monkeypatch):
    """Replaces the cache entry's initialisation by one that calls it: the model then takes
    the entry's own steps."""
    original = CacheEntry.__post_init__

    def replace():
        monkeypatch.setattr(CacheEntry, "__post_init__", lambda self: original(self))

    return replace


@pytest.mark.parametrize("data, text, age", FILES)
def test_the_model_holds_what_the_entry_steps_give(tmp_path, ordinary_initialisation, data,
                                                   text, age):
    path = tmp_path / "pkg" / "mod.py"
    path.parent.mkdir()
    path.write_bytes(data)
    if age:
        os.utime(path, (time.time() - age, time.time() - age))
    read_itself = model_over(path, text)
    ordinary_initialisation()
    read_by_entry = model_over(path, text)
    assert entry_state(read_itself) == entry_state(read_by_entry)
    assert read_itself.content_hash == hashlib.md5(
        text.encode("utf-8", "surrogateescape")).hexdigest()


def test_an_unreadable_file_fails_as_the_entry_fails(tmp_path):
    with pytest.raises(FileNotFoundError):
        model_over(tmp_path / "missing.py", "x = 1\n")
    with pytest.raises(IsADirectoryError):
        model_over(tmp_path, "x = 1\n")


@dataclasses.dataclass(repr=False, eq=False)
class CountingModel(ModuleModel):
    """A model whose digest step is its own."""

    def compute_hash(self, data=None):
        self.hashed = data
        super().compute_hash(data)


def test_an_own_digest_step_is_taken(tmp_path):
    path = tmp_path / "mod.py"
    path.write_bytes(b"x = 1\n")
    block = ModuleBlock(ast.parse("x = 1\n"), ["x = 1\n"])
    model = CountingModel(source_block=block, key=MemberKey("mod"), trace=module_trace("mod"),
                          file=path, info=None)
    assert model.hashed == b"x = 1\n"
    assert model.content_hash == hashlib.md5(b"x = 1\n").hexdigest()
