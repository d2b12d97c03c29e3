"""tavrin time: show a time formatted, as a timestamp or as a date."""

from __future__ import annotations

import re

from ..bases.chronvane import TimeBase
from .common import RAISE, CliError, emit, helper_failure

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from datetime import datetime, tzinfo

KEYWORDS = ("now", "today", "tomorrow", "yesterday")
INTEGER = re.compile(r"[+-]?[0-9]+")
DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|[+-]?[0-9]+[eE][+-]?[0-9]+")


def time_input(text: str) -> str | int | float:
    """A keyword or a date string stays text; a number is a timestamp in seconds."""
    if INTEGER.fullmatch(text):
        return int(text)
    if DECIMAL.fullmatch(text):
        return float(text)
    return text


def resolve_zone(name: str) -> tzinfo:
    try:
        zone = TimeBase._time_timezone(name, except_result=RAISE)
    except Exception as err:
        raise helper_failure(f"unknown time zone {name!r}", err) from None
    if zone is None:  # pragma: no cover - a name always resolves to a zone or fails
        raise CliError(f"unknown time zone {name!r}")
    return zone


def read_time(text: str, zone: tzinfo | None) -> datetime:
    """The instant the text names; with a zone, shown in that zone.

    A time written with an offset is converted to the zone; a date or a time
    written without one is read as wall time in the zone; a keyword or a
    timestamp is that instant, shown in the zone.
    """
    value = time_input(text)
    try:
        if zone is not None and not isinstance(value, str):
            moment = TimeBase._time_datetime(value, zone, except_result=RAISE)
        else:
            moment = TimeBase._time_datetime(value, except_result=RAISE)
    except Exception as err:
        raise helper_failure(f"cannot read {text!r} as a time", err) from None
    if moment is None:
        raise CliError(f"cannot read {text!r} as a time")
    if zone is None:
        return moment
    if moment.tzinfo is not None:
        return moment.astimezone(zone)
    if value in KEYWORDS:
        return moment.astimezone(zone)  # local wall time: convert the instant
    placed = TimeBase._time_localize(moment, zone)
    if placed is None:
        raise CliError(f"cannot place {text!r} in the time zone {zone}")
    return placed


def run(args: argparse.Namespace) -> None:
    zone = resolve_zone(args.tz) if args.tz is not None else None
    moment = read_time(args.value, zone)
    try:
        if args.timestamp:
            seconds = TimeBase._time_timestamp(moment, except_result=RAISE)
            shown = str(int(seconds)) if seconds.is_integer() else repr(seconds)
        elif args.date:
            shown = TimeBase._time_date(moment, except_result=RAISE).isoformat()
        else:
            shown = TimeBase._time_str(moment, args.fmt, except_result=RAISE)
    except Exception as err:
        raise helper_failure(f"cannot show {args.value!r}", err) from None
    emit(shown)
