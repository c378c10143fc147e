"""The per-file pickle cache: directory layout, version record, staleness, failures."""

import dataclasses
import hashlib
import json
import os
import pickle
import shutil
import sys
import threading
import time
from pathlib import Path
from unittest import mock

import pytest

from support.child import run_python
from support.log_records import RecordList
from tamberlox.keldro import environ
from tamberlox.keldro.foundation import constants, dev_options
from tamberlox.keldro.foundation.logs import LoggerFacade, log_manager
from tamberlox.keldro.selftest import test_harness
from tamberlox.keldro.telemetry.sanitizer import sanitizer
from tamberlox.keldro.utils import file_cache
from tamberlox.keldro.utils.file_cache import CacheEntry, FileCache

VERSION_RECORD = {"version": "0.9.1", "python_version": sys.version}
AN_HOUR_AGO = time.time() - 3600


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


@dataclasses.dataclass
class ModelEntry(CacheEntry):
    """A record kind with a field of its own, as the source analysis derives them."""

    text: str = ""


@pytest.fixture(autouse=True)
def caching_on(monkeypatch):
    monkeypatch.setattr(environ.env, "cache", True)


@pytest.fixture
def home_dir(tmp_path, monkeypatch):
    """A product home of this test alone."""
    path = tmp_path / "home" / ".tamberlox"
    monkeypatch.setattr(constants, "HOME_DIR", path)
    return path


@pytest.fixture
def root(tmp_path):
    path = tmp_path / "project"
    path.mkdir()
    return path


def write_source(path, text, mtime=AN_HOUR_AGO):
    """Writes a source file whose modification time lies safely in the past."""
    path.write_text(text)
    os.utime(path, (mtime, mtime))
    return path


@pytest.fixture
def source(root):
    return write_source(root / "module.py", "x = 1\n")


@pytest.fixture
def cache(home_dir, root):
    return FileCache(root, "sources")


@pytest.fixture
def records():
    """Records of every level that reach the system's logger while the test runs."""
    handler = RecordList()
    level = log_manager.level
    log_manager.logger.addHandler(handler)
    log_manager.set_level(10)
    yield handler.records
    log_manager.set_level(level)
    log_manager.logger.removeHandler(handler)


@pytest.fixture
def test_kind(monkeypatch):
    """Makes the process look like a self-test run of the given kind."""

    def set_kind(kind):
        monkeypatch.setattr(
            dev_options, "get_dev_options", lambda: dev_options.DevOptions(test_kind=kind)
        )

    return set_kind


def messages(records, levelname):
    return [r.getMessage() for r in records if r.levelname == levelname]


def test_module_exports_only_the_cache():
    assert list(file_cache.__all__) == ["FileCache"]
    assert FileCache.DIR_NAME == "cache"


def test_entry_records_its_file_when_made(source):
    entry = CacheEntry(source)
    assert [f.name for f in dataclasses.fields(CacheEntry)] == [
        "file", "from_cache", "key", "content_hash", "mtime",
    ]
    assert [f.name for f in dataclasses.fields(CacheEntry) if f.init] == ["file"]
    assert entry.from_cache is False
    assert entry.mtime == source.stat().st_mtime
    assert entry.key == md5(str(source)) == entry.path_hash
    assert entry.content_hash == hashlib.md5(source.read_bytes()).hexdigest()
    assert entry.is_stale is False


@pytest.mark.skipif(not Path("/proc/self/cmdline").exists(), reason="needs /proc")
def test_entry_reads_a_file_whose_status_understates_its_size():
    # /proc reports a size of 0 for a file of many bytes: the read goes on to the file's end.
    status = Path("/proc/self/cmdline")
    assert status.stat().st_size == 0
    entry = CacheEntry(status)
    assert entry.content_hash == hashlib.md5(status.read_bytes()).hexdigest()
    assert len(status.read_bytes()) > 1


