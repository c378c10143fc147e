"""A sample of the standard library's own files, chosen for what they hold: form feeds between
sections (email/charset.py), decorators, async code, metaclasses, nested classes, long literal
lists, and a file of thousands of lines."""

import os
from pathlib import Path

LIBRARY = Path(os.__file__).parent

FILES = [
    "email/charset.py",
    "keyword.py",
    "bisect.py",
    "dataclasses.py",
    "enum.py",
    "asyncio/locks.py",
    "json/decoder.py",
    "string.py",
    "functools.py",
    "typing.py",
]


def library_text(relative):
    return (LIBRARY / relative).read_text(encoding="utf-8")
