"""The self-test kinds and the hooks object of an ordinary run."""

import pytest

from tamberlox.keldro.selftest import test_harness
from tamberlox.keldro.selftest.test_harness import test_hooks

Kind = test_harness.TestKind  # not bound as TestKind: pytest would try to collect it


@pytest.mark.parametrize("member, text", [("UNIT", "unit"), ("INTEGR", "integr"), ("E2E", "e2e"), ("CLUSTER", "cluster")])
def test_kinds_are_texts_with_lower_case_aliases(member, text):
    kind = Kind[member]
    assert kind == text and Kind(text) is kind
    assert getattr(Kind, text) is kind


def test_only_four_kinds():
    assert [kind.value for kind in Kind] == ["unit", "integr", "e2e", "cluster"]


def test_hooks_of_an_ordinary_run_do_nothing():
    for hook in ["on_package_import", "start", "on_startup", "on_page_reload", "on_exit"]:
        getattr(test_hooks, hook)()
    test_hooks.on_reload([])
    test_hooks.record_cache_hit("sources", "/x.py")
    test_hooks.record_ide_event({"ID": "StackUpdate"})
    test_hooks.delayed_crash("Startup error")


def test_exported_names():
    assert list(test_harness.__all__) == ["TestKind", "test_hooks"]