def test_entry_reads_on_past_a_read_cut_short(source, monkeypatch):
    # A network or user-space file system may give fewer bytes than asked before the end.
    whole = source.read_bytes()
    assert len(whole) > 3
    real_read = os.read
    monkeypatch.setattr(os, "read", lambda fd, n: real_read(fd, min(n, 3)))
    entry = CacheEntry(source)
    monkeypatch.undo()
    assert entry.content_hash == hashlib.md5(whole).hexdigest()


def test_entry_for_a_missing_file_fails(root):
    with pytest.raises(FileNotFoundError):
        CacheEntry(root / "missing.py")


def test_unpickled_entry_keeps_the_values_of_its_making(source):
    entry = ModelEntry(source, text="model")
    write_source(source, "x = 2\n", mtime=AN_HOUR_AGO + 60)
    again = pickle.loads(pickle.dumps(entry, pickle.HIGHEST_PROTOCOL))
    assert again == entry and again.__dict__ == entry.__dict__
    assert again.is_stale is True


def test_directory_layout(home_dir, root, source):
    cache = FileCache(root, "sources")
    assert cache.path == home_dir / "cache" / md5(str(root)) / "sources"
    assert cache.info_file == cache.path / "info.json"
    assert cache.info_file.read_text("utf-8") == json.dumps(VERSION_RECORD)
    assert json.loads(cache.info_file.read_text("utf-8")) == cache.info == VERSION_RECORD
    assert cache.logger == LoggerFacade("SourcesCache", log_manager)

    entry = ModelEntry(source, text="model")
    cache.save(entry)
    assert sorted(p.name for p in cache.path.iterdir()) == [md5(str(source)) + ".pkl", "info.json"]
    stored = (cache.path / (md5(str(source)) + ".pkl")).read_bytes()
    assert stored == pickle.dumps(entry, pickle.HIGHEST_PROTOCOL)


@pytest.mark.parametrize(
    "name, logger_name", [("sources", "SourcesCache"), ("deBUG", "DebugCache"), ("r", "RCache")]
)
def test_logger_name(home_dir, root, name, logger_name):
    assert FileCache(root, name).logger.name == logger_name


def test_caches_of_one_root_share_a_directory(home_dir, root, tmp_path):
    assert FileCache(root, "run").path.parent == FileCache(root, "debug").path.parent
    other = tmp_path / "other"
    assert FileCache(other, "run").path.parent != FileCache(root, "run").path.parent


def test_saved_record_loads_in_a_fresh_process(tmp_path, monkeypatch, root, source):
    home = tmp_path / "child-home"
    monkeypatch.setattr(constants, "HOME_DIR", home / ".tamberlox")
    FileCache(root, "sources").save(CacheEntry(source))
    result = run_python(
        f"""
        from pathlib import Path
        from tamberlox.keldro.utils.file_cache import FileCache
        entry = FileCache(Path({str(root)!r}), "sources").load(Path({str(source)!r}))
        print(type(entry).__module__, type(entry).__qualname__, entry.from_cache, entry.file)
        """,
        env={"HOME": str(home)},
    )
    assert result.stdout.split() == [
        "tamberlox.keldro.utils.file_cache", "CacheEntry", "True", str(source),
    ]


def test_load_gives_back_the_saved_record(cache, source, records):
    entry = ModelEntry(source, text="model")
    cache.save(entry)
    loaded = cache.load(source)
    assert type(loaded) is ModelEntry
    assert loaded.text == "model" and loaded.from_cache is True
    assert {**loaded.__dict__, "from_cache": False} == entry.__dict__
    assert f'Saved for file "{sanitizer.path(source)}"' in messages(records, "DEBUG")
    assert f"Loaded for file {sanitizer.path(source)}" in messages(records, "DEBUG")


class Kinds:
    @dataclasses.dataclass
    class Nested(CacheEntry):
        """A record kind that pickles under a dotted qualified name."""

        size: int = 0


