"""Classes built from C++ behave as classes written in Python would.

Each case picks a class of the core that relies on one trait of the class builder: dataclass
fields and generated methods, a C++ `__init__` (which pybind11 would treat as a constructor of
its own types if it were named so internally), C++ methods on a subclass of a library class,
and subclassing by developer code.
"""

import dataclasses
import logging
import logging.handlers
import pickle


def test_dataclass_fields_keep_declaration_order_and_defaults():
    from tamberlox.keldro.public import Module, Object

    assert [f.name for f in dataclasses.fields(Object)] == ["py_obj", "module", "name", "fullname", "namespace"]
    module_fields = {f.name: f for f in dataclasses.fields(Module)}
    assert list(module_fields) == ["py_obj", "module", "name", "fullname", "namespace", "path"]
    assert module_fields["module"].init is False
    assert Object.__hash__ is None


def test_cpp_init_runs_on_a_plain_python_object():
    from tamberlox.keldro.telemetry.sanitizer import Sanitizer

    first, second = Sanitizer(), Sanitizer()
    assert first.pseudonyms == {} and first.pseudonyms is not second.pseudonyms


def test_cpp_methods_bind_self_on_library_subclasses():
    from tamberlox.keldro.foundation.logs import BufferedHandler, CoreLogger

    assert issubclass(CoreLogger, logging.Logger)
    assert issubclass(BufferedHandler, logging.handlers.BufferingHandler)
    handler = BufferedHandler()
    record = logging.makeLogRecord({"levelno": logging.WARNING})
    assert handler.shouldFlush(record) is True


def test_names_point_back_to_the_module():
    from tamberlox.keldro.foundation.errors import UserError
    from tamberlox.keldro.foundation.dev_options import DevOptions

    for cls, module in [(UserError, "tamberlox.keldro.foundation.errors"), (DevOptions, "tamberlox.keldro.foundation.dev_options")]:
        assert cls.__module__ == module
        assert cls.__qualname__ == cls.__name__


def test_developer_code_can_subclass_and_pickle():
    from tamberlox.keldro.public import Function

    class Mine(Function):
        pass

    mine = Mine(py_obj=len, module=None, name="len", fullname="builtins.len", namespace="")
    assert repr(mine) == "builtins.len: Mine"
    original = Function(py_obj=len, module=None, name="len", fullname="builtins.len", namespace="")
    assert pickle.loads(pickle.dumps(original)) == original
