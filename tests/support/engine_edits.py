"""Random versions of one small module for the randomized test of the reload engine.

A version is a choice of one variant per slot; the module's text is the slots' texts in a fixed
order. Each edit family is one `Slot` of the table: its variants are whole texts (a class body
slot is indented into its class), `None` where the family may be absent. A bad version is a good
one spoilt by one `Spoiler`: a syntax error, a statement that raises when it runs, a value that
raises when it is evaluated, or a class given another base.

Values that other statements read (the constant `K`) are read only inside functions, so a fresh
import and the reloaded module agree: a reload runs the changed statements only.

`observe` describes a module by what a program sees of it (names, call results on fixed inputs,
class attributes, container contents, enum members, dataclass fields), in plain values that two
imports of the same text give alike.
"""

import dataclasses
import enum
import inspect
import random
from typing import List, Optional, Sequence

PREAMBLE = '''\
import dataclasses
import enum
import functools


def _deco(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return ("deco", fn(*args, **kwargs))

    return wrapper


def _twice(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return ("twice", fn(*args, **kwargs), fn(*args, **kwargs))

    return wrapper


class _Base:
    origin = "base"


class _Other:
    origin = "other"
'''


@dataclasses.dataclass
class Slot:
    name: str
    variants: Sequence[Optional[str]]
    # The class whose body holds the slot, or None for a module-level slot.
    in_class: Optional[str] = None
    # Names bound by every variant; each is bound to the same kind of value in each variant, so
    # references taken at the start stay the live ones.
    stable: Sequence[str] = ()


def _decorated(decorators, body):
    return "".join(f"@{d}\n" for d in decorators) + f"def h(a=0):\n    return {body}\n"


def _methods(default, body, other):
    return (
        f"    def area(self, a={default}):\n        return {body}\n\n"
        f"    def describe(self):\n        return {other}\n"
    )


def _enum(members):
    body = "".join(f"    {name} = {value}\n" for name, value in members)
    return f"class Color(enum.Enum):\n{body}"


def _dataclass(fields):
    body = "".join(f"    {field}\n" for field in fields)
    return f"@dataclasses.dataclass\nclass Point:\n{body}"


FUNCTIONS = [
    Slot("constant", ["K = 1\n", "K = 2\n", 'K = "k"\n', "K = (1, 2)\n"], stable=["K"]),
    Slot(
        "function body",
        [
            "def f(a=1):\n    return a + 1\n",
            "def f(a=1):\n    return a * 2\n",
            "def f(a=1):\n    return [a, K]\n",
            "def f(a=1):\n    if a > 2:\n        return -a\n    return g(a)\n",
        ],
        stable=["f"],
    ),
    Slot(
        "function defaults",
        [
            "def g(a=1, *, b=2):\n    return (a, b)\n",
            "def g(a=5, *, b=2):\n    return (a, b)\n",
            'def g(a="x", *, b=None):\n    return (a, b)\n',
            "def g(a=1, *, b=(1, 2)):\n    return (a, b)\n",
        ],
        stable=["g"],
    ),
    Slot(
        "function decorators",
        [
            _decorated(decorators, body)
            for decorators in ([], ["_deco"], ["_twice"], ["_deco", "_twice"])
            for body in ("a + 5", "a * K")
        ],
        stable=["h"],
    ),
    Slot(
        "lambda",
        ["sq = lambda a=2: a * a\n", "sq = lambda a=2: a + 100\n", "sq = lambda a=3: -a\n"],
        stable=["sq"],
    ),
    Slot(
        "added and removed",
        [None, "def extra(a=1):\n    return a + 100\n", "extra = 5\n", "extra = [5, 6]\n"],
    ),
]

VALUES = [
    Slot(
        "dict items",
        [
            'TABLE = {"a": 1, "b": 2}\n',
            'TABLE = {"a": 1, "b": 3}\n',
            'TABLE = {"a": 1, "c": 4}\n',
            'TABLE = {"c": 4, "a": 0, "d": (1,)}\n',
        ],
        stable=["TABLE"],
    ),
    Slot(
        "list values",
        ["ITEMS = [1, 2, 3]\n", "ITEMS = [1, 2]\n", 'ITEMS = [3, 2, 1, "s"]\n', "ITEMS = []\n"],
        stable=["ITEMS"],
    ),
    Slot(
        "tuple values",
        ["PAIR = (1, 2)\n", "PAIR = (1, 2, 3)\n", 'PAIR = ("a", [1])\n', "PAIR = (7,)\n"],
        stable=["PAIR"],
    ),
    Slot(
        "imports",
        [
            "from math import floor as rounding\n",
            "from math import ceil as rounding\n",
            "from operator import neg as rounding\n",
        ],
    ),
    Slot(
        "import users",
        ["def use_import(a=7):\n    return rounding(a / 2)\n"],
        stable=["use_import"],
    ),
]

