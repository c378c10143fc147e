"""The disk caches of models and of compiled code."""

import dataclasses
import hashlib
import inspect
import marshal
import os

import pytest

from support.member_trees import member_at
from support.module_models import AN_HOUR_AGO, make_model, write_source
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.keldro import environ
from tamberlox.keldro.foundation import constants
from tamberlox.keldro.source_analysis.module_model import (
    CompiledCode,
    CompiledCodeCache,
    ModuleCache,
    ModuleModel,
)
from tamberlox.keldro.utils.file_cache import CacheEntry, FileCache

SOURCE = """\
import os


class C:
    def m(self):
        return 1


def f(a=1):
    return a


def f(a=2):
    return a
"""

@pytest.fixture(autouse=True)
def caching_on(monkeypatch):
    monkeypatch.setattr(environ.env, "cache", True)


@pytest.fixture(autouse=True)
def home_dir(tmp_path, monkeypatch):
    path = tmp_path / "home" / ".tamberlox"
    monkeypatch.setattr(constants, "HOME_DIR", path)
    return path


@pytest.fixture
def root(tmp_path):
    return tmp_path / "project"


@pytest.fixture
def source(root):
    return write_source(root / "pkg" / "mod.py", SOURCE)


@pytest.fixture
def caches(root):
    return {
        "sources": ModuleCache(root=root, name="sources"),
        "debug": CompiledCodeCache(root=root, name="debug"),
        "run": CompiledCodeCache(root=root, name="run"),
    }


def compiled(path):
    return compile(path.read_text(), str(path), "exec")


def edit(path, text):
    write_source(path, text, mtime=AN_HOUR_AGO + 60)


def touch(path):
    os.utime(path, (AN_HOUR_AGO + 120, AN_HOUR_AGO + 120))


def test_class_shapes():
    assert issubclass(ModuleCache, FileCache) and issubclass(CompiledCodeCache, FileCache)
    assert issubclass(CompiledCode, CacheEntry)
    for cache_class in (ModuleCache, CompiledCodeCache):
        assert list(inspect.signature(cache_class).parameters) == list(
            inspect.signature(FileCache).parameters
        )
    assert list(inspect.signature(CompiledCode).parameters) == ["file"]
    assert [f.name for f in dataclasses.fields(CompiledCode)][-1] == "value"
    assert CompiledCode.__hash__ is None


# --- compiled code ---

def test_code_round_trip_gives_equal_code_that_runs(source):
    code = compiled(source)
    entry = CompiledCode.from_code(source, code)
    assert isinstance(entry.value, bytes) and entry.value == marshal.dumps(code)
    back = entry.to_code()
    assert back == code
    assert back.co_consts == code.co_consts and back.co_names == code.co_names
    namespace = {}
    exec(back, namespace)
    assert namespace["f"]() == 2
    assert entry.to_code() == code


def test_from_code_makes_a_compiled_code_whatever_class_it_is_called_on(source):
    @dataclasses.dataclass
    class Derived(CompiledCode):
        pass

    entry = Derived.from_code(source, compiled(source))
    assert type(entry) is CompiledCode
    assert entry.file == source
    assert entry.content_hash == hashlib.md5(source.read_bytes()).hexdigest()


def test_from_code_with_unserialisable_code_makes_no_entry(source):
    with pytest.raises(ValueError):
        CompiledCode.from_code(source, object())


def test_from_code_for_a_missing_file_fails(root):
    with pytest.raises(FileNotFoundError):
        CompiledCode.from_code(root / "absent.py", compile("x = 1", "x", "exec"))


def test_to_code_of_damaged_data_raises(source):
    entry = CompiledCode.from_code(source, compiled(source))
    entry.value = b"\x00garbage"
    with pytest.raises((ValueError, EOFError, TypeError)):
        entry.to_code()


def test_entry_made_by_its_constructor_has_no_value(source):
    with pytest.raises(AttributeError):
        CompiledCode(source).value


@pytest.mark.parametrize("name", ["debug", "run"])
def test_saved_code_loads_again(caches, source, name):
    code = compiled(source)
    caches[name].save(CompiledCode.from_code(source, code))
    loaded = caches[name].load(source)
    assert loaded.from_cache is True
    assert loaded.to_code() == code


def test_caches_of_one_root_lie_apart_and_hold_one_entry_per_file(caches, source):
    assert len({cache.path for cache in caches.values()}) == 3
    cache = caches["run"]
    cache.save(CompiledCode.from_code(source, compile("x = 1", str(source), "exec")))
    cache.save(CompiledCode.from_code(source, compiled(source)))
    entries = list(cache.path.glob("*.pkl"))
    assert [p.name for p in entries] == [hashlib.md5(str(source).encode()).hexdigest() + ".pkl"]
    assert cache.load(source).to_code() == compiled(source)
    assert caches["debug"].load(source) is None


def test_edited_code_does_not_load_touched_code_does(caches, source):
    cache = caches["run"]
    cache.save(CompiledCode.from_code(source, compiled(source)))
    touch(source)
    assert cache.load(source) is not None
    edit(source, SOURCE + "y = 1\n")
    assert cache.load(source) is None


