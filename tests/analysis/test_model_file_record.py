"""What a module model's cache record holds of its file: the digest of its path's text as the
path gives it, and the digest of the very text the model was built from, whatever the file
holds; the cache entry's initialisation, replaced or not, and a digest step of a subclass's own
are what run."""

import ast
import dataclasses
import hashlib
import os
import pathlib
import time

import pytest

from support.member_trees import module_trace
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.keldro.source_analysis import module_model
from tamberlox.keldro.source_analysis.module_model import CompiledCode, ModuleBlock, ModuleModel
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
def wrapped_initialisation(monkeypatch):
    """Replaces the cache entry's initialisation by one that records its call and calls it."""
    original = CacheEntry.__post_init__
    calls = []

    def replace():
        def initialise(self):
            calls.append(type(self))
            original(self)

        monkeypatch.setattr(CacheEntry, "__post_init__", initialise)
        return calls

    return replace


@pytest.mark.parametrize("data, text, age", FILES)
def test_a_replaced_entry_initialisation_runs_and_the_record_is_the_text_s(
        tmp_path, wrapped_initialisation, data, text, age):
    path = tmp_path / "pkg" / "mod.py"
    path.parent.mkdir()
    path.write_bytes(data)
    if age:
        os.utime(path, (time.time() - age, time.time() - age))
    plain = model_over(path, text)
    calls = wrapped_initialisation()
    wrapped = model_over(path, text)
    assert calls == [ModuleModel]
    assert entry_state(plain) == entry_state(wrapped)
    assert plain.content_hash == hashlib.md5(
        text.encode("utf-8", "surrogateescape")).hexdigest()
    assert plain.mtime == os.stat(path).st_mtime
    assert ("_recent_write" in vars(plain)) is (data != text.encode("utf-8", "surrogateescape")
                                               or age == 0)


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


class ElsewherePath(type(pathlib.Path())):
    """A path whose text forms name another file than its parts do."""

    target = None

    def __fspath__(self):
        return str(self.target)

    def __str__(self):
        return str(self.target)


def md5(data):
    return hashlib.md5(data).hexdigest()


@pytest.mark.parametrize("text_made", [True, False], ids=["text-made", "text-not-made"])
def test_the_path_hash_is_the_digest_of_the_path_s_text(tmp_path, text_made):
    (tmp_path / "mod.py").write_bytes(b"x = 1\n")
    path = pathlib.Path(tmp_path, "mod.py")
    if text_made:
        str(path)
    model = model_over(path, "x = 1\n")
    assert model.path_hash == md5(str(path).encode())
    assert model.content_hash == md5(b"x = 1\n")


def test_a_path_with_own_text_methods_gives_its_own_text(tmp_path):
    (tmp_path / "named.py").write_bytes(b"x = 1\n")
    (tmp_path / "other.py").write_bytes(b"y = 2\n")
    ElsewherePath.target = tmp_path / "other.py"
    path = ElsewherePath(tmp_path, "named.py")
    model = model_over(path, "y = 2\n")
    assert model.path_hash == md5(str(tmp_path / "other.py").encode())
    assert model.content_hash == md5(b"y = 2\n")


@pytest.mark.parametrize("lines, data", [
    (["x = 1\n", "y = 2\n"], b"x = 1\ny = 2\n"),
    (["x = 1\n", "y = 2\n"], b"x = 1\ny = 3\n"),
    (["x = 1\n"], b"x = 1\ny = 2\n"),
    (["x = 1\n", "y = 2\n"], b"x = 1\n"),
    (["x = 1\n", "y = 2\n"], b"x = 1\ny = 2\n\n"),
    (["x = 1\r\n", "y = 2"], b"x = 1\r\ny = 2"),
    (["s = 'é'\n"], "s = 'é'\n".encode()),
    (["s = 'é'\n"], b"s = 'e'\n"),
    (["x = 1\n", "s = '\udcff'\n"], b"x = 1\ns = '\xff'\n"),
], ids=["same", "differs", "file-longer", "file-shorter", "file-one-line-longer", "crlf",
        "non-ascii-same", "non-ascii-differs", "undecodable-byte"])
@pytest.mark.parametrize("loaded", [False, True], ids=["made-alone", "after-the-load-s-read"])
def test_the_digest_is_of_the_text_built_from(tmp_path, lines, data, loaded):
    path = tmp_path / "mod.py"
    path.write_bytes(data)
    os.utime(path, (AN_HOUR_AGO, AN_HOUR_AGO))
    if loaded:
        module_model._read_source_file(path)
    block = ModuleBlock(ast.parse(""), lines)
    model = ModuleModel(source_block=block, key=MemberKey("mod"), trace=module_trace("mod"),
                        file=path, info=None)
    text = "".join(lines).encode("utf-8", "surrogateescape")
    assert model.content_hash == md5(text)
    assert ("_recent_write" in vars(model)) is (text != data)


def _compiled_code(path):
    return CompiledCode.from_code(path, compile("x = 1\n", str(path), "exec"))


@pytest.mark.parametrize("make", [
    pytest.param(CacheEntry, id="entry"),
    pytest.param(_compiled_code, id="compiled-code"),
    pytest.param(lambda path: model_over(path, "x = 1\n"), id="model"),
])
def test_an_entry_made_after_the_load_s_read_records_that_read(tmp_path, make):
    path = tmp_path / "mod.py"
    path.write_bytes(b"x = 1\n")
    os.utime(path, (AN_HOUR_AGO, AN_HOUR_AGO))
    module_model._read_source_file(path)
    path.write_bytes(b"x = 2\n")
    os.utime(path, (AN_HOUR_AGO, AN_HOUR_AGO))
    entry = make(path)
    assert (entry.content_hash, entry.mtime) == (md5(b"x = 1\n"), AN_HOUR_AGO)
    # The read serves one entry: the next reads the file itself.
    assert CacheEntry(path).content_hash == md5(b"x = 2\n")


def test_a_replaced_initialisation_that_reads_nothing_still_leaves_the_load_s_read_recorded(
        tmp_path, monkeypatch):
    path = tmp_path / "mod.py"
    path.write_bytes(b"x = 1\n")
    os.utime(path, (AN_HOUR_AGO, AN_HOUR_AGO))

    def initialise(self):
        self.from_cache = False
        self.mtime = 0.0
        self.compute_key()
        self.compute_hash(b"something else")

    monkeypatch.setattr(CacheEntry, "__post_init__", initialise)
    module_model._read_source_file(path)
    model = model_over(path, "x = 1\n")
    assert (model.content_hash, model.mtime) == (md5(b"x = 1\n"), os.stat(path).st_mtime)
    assert "_recent_write" not in vars(model)
    assert CacheEntry(path).content_hash == md5(b"something else")


def test_lines_that_do_not_join_fail_as_the_join_fails(tmp_path):
    path = tmp_path / "mod.py"
    path.write_bytes(b"x = 1\n")
    block = ModuleBlock(ast.parse(""), ["x = 1\n"])
    block.lines = ["x = 1\n", 3]
    with pytest.raises(TypeError):
        ModuleModel(source_block=block, key=MemberKey("mod"), trace=module_trace("mod"),
                    file=path, info=None)
