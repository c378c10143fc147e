"""The source processor's exception types and the module-return hook."""

import builtins
import pickle
import threading

import pytest

from support.child import run_python
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.source_processor import (
    SourceProcessingError,
    SourceProcessorFailure,
    return_from_module,
)
from tamberlox.keldro.utils.hook_names import HookNames, hook_namespace

ERRORS = [SourceProcessingError, SourceProcessorFailure]


def test_the_two_errors_are_separate_exception_types():
    for error, other in (ERRORS, ERRORS[::-1]):
        assert issubclass(error, Exception)
        assert not issubclass(error, other)
        with pytest.raises(error):
            try:
                raise error
            except other:
                pytest.fail(f"a handler for {other.__name__} caught {error.__name__}")


@pytest.mark.parametrize("error", ERRORS)
def test_raised_without_arguments_the_text_is_empty_and_attributes_stick(error):
    with pytest.raises(error) as caught:
        raise error
    assert caught.value.args == ()
    assert str(caught.value) == ""
    caught.value.module = "app.views"
    assert caught.value.module == "app.views"


@pytest.mark.parametrize("error", ERRORS)
def test_errors_are_found_again_by_their_module_and_name(error):
    assert error.__module__ == "tamberlox.fast.modules.source_processor"
    assert type(pickle.loads(pickle.dumps(error()))) is error


def test_the_hook_is_bound_under_its_table_name():
    hook = getattr(hook_namespace, HookNames.return_from_module)
    assert hook is return_from_module
    assert builtins.__kv__.__return_from_module__ is return_from_module


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1, "two", None), {}), ((), {"frame": object(), "mode": "Restart"}),
     ((1,), {"x": 2})],
    ids=["no-arguments", "positional", "keyword", "both"],
)
def test_every_call_of_the_hook_raises_a_fresh_processing_error(args, kwargs):
    raised = []
    for _ in range(2):
        with pytest.raises(SourceProcessingError) as caught:
            builtins.__kv__.__return_from_module__(*args, **kwargs)
        assert str(caught.value) == ""
        raised.append(caught.value)
    assert raised[0] is not raised[1]


def test_the_hook_ends_an_executed_module_body_at_the_call():
    source = (
        "before = 1\n"
        "if before:\n"
        "    __kv__.__return_from_module__()\n"
        "after = 2\n"
    )
    namespace = {"__name__": "app.main"}
    with pytest.raises(SourceProcessingError):
        exec(compile(source, "app/main.py", "exec"), namespace)
    assert namespace["before"] == 1
    assert "after" not in namespace


def test_the_hook_raises_in_the_calling_thread():
    outcome = []

    def target():
        try:
            builtins.__kv__.__return_from_module__()
        except SourceProcessingError as error:
            outcome.append(error)

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    assert len(outcome) == 1


def test_importing_the_module_is_what_installs_the_hook():
    run_python(
        """
        from tamberlox.keldro.utils.hook_names import HookNames, hook_namespace
        name = HookNames.return_from_module
        assert not hasattr(hook_namespace, name)
        import tamberlox.fast.modules.source_processor as processor
        assert getattr(hook_namespace, name) is processor.return_from_module
        """
    )


def test_module_functions_and_logger():
    assert callable(source_processor.correct_line)
    assert source_processor.logger.name == "tamberlox_fast_native.modules.source_processor"
