"""tavrin get: print what a JsonPath selects in a YAML or JSON file."""

from __future__ import annotations

from . import jsontext
from .common import CliError, emit
from .documents import load, matches

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any


def run(args: argparse.Namespace) -> None:
    document = load(args)
    found = matches(document, args.path)
    if not found:
        raise CliError(f"nothing in {args.file} matches {args.path}")
    values = found if args.all else found[:1]
    # Every value is made into text before any is printed: a refusal prints nothing.
    emit("\n".join(shown(value, args) for value in values))


def shown(value: Any, args: argparse.Namespace) -> str:
    if args.raw and isinstance(value, str):
        return value
    try:
        # Values read from YAML may be dates and times, which JSON lacks: they
        # are printed as their text.
        return jsontext.dumps(value, default=str)
    except jsontext.NotJson as err:
        place = args.path + err.location[1:]  # the value's own place, below what the path selects
        raise CliError(f"cannot print {place} of {args.file} as JSON: {err.number} is not a JSON number") from None
