"""The parser and TimeBase against their pure-Python twins, and the parser
against the standard library's own ISO parser on the same instant."""
from datetime import datetime, timedelta

from baseline import chron as twin
from harness import Case, faster
from tavrin_bases.bases import chronvane
from tavrin_bases.bases.chronvane import TimeBase

ENV = {"ours": TimeBase, "twin": twin.TimeBase, "parse": chronvane._parse_time_str,
       "parse_twin": twin._parse_time_str, "fromisoformat": datetime.fromisoformat,
       "delta": timedelta(days=2, seconds=5, microseconds=7)}


def case(name, call, goal):
    return Case("chronvane", name, "ours." + call, "twin." + call, ENV, goal)


def cases():
    stamp = "'2025-06-25T10:30:45.123456'"
    return [
        Case("chronvane", "_parse_time_str(date-time)", f"parse({stamp})", f"parse_twin({stamp})", ENV,
             faster(10)),
        Case("chronvane", "_parse_time_str(date-time+08:00)", "parse('2025-06-25 10:30:45.5+08:00')",
             "parse_twin('2025-06-25 10:30:45.5+08:00')", ENV, faster(10)),
        Case("chronvane", "_parse_time_str(full-width digits)", "parse('２０２５-０６-２５ １０:３０')",
             "parse_twin('２０２５-０６-２５ １０:３０')", ENV, faster(10)),
        # Within twice the time of the interpreter's own ISO parser.
        Case("chronvane", "_parse_time_str vs datetime.fromisoformat", f"parse({stamp})",
             f"fromisoformat({stamp})", ENV, faster(0.5)),
        case("_time_datetime(date-time string)", "_time_datetime('2025-06-25 10:30:45')", faster(4)),
        case("_time_datetime(string with Z, tz=name)",
             "_time_datetime('2025-06-25T10:30:45Z', tz='Asia/Shanghai')", faster(4)),
        case("_time_timestamp(number)", "_time_timestamp(1750847445)", faster(4)),
        case("_time_timestamp(number, tz='UTC')", "_time_timestamp(1750847445, tz='UTC')", faster(4)),
        case("_time_str(date-time string)", "_time_str('2025-06-25 10:30:45.5')", faster(2.5)),
        case("_time_ceil(date-time string)", "_time_ceil('2025-06-25 10:30:45.5')", faster(4)),
        case("_time_date(date string)", "_time_date('2025-06-25')", faster(4)),
        case("_time_seconds(timedelta)", "_time_seconds(delta)", faster(2)),
        # Failing calls spend most of their time making the error and in the
        # guard, as the baseline does.
        case("_time_datetime('junk', except_result=0): fallback", "_time_datetime('junk', except_result=0)",
             faster(3)),
    ]