CLASS = [
    Slot("class header", ["class Shape(_Base):\n"], stable=["Shape"]),
    Slot(
        "class attributes",
        [
            '    sides = 3\n    label = "tri"\n',
            '    sides = 4\n    label = "quad"\n',
            "    sides = 3\n",
            '    sides = 6\n    label = ("hex", 6)\n    extra_attr = {"k": 1}\n',
        ],
        in_class="Shape",
    ),
    Slot(
        "methods",
        [
            _methods(2, "a * self.sides", '"shape"'),
            _methods(2, "a + self.sides", '"shape"'),
            _methods(5, "a * self.sides", "self.area() * 10"),
            _methods(2, "(a, K)", "[self.origin, K]"),
        ],
        in_class="Shape",
    ),
    Slot(
        "properties",
        [
            None,
            "    @property\n    def size(self):\n        return self.sides * 10\n",
            "    @property\n    def size(self):\n        return -self.sides\n",
        ],
        in_class="Shape",
    ),
]

ENUMS = [
    Slot(
        "enum members",
        [
            _enum([("RED", 1), ("GREEN", 2)]),
            _enum([("RED", 1), ("GREEN", 3)]),
            _enum([("RED", 1), ("GREEN", 2), ("BLUE", 4)]),
            _enum([("RED", '"r"'), ("BLUE", 4)]),
        ],
        stable=["Color"],
    ),
]

DATACLASSES = [
    Slot(
        "dataclass fields",
        [
            _dataclass(["x: int = 0", "y: int = 1"]),
            _dataclass(["x: int = 5", "y: int = 1"]),
            _dataclass(["x: int = 0", "y: int = 1", 'z: str = "z"']),
            _dataclass(["x: int = 0"]),
        ],
        stable=["Point"],
    ),
]

EXPORTS = [
    Slot(
        "__all__",
        [None, '__all__ = ["f", "g"]\n', '__all__ = ["f", "g", "h", "Shape", "TABLE"]\n'],
    ),
]


def render(slots: List[Slot], choice: dict) -> str:
    """The module's text for a choice of variant (by index) per slot name."""
    parts = [PREAMBLE]
    for slot in slots:
        text = slot.variants[choice[slot.name]]
        if text is None:
            continue
        if slot.in_class:
            parts[-1] += "\n" + text
        else:
            parts.append(text)
    return "\n\n".join(parts)


def decorators_of(text, name="h"):
    """The decorator lines of the function `name` in a text."""
    lines = text.splitlines()
    end = lines.index(f"def {name}(a=0):")
    start = end
    while start and lines[start - 1].startswith("@"):
        start -= 1
    return lines[start:end]


def stable_names(slots):
    return [name for slot in slots for name in slot.stable]


def edit(slots, choice, rng: random.Random, families=None):
    """A new choice with one to three families given another variant."""
    editable = [s for s in slots if len(s.variants) > 1 and (families is None or s.name in families)]
    new = dict(choice)
    for slot in rng.sample(editable, k=min(len(editable), rng.randint(1, 3))):
        new[slot.name] = rng.choice([i for i in range(len(slot.variants)) if i != choice[slot.name]])
    return new


@dataclasses.dataclass
class Spoiler:
    """Makes a bad version of a good text."""

    name: str
    # (text, rng) -> bad text, or None when the text has no place for this fault.
    spoil: object


def _insert_statement(statement):
    def spoil(text, rng):
        # Between two top-level statements, so the rest of the text stays as the edit made it.
        blocks = text.split("\n\n\n")
        place = rng.randint(1, len(blocks))
        return "\n\n\n".join(blocks[:place] + [statement] + blocks[place:])

    return spoil


def _replace(old, new):
    def spoil(text, rng):
        return text.replace(old, new, 1) if old in text else None

    return spoil


def _failing_value(text, rng):
    for old, new in (('"a": 1', '"a": 1 // 0'), ("ITEMS = [", 'ITEMS = [int("x"), ')):
        if old in text and rng.random() < 0.5:
            return text.replace(old, new, 1)
    return text.replace("PAIR = (", "PAIR = (1 // 0, ", 1)


SPOILERS = [
    Spoiler("syntax error", _insert_statement("def broken(:\n    pass\n")),
    Spoiler("exception at import", _insert_statement('_fail = int("not a number")\n')),
    Spoiler("exception in a value", _failing_value),
    Spoiler("base class change", _replace("class Shape(_Base):", "class Shape(_Other):")),
    Spoiler("added base class", _replace("class Shape(_Base):", "class Shape(_Base, _Other):")),
]


# Observation

CALLS = [(), (3,)]


def _is_dunder(name):
    return name.startswith("__") and name.endswith("__")