@pytest.fixture
def fresh_kind_module(tmp_path, monkeypatch):
    """A module of record kinds that is on the path but not loaded when a record is read."""
    name = f"record_kinds_{os.getpid()}_{id(tmp_path)}"
    (tmp_path / f"{name}.py").write_text(
        "import dataclasses\n"
        "from tamberlox.keldro.utils.file_cache import CacheEntry\n"
        "@dataclasses.dataclass\n"
        "class Fresh(CacheEntry):\n"
        "    size: int = 0\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    yield name
    sys.modules.pop(name, None)


@pytest.mark.parametrize("kind", ["nested", "not loaded"])
def test_records_of_any_kind_load_as_their_own_class(cache, source, kind, fresh_kind_module):
    if kind == "nested":
        record_class = Kinds.Nested
    else:
        record_class = __import__(fresh_kind_module).Fresh
    cache.save(record_class(source, size=7))
    if kind == "not loaded":
        del sys.modules[fresh_kind_module]
    loaded = cache.load(source)
    assert type(loaded).__qualname__ == record_class.__qualname__
    assert type(loaded).__module__ == record_class.__module__
    assert loaded.size == 7 and loaded.from_cache is True
    assert fresh_kind_module in sys.modules or kind == "nested"


def test_a_load_does_not_go_through_the_import_function(cache, source):
    # While a program runs, builtins.__import__ is the import hook: a load must not report the
    # record's modules as imports of the program.
    cache.save(Kinds.Nested(source, size=3))
    calls = []
    real_import = __import__

    def recording_import(name, *args, **kwargs):
        calls.append(name)
        return real_import(name, *args, **kwargs)

    with mock.patch("builtins.__import__", recording_import):
        loaded = cache.load(source)
    assert type(loaded) is Kinds.Nested and loaded.size == 3
    record_modules = {Kinds.__module__, "pathlib", "builtins"}
    assert record_modules.isdisjoint(calls)


def test_a_record_naming_a_missing_class_is_a_miss(cache, source, records):
    record = Kinds.Nested(source)
    cache.save(record)
    stored = cache.path / (md5(str(source)) + ".pkl")
    data = stored.read_bytes().replace(b"Nested", b"Absent")
    stored.write_bytes(data)
    assert cache.load(source) is None
    assert messages(records, "WARNING") == ["Couldn't load sources"]


@pytest.mark.parametrize("blocked_by", ["a file", "a loop of links"])
def test_a_record_path_that_names_no_file_is_a_plain_miss(cache, source, records, blocked_by):
    stored = cache.path / (md5(str(source)) + ".pkl")
    if blocked_by == "a file":
        # The cache's folder is a file: the record's path goes through it.
        shutil.rmtree(cache.path, ignore_errors=True)
        cache.path.write_text("not a folder")
    else:
        cache.path.mkdir(parents=True, exist_ok=True)
        stored.symlink_to(stored)
    assert cache.load(source) is None
    assert records == []


def test_nothing_stored_loads_nothing_without_a_word(cache, source, records):
    assert cache.load(source) is None
    assert records == []


def test_touched_but_unchanged_file_keeps_its_record(cache, source):
    cache.save(CacheEntry(source))
    os.utime(source, (AN_HOUR_AGO + 60, AN_HOUR_AGO + 60))
    loaded = cache.load(source)
    assert loaded is not None and loaded.mtime == AN_HOUR_AGO


def test_changed_file_is_stale(cache, source, records):
    cache.save(CacheEntry(source))
    write_source(source, "x = 2\n", mtime=AN_HOUR_AGO + 60)
    stored = cache.path / (md5(str(source)) + ".pkl")
    assert cache.load(source) is None
    assert messages(records, "DEBUG")[-1] == f"Stale cache {sanitizer.path(stored)}, not loading"
    assert stored.exists()
    cache.save(CacheEntry(source))
    assert cache.load(source) is not None


def test_unchanged_time_vouches_for_an_old_record(cache, source):
    """The time alone decides for a file last written well before its record was made."""
    entry = CacheEntry(source)
    write_source(source, "x = 2\n", mtime=entry.mtime)
    assert entry.is_stale is False


def test_write_after_reading_in_the_same_time_tick_is_stale(cache, root):
    """A record made just after a write cannot trust the time: a second write within the same
    tick of the file system's clock keeps it, so such a record is judged by its bytes."""
    source = root / "fresh.py"
    source.write_text("x = 1\n")
    first_write = source.stat()
    entry = CacheEntry(source)
    assert entry.content_hash == hashlib.md5(b"x = 1\n").hexdigest()
    # The developer saves again before the record is stored; the clock has not moved on.
    source.write_text("x = 2\n")
    os.utime(source, ns=(first_write.st_atime_ns, first_write.st_mtime_ns))
    assert source.stat().st_mtime == entry.mtime

    cache.save(entry)
    assert FileCache(root, "sources").load(source) is None
    source.write_text("x = 1\n")
    assert FileCache(root, "sources").load(source) is not None


def test_deleted_source_is_a_failed_load(cache, source, records):
    cache.save(CacheEntry(source))
    source.unlink()
    assert cache.load(source) is None
    [warning] = [r for r in records if r.levelname == "WARNING"]
    assert warning.getMessage() == "Couldn't load sources"
    assert "FileNotFoundError" in warning.data["traceback"]


@pytest.mark.parametrize("damage", [b"", b"not a pickle", b"\x80\x05\x95garbage"])
def test_damaged_pickle_is_a_failed_load_and_the_next_save_mends_it(cache, source, records, damage):
    cache.save(CacheEntry(source))
    stored = cache.path / (md5(str(source)) + ".pkl")
    stored.write_bytes(damage)
    assert cache.load(source) is None
    assert messages(records, "WARNING") == ["Couldn't load sources"]
    cache.save(CacheEntry(source))
    assert cache.load(source) is not None


def test_failed_load_reaches_the_caller_only_in_unit_self_tests(cache, source, test_kind):
    cache.save(CacheEntry(source))
    (cache.path / (md5(str(source)) + ".pkl")).write_bytes(b"not a pickle")
    test_kind("integr")
    assert cache.load(source) is None
    test_kind(test_harness.TestKind.unit)
    with pytest.raises(pickle.UnpicklingError):
        cache.load(source)


def test_self_test_runs_keep_the_cache_in_the_project(home_dir, root, source, test_kind, monkeypatch):
    test_kind("e2e")
    hooks = mock.MagicMock()
    monkeypatch.setattr(test_harness, "test_hooks", hooks)
    cache = FileCache(root, "sources")
    assert cache.path == root / ".tamberlox" / "sources"
    cache.save(CacheEntry(source))
    assert cache.load(source) is not None
    hooks.record_cache_hit.assert_called_once_with("sources", source)
    assert not home_dir.exists()


def test_relative_and_absolute_path_texts_are_different_records(cache, source, monkeypatch):
    monkeypatch.chdir(source.parent)
    cache.save(CacheEntry(source))
    assert cache.load(Path(source.name)) is None
    assert cache.load(source) is not None


def test_saving_a_fresh_record_from_the_cache_writes_nothing(cache, source):
    cache.save(CacheEntry(source))
    stored = cache.path / (md5(str(source)) + ".pkl")
    loaded = cache.load(source)
    stored.unlink()
    cache.save(loaded)
    assert not stored.exists()
    write_source(source, "x = 2\n", mtime=AN_HOUR_AGO + 60)
    cache.save(loaded)
    assert stored.exists()


@pytest.mark.parametrize(
    "info_text, level, message",
    [
        (json.dumps({**VERSION_RECORD, "version": "0.9.0"}), "INFO", "Incompatible cache. Deleting."),
        (json.dumps({**VERSION_RECORD, "python_version": "3.9.1"}), "INFO", "Incompatible cache. Deleting."),
        (json.dumps({"version": "0.9.1"}), "INFO", "Incompatible cache. Deleting."),
        ("[]", "INFO", "Incompatible cache. Deleting."),
        ("{not json", "ERROR", "Error during decoding cache info file"),
        (b"\xff\xfe{}", "ERROR", "Error during decoding cache info file"),
    ],
)
def test_foreign_or_damaged_version_record_discards_the_cache(
    cache, root, source, records, info_text, level, message
):
    cache.save(CacheEntry(source))
    if isinstance(info_text, bytes):
        cache.info_file.write_bytes(info_text)
    else:
        cache.info_file.write_text(info_text, "utf-8")
    records.clear()

    again = FileCache(root, "sources")
    assert sorted(p.name for p in again.path.iterdir()) == ["info.json"]
    assert again.info_file.read_text("utf-8") == json.dumps(VERSION_RECORD)
    assert again.info == VERSION_RECORD
    assert (records[0].levelname, records[0].getMessage()) == (level, message)
    if level == "ERROR":
        assert "traceback" in records[0].data


def test_matching_version_record_keeps_the_records(cache, root, source, records):
    cache.save(CacheEntry(source))
    records.clear()
    assert FileCache(root, "sources").load(source) is not None
    assert [r.levelname for r in records] == ["DEBUG"]


def test_missing_version_record_resets_silently_and_calls_the_hook(cache, root, source, records):
    cache.save(CacheEntry(source))
    cache.info_file.unlink()
    resets = []

    class CountingCache(FileCache):
        def on_reset(self):
            resets.append(sorted(p.name for p in self.path.iterdir()))

    records.clear()
    CountingCache(root, "sources")
    assert resets == [[]]
    assert records == []


def test_caching_off_neither_reads_nor_writes(cache, root, source, monkeypatch):
    cache.save(CacheEntry(source))
    stored = cache.path / (md5(str(source)) + ".pkl")
    monkeypatch.setattr(environ.env, "cache", False)

    assert cache.load(source) is None
    other = FileCache(root / "elsewhere", "sources")
    assert not other.path.exists()
    assert other.info_file is None and other.info is None
    other.save(CacheEntry(source))
    assert not other.path.exists()

    stored.unlink()
    cache.save(CacheEntry(source))
    assert not stored.exists()


@dataclasses.dataclass
class UnpicklableEntry(CacheEntry):
    """A record whose value cannot be pickled, as a model too deep for the pickler."""

    value: object = None


@pytest.mark.parametrize(
    "value, error",
    [(threading.Lock(), "TypeError"), ("deep", "RecursionError")],
    ids=["unpicklable", "too deep"],
)
def test_a_failed_save_keeps_the_earlier_record_whole_and_logs(cache, source, records, value, error):
    cache.save(CacheEntry(source))
    stored = cache.path / (md5(str(source)) + ".pkl")
    earlier = stored.read_bytes()
    if value == "deep":
        value = []
        for _ in range(sys.getrecursionlimit() * 2):
            value = [value]
    write_source(source, "x = 2\n", mtime=AN_HOUR_AGO + 60)
    assert cache.save(UnpicklableEntry(source, value=value)) is None
    [warning] = [r for r in records if r.levelname == "WARNING"]
    assert warning.getMessage() == f'Couldn\'t save sources for file "{sanitizer.path(source)}"'
    assert error in warning.data["traceback"]
    # Nothing half-written: the earlier record is as it was, and now stale, so a load misses.
    assert stored.read_bytes() == earlier
    assert sorted(path.name for path in cache.path.iterdir()) == sorted(["info.json", stored.name])
    assert cache.load(source) is None


def test_a_failed_save_reaches_the_caller_only_in_unit_self_tests(cache, source, test_kind):
    test_kind("integr")
    cache.save(UnpicklableEntry(source, value=threading.Lock()))
    test_kind(test_harness.TestKind.unit)
    with pytest.raises(TypeError):
        cache.save(UnpicklableEntry(source, value=threading.Lock()))