def test_caching_off_loads_and_saves_nothing(caches, source, monkeypatch):
    monkeypatch.setattr(environ.env, "cache", False)
    cache = caches["sources"]
    cache.save(make_model(source))
    assert not list(cache.path.glob("*.pkl"))
    assert cache.load(source) is None


# --- models ---

def test_saved_model_loads_rebound_to_the_file_lines(caches, source):
    model = make_model(source)
    cache = caches["sources"]
    cache.save(model)
    assert (cache.path / (model.path_hash + ".pkl")).exists()
    loaded = cache.load(source)
    assert loaded == model
    assert loaded.from_cache is True
    assert loaded.key == MemberKey("pkg.mod")
    assert loaded.info is NotImplemented
    assert loaded.block.lines == model.block.lines
    assert member_at(loaded, "C.m").block.text == member_at(model, "C.m").block.text
    # A redefinition's block describes the same file and gets its lines back too.
    redefinition = member_at(loaded, "f").redefinitions[0]
    assert redefinition.block.lines is loaded.block.lines
    assert redefinition.block.text == "def f(a=2):\n    return a"


def test_loading_a_model_stores_no_empty_redefinitions(caches, source):
    cache = caches["sources"]
    cache.save(make_model(source))
    loaded = cache.load(source)
    # Only the function defined twice holds a list of redefinitions; the others read theirs
    # afresh when asked.
    method = member_at(loaded, "C.m")
    assert "redefinitions" not in vars(method)
    assert "redefinitions" in vars(member_at(loaded, "f"))
    assert method.redefinitions == []


def test_loading_a_model_stores_no_empty_members(caches, source):
    cache = caches["sources"]
    cache.save(make_model(source))
    loaded = cache.load(source)
    # A function without nested definitions reads its members afresh when asked; a class keeps
    # its own, and their blocks got the lines back.
    method = member_at(loaded, "C.m")
    assert "members" not in vars(method) and "members" in vars(member_at(loaded, "C"))
    assert method.block.lines is loaded.block.lines
    assert method.members == {} and vars(method)["members"] is method.members
    # A model without `from` imports holds none of them until they are asked for.
    assert "from_imports" not in vars(loaded)
    assert loaded.from_imports == {} and loaded.from_imports is loaded.from_imports


def test_loaded_model_is_not_written_back_while_fresh(caches, source):
    cache = caches["sources"]
    cache.save(make_model(source))
    entry_file = cache.path / (make_model(source).path_hash + ".pkl")
    os.utime(entry_file, (0, 0))
    loaded = cache.load(source)
    loaded.info = object()
    cache.save(loaded)
    assert entry_file.stat().st_mtime == 0
    cache.save(make_model(source))
    assert entry_file.stat().st_mtime != 0


def test_edited_model_does_not_load_touched_model_does(caches, source):
    cache = caches["sources"]
    cache.save(make_model(source))
    touch(source)
    assert cache.load(source) is not None
    edit(source, SOURCE.replace("return 1", "return 2"))
    assert cache.load(source) is None


def test_model_built_from_older_text_never_loads_for_the_newer_file(caches, source):
    # The file changed between being read for parsing and the model being made.
    model = make_model(source, text=SOURCE.replace("return 1", "return 0"))
    caches["sources"].save(model)
    assert caches["sources"].load(source) is None
    caches["sources"].save(make_model(source))
    assert caches["sources"].load(source) is not None


def test_lines_come_from_the_bytes_the_digest_was_checked_on(caches, source, monkeypatch):
    cache = caches["sources"]
    cache.save(make_model(source))
    assert cache.load(source) is not None
    changed = SOURCE.replace("return 1", "return 3")
    real_load = FileCache.load

    def load_then_edit(self, file):
        # The file changes right after the generic cache has judged it fresh.
        entry = real_load(self, file)
        source.write_text(changed)
        os.utime(source, (AN_HOUR_AGO, AN_HOUR_AGO))
        return entry

    monkeypatch.setattr(FileCache, "load", load_then_edit)
    assert cache.load(source) is None


def test_a_cached_model_sees_the_lines_a_load_reads(caches, root):
    """Every line end of the file, "\r\n" and a lone "\r" too, is a "\n" in the lines, as
    a load of the file reads them."""
    data = b"x = 1\r\ny = '\x0c'\rz = 3\n"
    path = root / "pkg" / "crlf.py"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (AN_HOUR_AGO, AN_HOUR_AGO))
    text = data.decode()
    lines = ["x = 1\r\n", "y = '\x0c'\r", "z = 3\n"]
    import ast

    from tamberlox.keldro.source_analysis.module_model import ModuleBlock
    from support.member_trees import module_trace

    model = ModuleModel(source_block=ModuleBlock(ast.parse(text), lines), key=MemberKey("crlf"),
                        trace=module_trace("crlf"), file=path, info=None)
    caches["sources"].save(model)
    assert caches["sources"].load(path).block.lines == ["x = 1\n", "y = '\x0c'\n", "z = 3\n"]