def plain(value, depth=0):
    """A value as plain data that two imports of the same text give alike."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, enum.Enum):
        return ("member", type(value).__name__, value.name)
    if depth > 4:
        return ("deep", type(value).__name__)
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [plain(v, depth + 1) for v in value])
    if isinstance(value, dict):
        return ("dict", sorted((repr(k), plain(v, depth + 1)) for k, v in value.items()))
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return ("instance", repr(value))
    if callable(value):
        return ("callable", getattr(value, "__name__", type(value).__name__))
    return ("object", type(value).__name__)


def calls_of(function, inputs=CALLS):
    results = []
    for args in inputs:
        try:
            results.append(plain(function(*args)))
        except Exception as error:  # the fresh import raises alike
            results.append(("raises", type(error).__name__))
    return results


def observe_instance(instance):
    """What a program sees of an instance of `Shape`, through the class's current namespace."""
    seen = {}
    for name, value in sorted(vars(type(instance)).items()):
        if _is_dunder(name):
            continue
        if isinstance(value, property):
            try:
                seen[name] = ("property", plain(getattr(instance, name)))
            except Exception as error:
                seen[name] = ("raises", type(error).__name__)
        elif inspect.isfunction(value):
            seen[name] = ("method", calls_of(getattr(instance, name)))
        else:
            seen[name] = plain(getattr(instance, name))
    return seen


def observe_class(cls):
    if issubclass(cls, enum.Enum):
        return ("enum", [(m.name, plain(m.value)) for m in cls])
    if dataclasses.is_dataclass(cls):
        fields = [(f.name, plain(f.default)) for f in dataclasses.fields(cls)]
        return ("dataclass", fields, repr(cls()), repr(cls(*range(len(fields)))))
    attributes = {
        name: plain(value)
        for name, value in vars(cls).items()
        if not _is_dunder(name) and not inspect.isfunction(value) and not isinstance(value, property)
    }
    return ("class", [b.__name__ for b in cls.__bases__], attributes, observe_instance(cls()))


def observe_value(value):
    if inspect.isclass(value):
        return observe_class(value)
    if inspect.ismodule(value):
        return ("module", value.__name__)
    if inspect.isfunction(value):
        return ("function", calls_of(value))
    return plain(value)


def observe(namespace):
    return {
        name: observe_value(value)
        for name, value in sorted(namespace.items())
        if not _is_dunder(name) or name == "__all__"
    }


def snapshot(namespace):
    """Every binding of the module, the class namespaces and the container items, and the
    code and defaults of every function: what a failed reload must leave untouched."""
    held = {}
    for name, value in namespace.items():
        if name == "__builtins__":
            continue
        held[name] = value
        if inspect.isfunction(value):
            held[name, "code"] = value.__code__
            held[name, "defaults"] = (value.__defaults__, value.__kwdefaults__)
        elif inspect.isclass(value):
            held[name, "dict"] = dict(vars(value))
            if issubclass(value, enum.Enum):
                held[name, "members"] = list(value.__members__.items())
                held[name, "values"] = list(value._value2member_map_.items())
                # The enum's own tables are put back as new dicts of the same entries.
                held[name, "dict"] = {
                    k: v for k, v in vars(value).items() if not (k[:1] == "_" == k[-1:])
                }
            for attr, item in vars(value).items():
                if inspect.isfunction(item):
                    held[name, attr, "code"] = item.__code__
                    held[name, attr, "defaults"] = (item.__defaults__, item.__kwdefaults__)
        elif isinstance(value, dict):
            # A failed reload puts a deleted key back at the end of its dict.
            held[name, "items"] = dict(value)
        elif isinstance(value, list):
            held[name, "items"] = list(value)
    return held


def moved_only(old, new):
    """Whether two code objects differ in their positions only: a moved function's code, which
    the engine keeps when a later action of the same reload fails."""
    if old.co_code != new.co_code or old.co_name != new.co_name:
        return False
    if (old.co_names, old.co_varnames, old.co_freevars) != (
        new.co_names,
        new.co_varnames,
        new.co_freevars,
    ):
        return False
    if len(old.co_consts) != len(new.co_consts):
        return False
    for a, b in zip(old.co_consts, new.co_consts):
        if inspect.iscode(a) and inspect.iscode(b):
            if not moved_only(a, b):
                return False
        elif type(a) is not type(b) or a != b:
            return False
    return True


def differences(before, after):
    """The entries of two snapshots that are not the same objects. A function's code that
    only moved is no difference."""
    found = []
    for key in before.keys() | after.keys():
        if key not in before or key not in after:
            found.append((key, "missing" if key not in after else "added"))
            continue
        old, new = before[key], after[key]
        if key[-1] == "defaults" and not isinstance(key, str):
            # A move copies equal defaults along with the moved code.
            code = key[:-1] + ("code",)
            same = all(a is b for a, b in zip(old, new)) or (
                old == new and moved_only(before[code], after[code])
            )
        elif isinstance(old, list) and isinstance(new, list) and not isinstance(key, str):
            same = len(old) == len(new) and all(_same(a, b) for a, b in zip(old, new))
        elif isinstance(old, dict) and isinstance(new, dict):
            same = old.keys() == new.keys() and all(old[k] is new[k] for k in old)
        elif isinstance(old, tuple) and not isinstance(key, str):
            same = len(old) == len(new) and all(a is b for a, b in zip(old, new))
        elif key[-1] == "code" and not isinstance(key, str):
            same = old is new or moved_only(old, new)
        else:
            same = old is new
        if not same:
            found.append((key, "changed"))
    return sorted(found, key=repr)


def _same(a, b):
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(x is y for x, y in zip(a, b))
    return a is b
