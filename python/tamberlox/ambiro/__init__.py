"""Settings declared as annotated class attributes and read once from the process environment.

    class Ide(EnvGroup):
        server_port: Optional[int] = env_var(default=None)

    class Settings(Environ):
        verbose: bool = env_var(default=True)
        path: str = env_var(raw=True, default="")
        ide = Ide()

    settings = Settings(name="kv", load=True)

reads `verbose` from KV_VERBOSE, `ide.server_port` from KV_IDE_SERVER_PORT and `path` from PATH
(a raw setting is named without the group prefix and its text is taken as it is).
"""

import os
import typing

__all__ = ["EnvError", "EnvGroup", "Environ", "env_var"]

_TRUE_TEXTS = frozenset({"1", "true", "yes"})
_FALSE_TEXTS = frozenset({"0", "false", "no"})


class EnvError(ValueError):
    """A variable holds text that does not convert to the setting's type."""

    def __init__(self, variable, value, type_name, hint=""):
        super().__init__(f'{variable}="{value}" is not a valid {type_name}{hint}')
        self.variable = variable
        self.value = value


class EnvVar:
    """The declaration of one setting: its default and whether its variable is named raw."""

    __slots__ = ("default", "raw")

    def __init__(self, default, raw):
        self.default = default
        self.raw = raw

    def __repr__(self):
        return f"env_var(default={self.default!r}, raw={self.raw})"


def env_var(default=None, *, raw=False):
    """Declares a setting; without a default an unset variable reads None."""
    return EnvVar(default, raw)


def _to_bool(variable, text):
    word = text.strip().lower()
    if word in _TRUE_TEXTS:
        return True
    if word in _FALSE_TEXTS:
        return False
    raise EnvError(variable, text, "bool", " (use 1, 0, true, false, yes or no)")


def _value_type(annotation):
    """The type to convert to, and whether None is allowed (Optional[X])."""
    if typing.get_origin(annotation) is typing.Union:
        args = [arg for arg in typing.get_args(annotation) if arg is not type(None)]
        if len(args) == 1:
            return args[0], True
    return annotation, False


def _convert(variable, text, annotation):
    value_type, optional = _value_type(annotation)
    # An optional setting set to empty text counts as not set.
    if optional and text == "":
        return None
    if value_type is str or value_type is typing.Any:
        return text
    if value_type is bool:
        return _to_bool(variable, text)
    # int, float, pathlib.Path and any other type that takes its text form.
    try:
        return value_type(text)
    except (TypeError, ValueError):
        raise EnvError(variable, text, getattr(value_type, "__name__", str(value_type))) from None


class _Declarations:
    """What a root and a nested group share: settings, nested groups, and reading them."""

    def __init__(self):
        for name, declaration in self._settings().items():
            setattr(self, name, declaration.default)
        # Each object gets groups of its own; the declared instances stay as they are.
        for name, group in self._groups().items():
            setattr(self, name, type(group)())

    @classmethod
    def _members(cls):
        members = {}
        for klass in reversed(cls.__mro__):
            members.update(vars(klass))
        return members

    @classmethod
    def _settings(cls):
        return {name: value for name, value in cls._members().items() if isinstance(value, EnvVar)}

    @classmethod
    def _groups(cls):
        return {name: value for name, value in cls._members().items() if isinstance(value, EnvGroup)}

    def _load(self, prefix, environ):
        hints = typing.get_type_hints(type(self))
        for name, declaration in self._settings().items():
            variable = name.upper() if declaration.raw else prefix + name.upper()
            text = environ.get(variable)
            if text is not None:
                setattr(self, name, _convert(variable, text, hints.get(name, str)))
        for name in self._groups():
            getattr(self, name)._load(f"{prefix}{name.upper()}_", environ)

    def __repr__(self):
        names = list(self._settings()) + list(self._groups())
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in names)
        return f"{type(self).__name__}({fields})"


class EnvGroup(_Declarations):
    """A group of settings, nested in an Environ subclass as a class attribute."""


class Environ(_Declarations):
    """The root of the settings; `name` is the prefix of its variables, `load` reads them now."""

    def __init__(self, name="", load=False):
        super().__init__()
        if load:
            self._load(f"{name.upper()}_" if name else "", os.environ)

