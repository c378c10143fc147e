"""The index fields of ModuleDiff are properties whose accessors are plain C functions: called on
their own, they settle the owed indexes and raise what the instance dictionary calls for."""

import pytest

from support.module_models import model_of
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff

TEXT = "x = 1\ndef f(a=x):\n    return a\n"


@pytest.fixture
def model(tmp_path):
    return model_of(tmp_path, TEXT)


@pytest.mark.parametrize("field", ["node_members", "node_parents"])
def test_accessors_called_directly_settle_the_owed_indexes(model, field):
    expected = dict(getattr(ModuleDiff(old=model, new=model), field))
    differ = ModuleDiff(old=model, new=model)
    accessors = getattr(ModuleDiff, field)
    assert "_indexes_pending" in vars(differ)
    assert accessors.fget(differ) == expected and expected
    assert "_indexes_pending" not in vars(differ)
    replacement = {}
    assert accessors.fset(differ, replacement) is None
    assert getattr(differ, field) is replacement
    assert accessors.fdel(differ) is None
    with pytest.raises(AttributeError) as missing:
        accessors.fget(differ)
    assert missing.value.args == (field,)
    with pytest.raises(AttributeError):
        accessors.fdel(differ)


@pytest.mark.parametrize(
    "accessor, args, error, message",
    [("fget", (object(),), TypeError, "without __dict__"),
     ("fset", (object(), {}), TypeError, "without __dict__"),
     ("fdel", (object(),), TypeError, "without __dict__"),
     ("fset", (object(),), TypeError, "")],
    ids=["get", "set", "delete", "set-one-argument"])
def test_accessors_refuse_what_they_cannot_serve(accessor, args, error, message):
    with pytest.raises(error, match=message):
        getattr(ModuleDiff.node_members, accessor)(*args)
