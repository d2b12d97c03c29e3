"""JSON as the command writes and prints it.

Python's json module writes NaN and the infinities as the bare words NaN,
Infinity and -Infinity, which are not JSON: no strict reader takes them back.
The command refuses them instead, and says where in the value they sit.
"""

from __future__ import annotations

import json
import math
import re
from collections.abc import Callable, Iterator
from typing import Any

PLAIN_KEY = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NAMES = {"nan": "NaN", "inf": "Infinity", "-inf": "-Infinity"}


class NotJson(ValueError):
    """A value holds a number that JSON cannot write."""

    def __init__(self, number: float, location: str) -> None:
        super().__init__(f"{NAMES[repr(number)]} at {location}")
        self.number = NAMES[repr(number)]
        self.location = location


def dumps(value: Any, default: Callable[[Any], Any] | None = None) -> str:
    """The value as JSON with a two-space indent and text as it is; NotJson
    when it holds NaN or an infinity."""
    try:
        return json.dumps(value, ensure_ascii=False, indent=2, allow_nan=False, default=default)
    except ValueError:
        found = first_non_finite(value)
        if found is None:
            raise
        raise NotJson(*found) from None


def first_non_finite(value: Any) -> tuple[float, str] | None:
    """The first float that is NaN or infinite, in the order json writes the
    value, with its place as a JsonPath ("$.a[2]"; a key that is such a
    float is placed at its mapping)."""
    for number, location in walk(value, "$"):
        if not math.isfinite(number):
            return number, location
    return None


def walk(value: Any, location: str) -> Iterator[tuple[float, str]]:
    # An explicit stack: a document can nest deeper than the recursion limit.
    stack: list[tuple[Any, str]] = [(value, location)]
    while stack:
        current, place = stack.pop()
        if isinstance(current, float):
            yield current, place
        elif isinstance(current, dict):
            children = []
            for key, item in current.items():
                if isinstance(key, float):
                    yield key, f"{place} (a key)"
                children.append((item, place + step(key)))
            stack.extend(reversed(children))
        elif isinstance(current, (list, tuple)):
            stack.extend(reversed([(item, f"{place}[{index}]") for index, item in enumerate(current)]))


def step(key: Any) -> str:
    """The JsonPath step to a key, as JSON writes the key (1 becomes "1")."""
    if isinstance(key, str):
        text = key
    elif key is None or isinstance(key, (bool, int, float)):
        text = json.dumps(key)
    else:
        text = str(key)
    return f".{text}" if PLAIN_KEY.fullmatch(text) else f"[{json.dumps(text, ensure_ascii=False)}]"
