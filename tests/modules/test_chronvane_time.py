"""chronvane: TimeBase, its zones, its derived values, its guard and its fast paths."""
import inspect
import os
import subprocess
import sys
import time
from datetime import date, datetime, timedelta, timezone, tzinfo
from decimal import Decimal
from zoneinfo import ZoneInfo

import pytest
from hypothesis import example, given, settings, strategies as st

from baseline import chron as twin
from support.leakcheck import assert_no_leak, quietly
from tavrin_bases.bases import chronvane
from tavrin_bases.bases.chronvane import TimeBase
from test_chronvane_parse import forwarding_class

SENTINEL = "tavrin_except_result"
UTC = timezone.utc
SHANGHAI = ZoneInfo("Asia/Shanghai")
NEW_YORK = ZoneInfo("America/New_York")
LOCAL_MESSAGE = ("无法确定本地时区的名称——必须显式指定本地时区的名称。请避免使用 EST 等时区，以防止夏令时问题。"
                 "相反，请使用基于地区的时区名称（例如 Asia/Shanghai）。")


def local(ts):
    """The naive local wall time of a timestamp, as this machine's zone has it."""
    return datetime.fromtimestamp(ts)


@pytest.fixture
def new_york_local_time():
    """Runs the test with the process's local zone set to New York."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = "America/New_York"
    time.tzset()
    try:
        yield
    finally:
        if saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = saved
        time.tzset()


class ZoneWithName(tzinfo):
    """A zone of another library that carries an IANA name in `zone`."""

    def __init__(self, zone):
        self.zone = zone

    def utcoffset(self, dt):
        return timedelta(hours=3)

    def tzname(self, dt):
        return "THREE"

    def dst(self, dt):
        return timedelta(0)


class LocalizingZone(tzinfo):
    """A zone of another library that localises by itself."""

    def utcoffset(self, dt):
        return timedelta(hours=-2)

    def tzname(self, dt):
        return "MINUS2"

    def dst(self, dt):
        return timedelta(0)

    def localize(self, dt):
        return ("localized", dt)


# ---- _time_datetime ----------------------------------------------------------------------------------------------

def test_keywords_are_naive_local_wall_clock_times():
    before = datetime.now()
    now = TimeBase._time_datetime("now")
    today = TimeBase._time_datetime("today")
    after = datetime.now()
    assert now.tzinfo is None and before <= now <= after
    assert today.tzinfo is None and before <= today <= after
    assert before + timedelta(days=1) <= TimeBase._time_datetime("tomorrow") <= datetime.now() + timedelta(days=1)
    assert before - timedelta(days=1) <= TimeBase._time_datetime("yesterday") <= datetime.now() - timedelta(days=1)
    # a zone labels the wall time, it does not convert it
    labelled = TimeBase._time_datetime("now", tz="Asia/Shanghai")
    assert labelled.tzinfo is SHANGHAI and before <= labelled.replace(tzinfo=None) <= datetime.now()
    # keywords are exact: anything else is a date string
    assert TimeBase._time_datetime("Now") is None and TimeBase._time_datetime(" now") is None


@pytest.mark.parametrize("args, kwargs, expected, zone", [
    # numbers are signed POSIX timestamps in seconds
    ((86400,), {"tz": "UTC"}, datetime(1970, 1, 2, tzinfo=UTC), UTC),
    ((-86400,), {"tz": "UTC"}, datetime(1969, 12, 31, tzinfo=UTC), UTC),
    ((86400.5,), {"tz": "UTC"}, datetime(1970, 1, 2, 0, 0, 0, 500000, tzinfo=UTC), UTC),
    ((Decimal("86400.25"),), {"tz": "UTC"}, datetime(1970, 1, 2, 0, 0, 0, 250000, tzinfo=UTC), UTC),
    ((Decimal("-1.5"),), {"tz": timezone(timedelta(hours=1))},
     datetime(1970, 1, 1, 0, 59, 58, 500000, tzinfo=timezone(timedelta(hours=1))), timezone(timedelta(hours=1))),
    ((1750847445,), {"tz": "Asia/Shanghai"}, datetime(2025, 6, 25, 18, 30, 45, tzinfo=SHANGHAI), SHANGHAI),
    # strings: their own zone replaces tz, and none at all drops it
    (("2025-06-25",), {"tz": "Asia/Shanghai"}, datetime(2025, 6, 25), None),
    (("2025-06-25T08:00:00Z",), {"tz": "Asia/Shanghai"}, datetime(2025, 6, 25, 8, tzinfo=UTC), UTC),
    (("2025-06-25 10:30-05:30",), {}, datetime(2025, 6, 25, 10, 30, tzinfo=timezone(-timedelta(hours=5.5))),
     timezone(-timedelta(hours=5.5))),
    # dates become naive midnight, then take tz
    ((date(2025, 6, 25),), {"tz": "UTC"}, datetime(2025, 6, 25, tzinfo=UTC), UTC),
    ((date(2025, 6, 25),), {}, datetime(2025, 6, 25), None),
    # aware values come back unchanged whatever tz says
    ((datetime(2025, 6, 25, 10, tzinfo=SHANGHAI),), {"tz": "UTC"}, datetime(2025, 6, 25, 10, tzinfo=SHANGHAI),
     SHANGHAI),
    # naive values take tz; a daylight-saving gap moves to the same instant
    ((datetime(2025, 6, 25, 10),), {"tz": "UTC"}, datetime(2025, 6, 25, 10, tzinfo=UTC), UTC),
    ((datetime(2021, 3, 14, 2, 30),), {"tz": "America/New_York"}, datetime(2021, 3, 14, 3, 30, tzinfo=NEW_YORK),
     NEW_YORK),
    ((datetime(2025, 6, 25, 10),), {"tz": datetime(2000, 1, 1, tzinfo=SHANGHAI)},
     datetime(2025, 6, 25, 10, tzinfo=SHANGHAI), SHANGHAI),
    # a foreign zone with an IANA name becomes that ZoneInfo
    ((datetime(2025, 6, 25, 10),), {"tz": ZoneWithName("Asia/Shanghai")}, datetime(2025, 6, 25, 10, tzinfo=SHANGHAI),
     SHANGHAI),
])
def test_datetime_results(args, kwargs, expected, zone):
    result = TimeBase._time_datetime(*args, **kwargs)
    assert type(result) is datetime and result == expected
    assert result.replace(tzinfo=None) == expected.replace(tzinfo=None)  # the wall time too
    if zone is None:
        assert result.tzinfo is None
    else:
        assert result.tzinfo == zone
        if zone is UTC or isinstance(zone, ZoneInfo):
            assert result.tzinfo is zone


def test_datetime_results_in_local_time():
    # No zone, or a zone that does not resolve: naive local time.
    assert TimeBase._time_datetime(86400) == local(86400)
    assert TimeBase._time_datetime(86400, tz="No/Such_Zone") == local(86400)
    assert TimeBase._time_datetime(True) == local(1)
    assert TimeBase._time_datetime(-86400) == local(-86400)  # the sign counts
    assert TimeBase._time_datetime(Decimal("86400.5")) == local(86400.5)
    for bad_zone in (None, 5, "", timezone(timedelta(0), "local"), date(2025, 1, 1)):
        assert TimeBase._time_datetime(86400, tz=bad_zone).tzinfo is None


def test_foreign_zone_that_localizes():
    assert TimeBase._time_datetime(datetime(2025, 6, 25), tz=LocalizingZone()) == ("localized", datetime(2025, 6, 25))


@pytest.mark.parametrize("obj", [[2025], None, object(), "2025-13-01", "junk", 10**20, float("nan"),
                                 Decimal("sNaN"), Decimal("Infinity")])
def test_datetime_failures(obj):
    assert TimeBase._time_datetime(obj) is None
    assert TimeBase._time_datetime(obj, except_result=0) == 0


def test_inner_failures_give_none_even_when_errors_were_asked_for():
    # _time_localize fails (a zone that is no tzinfo): _time_datetime hands back None.
    class Odd(TimeBase):
        @classmethod
        def _time_timezone(cls, obj, except_result=None):
            return "not a zone"

    assert Odd._time_datetime(datetime(2025, 6, 25), except_result=SENTINEL) is None


# ---- _time_timezone ----------------------------------------------------------------------------------------------

def test_timezone_results():
    assert TimeBase._time_timezone("UTC") is timezone.utc
    assert TimeBase._time_timezone("Asia/Shanghai") is SHANGHAI
    assert TimeBase._time_timezone(datetime.now()) is None
    assert TimeBase._time_timezone(datetime(2025, 1, 1, tzinfo=SHANGHAI)) is SHANGHAI
    plus8 = timezone(timedelta(hours=8))
    assert TimeBase._time_timezone(plus8) is plus8
    assert TimeBase._time_timezone(SHANGHAI) is SHANGHAI
    assert TimeBase._time_timezone(ZoneWithName("Asia/Shanghai")) is SHANGHAI
    for empty in ("", None):
        assert TimeBase._time_timezone(ZoneWithName(empty)) == timezone(timedelta(hours=3))
    zone = LocalizingZone()  # no `zone` attribute: returned as it is
    assert TimeBase._time_timezone(zone) is zone


@pytest.mark.parametrize("obj, error, cause", [
    (None, TypeError, "期望 tzinfo 类型，但得到的是 NoneType"),
    (5, TypeError, "期望 tzinfo 类型，但得到的是 int"),
    (date(2025, 1, 1), TypeError, "期望 tzinfo 类型，但得到的是 date"),
    ("No/Such_Zone", ValueError, '无效的时区字符串: "No/Such_Zone"'),
    ("", ValueError, '无效的时区字符串: ""'),
    ("../etc/passwd", ValueError, '无效的时区字符串: "../etc/passwd"'),
    (timezone(timedelta(0), "local"), ValueError, LOCAL_MESSAGE),
])
def test_timezone_failures(obj, error, cause):
    assert TimeBase._time_timezone(obj) is None
    with pytest.raises(error) as caught:
        TimeBase._time_timezone(obj, except_result=SENTINEL)
    assert type(caught.value) is error
    assert str(caught.value) == "期望获取 timezone 时区信息，异常原因：{" + cause + "}"


def test_bad_zone_name_error_keeps_the_zoneinfo_error_as_context():
    with pytest.raises(ValueError) as caught:
        TimeBase._time_timezone("No/Such_Zone", except_result=SENTINEL)
    inner = caught.value.__context__
    assert type(inner) is ValueError and str(inner) == '无效的时区字符串: "No/Such_Zone"'
    assert type(inner.__context__).__name__ == "ZoneInfoNotFoundError"


def test_zone_error_of_a_named_foreign_zone_propagates():
    with pytest.raises(Exception) as caught:
        TimeBase._time_timezone(ZoneWithName("No/Such_Zone"), except_result=SENTINEL)
    assert type(caught.value).__name__ == "ZoneInfoNotFoundError"
    # a KeyError: str() quotes its text
    assert str(caught.value) == repr("期望获取 timezone 时区信息，异常原因：{'No time zone found with key No/Such_Zone'}")


# ---- _time_localize and _time_normalize --------------------------------------------------------------------------

def test_localize_and_normalize():
    gap = datetime(2021, 3, 14, 2, 30)
    result = TimeBase._time_localize(gap, NEW_YORK)
    assert result == datetime(2021, 3, 14, 3, 30, tzinfo=NEW_YORK) and result.utcoffset() == timedelta(hours=-4)
    assert result.replace(tzinfo=None) == datetime(2021, 3, 14, 3, 30)
    assert TimeBase._time_localize(datetime(2025, 6, 25, 10), None) == datetime(2025, 6, 25, 10)
    assert TimeBase._time_localize(datetime(2025, 6, 25, 10, tzinfo=UTC), None).tzinfo is None  # strips
    assert TimeBase._time_localize(datetime(2025, 6, 25), LocalizingZone()) == ("localized", datetime(2025, 6, 25))
    assert TimeBase._time_localize("anything", LocalizingZone()) == ("localized", "anything")
    plus8 = timezone(timedelta(hours=8))
    value = datetime(2025, 6, 25, 10, 30, 45, 123456, tzinfo=plus8, fold=1)
    normal = TimeBase._time_normalize(value)
    assert normal == value and normal.tzinfo is plus8 and normal.fold == 0 and normal is not value
    assert TimeBase._time_normalize(datetime(2021, 11, 7, 1, 30, tzinfo=NEW_YORK, fold=1)).fold == 1


@pytest.mark.parametrize("method, args, cause", [
    ("_time_localize", (datetime(2025, 1, 1), "UTC"),
     "tzinfo argument must be None or of a tzinfo subclass, not type 'str'"),
    ("_time_normalize", (5,), "'int' object has no attribute 'timestamp'"),
])
def test_localize_and_normalize_failures(method, args, cause):
    # Neither takes except_result: the guard's fallback is None, and the
    # sentinel by keyword is itself an unexpected keyword of the inner call.
    assert getattr(TimeBase, method)(*args) is None
    message = {"_time_localize": "期望本地化 datetime 的时区", "_time_normalize": "期望格式化 datetime 的时区"}[method]
    with pytest.raises(TypeError) as caught:
        getattr(TimeBase, method)(*args, except_result=SENTINEL)
    assert str(caught.value) == message + "，异常原因：{" + method + "() got an unexpected keyword argument 'except_result'}"
    assert cause  # the cause itself, without the keyword, is checked through the twin below
    assert outcome_plain(getattr(TimeBase, method), *args) == outcome_plain(getattr(twin.TimeBase, method), *args)


def outcome_plain(fn, *args):
    inner = fn.__wrapped__
    try:
        return ("value", inner(TimeBase, *args))
    except Exception as err:
        return ("error", type(err), str(err))


def test_localize_failure_message():
    # _time_localize has no except_result: the fallback comes only through the guard.
    assert TimeBase._time_localize(datetime(2025, 1, 1), "UTC", except_result=7) == 7
    assert TimeBase._time_normalize(5, except_result="fallback") == "fallback"


# ---- derived values ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method, args, kwargs, expected", [
    ("_time_timestamp", ("2025-06-25T00:00:00Z",), {}, 1750809600.0),
    ("_time_timestamp", (86400,), {"tz": "UTC"}, 86400.0),
    ("_time_timestamp", (-86400,), {"tz": "UTC"}, -86400.0),
    ("_time_timestamp", (Decimal("0.5"),), {"tz": "UTC"}, 0.5),
    ("_time_timestamp", (datetime(2025, 6, 25, 8, tzinfo=SHANGHAI),), {}, 1750809600.0),
    ("_time_timestamp", ("2025-06-25 10:30:45.5+08:00",), {}, 1750818645.5),
    ("_time_ceil", (datetime(2025, 6, 25, 10, 0, 0, 1),), {}, datetime(2025, 6, 25, 10, 0, 1)),
    ("_time_ceil", (datetime(2025, 6, 25, 10),), {}, datetime(2025, 6, 25, 10)),
    ("_time_ceil", (datetime(2025, 6, 25, 23, 59, 59, 500000),), {}, datetime(2025, 6, 26)),
    ("_time_ceil", ("2025-06-25 10:30:45.5",), {}, datetime(2025, 6, 25, 10, 30, 46)),
    ("_time_ceil", ("2025-12-31T23:59:59.000001+08:00",), {},
     datetime(2026, 1, 1, tzinfo=timezone(timedelta(hours=8)))),
    ("_time_date", ("2025-06-25T23:30:00-05:00",), {}, date(2025, 6, 25)),
    ("_time_date", (datetime(2025, 6, 25, 23, 30, tzinfo=SHANGHAI),), {}, date(2025, 6, 25)),
    ("_time_str", (SHANGHAI,), {}, "Asia/Shanghai"),
    ("_time_str", (timezone.utc,), {}, "<class 'datetime.timezone'>"),
    ("_time_str", (timezone(timedelta(hours=8)),), {}, "<class 'datetime.timezone'>"),
    ("_time_str", (LocalizingZone(),), {}, "<class 'datetime.timezone'>"),
    ("_time_str", ("2025-06-25",), {}, "2025-06-25 00:00:00.000000"),
    ("_time_str", ("2025-06-25T10:30:45.5Z",), {}, "2025-06-25 10:30:45.500000"),
    ("_time_str", ("0999-06-25 10:30",), {}, datetime(999, 6, 25, 10, 30).strftime("%Y-%m-%d %H:%M:%S.%f")),
    ("_time_str", ("2025-06-25 10:30:45.5+08:00",), {"fmt": "%H:%M %z"}, "10:30 +0800"),
    ("_time_seconds", (timedelta(days=1),), {}, 86400.0),
    ("_time_seconds", (timedelta(seconds=1, microseconds=5),), {}, 1.000005),
    ("_time_seconds", (timedelta(seconds=-1),), {}, -1.0),
    ("_time_seconds", (timedelta(days=-1),), {}, -86400.0),
    ("_time_seconds", (timedelta(days=999999999, seconds=86399, microseconds=999999),), {},
     999999999 * 86400 + 86399 + 999999 / 1000000.0),
])
def test_derived_results(method, args, kwargs, expected):
    result = getattr(TimeBase, method)(*args, **kwargs)
    assert result == expected and type(result) is type(expected)
    if isinstance(expected, datetime):
        assert result.tzinfo == expected.tzinfo


def test_derived_results_in_local_time():
    assert TimeBase._time_timestamp(86400) == 86400.0
    assert TimeBase._time_timestamp("2025-06-25") == datetime(2025, 6, 25).timestamp()
    assert TimeBase._time_str(86400, fmt="%Y") == str(local(86400).year)
    assert TimeBase._time_date(86400.5) == local(86400.5).date()
    assert TimeBase._time_ceil(86400.25) == local(86401)


def test_seconds_of_a_duck_and_of_a_subclass():
    class Span:
        days, seconds, microseconds = 2, 3, 500000

    class Delta(timedelta):
        @property
        def days(self):
            return 10

    assert TimeBase._time_seconds(Span()) == 172803.5
    assert TimeBase._time_seconds(Delta(days=1)) == 864000.0


@pytest.mark.parametrize("method, args, error, cause", [
    ("_time_timestamp", ("junk",), AttributeError, "'NoneType' object has no attribute 'timestamp'"),
    ("_time_ceil", (None,), AttributeError, "'NoneType' object has no attribute 'microsecond'"),
    # aware: a naive value would first be normalised through a float timestamp,
    # which cannot hold the microsecond in year 9999
    ("_time_ceil", (datetime(9999, 12, 31, 23, 59, 59, 1, tzinfo=UTC),), OverflowError, "date value out of range"),
    ("_time_date", ("2025-13-01",), AttributeError, "'NoneType' object has no attribute 'date'"),
    ("_time_str", ("Asia/Shanghai",), AttributeError, "'NoneType' object has no attribute 'strftime'"),
    ("_time_str", ("2025-06-25", 5), TypeError, "strftime() argument 1 must be str, not int"),
    ("_time_seconds", (5,), AttributeError, "'int' object has no attribute 'days'"),
    ("_time_datetime", ([1],), AttributeError, "'list' object has no attribute 'tzinfo'"),
    ("_time_datetime", ("2025-06-25 x",), ValueError, "无效的日期字符串：2025-06-25 x，请确保日期格式正确。"),
    ("_time_datetime", (10**20,), OverflowError, "timestamp out of range for platform time_t"),
    ("_time_datetime", (), TypeError, "_time_datetime() takes at least 2 positional arguments (1 given)"),
])
def test_guard_messages(method, args, error, cause):
    messages = {
        "_time_datetime": "期望可转换为 datetime 时间格式",
        "_time_timestamp": "期望可转换为 timestamp 时间格式",
        "_time_ceil": "期望可向上取整时间格式",
        "_time_date": "期望可转换为 date 时间格式",
        "_time_str": "期望可转换为 str 格式",
        "_time_seconds": "期望将 timedelta 时间格式转换为秒格式",
    }
    assert getattr(TimeBase, method)(*args) is None
    with pytest.raises(error) as caught:
        getattr(TimeBase, method)(*args, except_result=SENTINEL)
    assert type(caught.value) is error
    assert str(caught.value) == messages[method] + "，异常原因：{" + cause + "}"


# ---- local time in a zone with daylight saving ------------------------------------------------------------------

def test_local_paths_under_new_york(new_york_local_time):
    assert datetime(2025, 1, 15, 12).astimezone().utcoffset() == timedelta(hours=-5)  # the zone took
    # a naive value inside the spring gap is normalised through local time
    assert TimeBase._time_localize(datetime(2021, 3, 14, 2, 30), None) == datetime(2021, 3, 14, 3, 30)
    assert TimeBase._time_datetime("2021-03-14 02:30") == datetime(2021, 3, 14, 3, 30)
    assert TimeBase._time_datetime(0) == datetime(1969, 12, 31, 19)
    assert TimeBase._time_str(0, fmt="%Y-%m-%d %H") == "1969-12-31 19"
    assert TimeBase._time_timestamp("2025-06-25") == 1750824000.0
    # both occurrences of the repeated autumn hour keep their own instant
    first, second = 1636263000, 1636266600  # 01:30 EDT and 01:30 EST on 2021-11-07
    assert TimeBase._time_datetime(first) == datetime(2021, 11, 7, 1, 30)
    assert TimeBase._time_datetime(second).fold == 1
    for stamp in (first, second, first + 0.25, second - 0.75):
        assert TimeBase._time_timestamp(stamp) == float(stamp)
        assert TimeBase._time_timestamp(stamp) == twin.TimeBase._time_timestamp(stamp)
        assert TimeBase._time_datetime(stamp) == twin.TimeBase._time_datetime(stamp)
        assert TimeBase._time_datetime(stamp).fold == twin.TimeBase._time_datetime(stamp).fold


def test_local_paths_in_a_fresh_interpreter():
    # The same in a process started with TZ set, whatever this one uses.
    code = (
        "from datetime import datetime\n"
        "from tavrin_bases.bases.chronvane import TimeBase as T\n"
        "assert T._time_datetime(0) == datetime(1970, 1, 1, 8), T._time_datetime(0)\n"
        "assert T._time_timestamp('1970-01-01 08:00') == 0.0\n"
        "assert T._time_str('2025-06-25T00:00:00Z', fmt='%H') == '00'\n"
        "assert T._time_date(-1) == datetime(1970, 1, 1).date()\n"
        "print('ok')\n"
    )
    env = dict(os.environ, TZ="Asia/Shanghai")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


# ---- calls through cls, globals at call time --------------------------------------------------------------------

def test_siblings_are_reached_through_cls():
    calls = []

    class Spy(TimeBase):
        @classmethod
        def _time_timezone(cls, obj, except_result=None):
            calls.append(("timezone", obj, except_result))
            return SHANGHAI

        @classmethod
        def _time_localize(cls, obj, tz):
            calls.append(("localize", obj, tz))
            return "localized"

    assert Spy._time_datetime("2025-06-25", tz="UTC") == "localized"
    assert calls == [("timezone", None, None), ("localize", datetime(2025, 6, 25), SHANGHAI)]

    class Fixed(TimeBase):
        @classmethod
        def _time_datetime(cls, *args, **kwargs):
            calls.append(("datetime", args, kwargs))
            return datetime(2025, 6, 25, 10, 0, 0, 1, tzinfo=UTC)

    calls.clear()
    assert Fixed._time_ceil("x") == datetime(2025, 6, 25, 10, 0, 1, tzinfo=UTC)
    assert Fixed._time_timestamp("y", "Z") == datetime(2025, 6, 25, 10, 0, 0, 1, tzinfo=UTC).timestamp()
    assert Fixed._time_str("z", fmt="%f") == "000001"
    assert Fixed._time_date("w") == date(2025, 6, 25)
    assert calls == [("datetime", ("x",), {}), ("datetime", ("y", "Z"), {}), ("datetime", ("z",), {}),
                     ("datetime", ("w",), {})]


def test_normalize_override_is_used_by_localize():
    class Marked(TimeBase):
        @classmethod
        def _time_normalize(cls, obj):
            return ("normalized", obj)

    assert Marked._time_datetime(datetime(2025, 6, 25), tz="UTC") == ("normalized", datetime(2025, 6, 25, tzinfo=UTC))
    assert Marked._time_timestamp(0, tz="UTC") == 0.0  # aware results skip localize


def test_replaced_globals_are_used(monkeypatch):
    monkeypatch.setattr(chronvane, "_parse_time_str", lambda text: (datetime(2000, 1, 1), UTC))
    assert TimeBase._time_datetime("anything") == datetime(2000, 1, 1, tzinfo=UTC)
    monkeypatch.setattr(chronvane, "_parse_time_str", lambda text: (1, 2, 3))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)\}$"):
        TimeBase._time_datetime("anything", except_result=SENTINEL)
    monkeypatch.undo()

    class Clock(datetime):
        @classmethod
        def today(cls):
            return cls(2020, 2, 28, 12)

    monkeypatch.setattr(chronvane, "datetime", Clock)
    assert TimeBase._time_datetime("tomorrow", tz="UTC") == datetime(2020, 2, 29, 12, tzinfo=UTC)
    assert TimeBase._time_datetime("yesterday", tz="UTC") == datetime(2020, 2, 27, 12, tzinfo=UTC)
    monkeypatch.undo()
    monkeypatch.setattr(chronvane, "ZoneInfo", lambda name: "zone " + name)
    assert TimeBase._time_timezone("Europe/Paris") == "zone Europe/Paris"
    monkeypatch.undo()
    monkeypatch.setattr(chronvane, "timezone", "not the class")
    assert TimeBase._time_str(UTC) == "'not the class'"


def test_decimal_global_is_read_for_numbers(monkeypatch):
    monkeypatch.delattr(chronvane, "Decimal")
    assert TimeBase._time_datetime(0, tz="UTC") is None
    with pytest.raises(NameError, match="name 'Decimal' is not defined"):
        TimeBase._time_datetime(0, tz="UTC", except_result=SENTINEL)


# ---- the same as the pure-Python twin, fast paths and generic paths alike --------------------------------------

ZONES = [None, "UTC", "Asia/Shanghai", "America/New_York", "No/Such_Zone", UTC, timezone(timedelta(hours=-3)),
         timezone(timedelta(hours=5, minutes=30, microseconds=7)), SHANGHAI, NEW_YORK,
         ZoneWithName("Asia/Tokyo"), ZoneWithName(""), LocalizingZone(), timezone(timedelta(0), "local"), 5,
         datetime(2000, 1, 1, tzinfo=NEW_YORK)]
OFFSETS = st.builds(lambda m, us: timezone(timedelta(minutes=m, microseconds=us)),
                    st.integers(-1439, 1439), st.sampled_from([0, 0, 0, 7, 999999]))
ZONE = st.one_of(st.sampled_from(ZONES), OFFSETS)
DATETIMES = st.datetimes(min_value=datetime(1, 1, 2), max_value=datetime(9999, 12, 30), allow_imaginary=True)
NUMBERS = st.one_of(
    st.integers(-2**33, 2**33), st.integers(-10**12, 10**12),
    st.floats(-2**33, 2**33), st.floats(allow_nan=True, allow_infinity=True),
    st.decimals(-10**10, 10**10, places=6), st.booleans(),
    st.integers(-10**9, 10**9).map(lambda n: n + 0.5e-6), st.integers(-10**6, 10**6).map(lambda n: n / 1e6 + 0.5e-6))
TEXTS = st.one_of(
    st.sampled_from(["2025-06-25", "2025-06-25T10:30:45.5Z", "2025-06-25 10:30-05:30", "2021-03-14 02:30",
                     "2021-11-07 01:30", "0001-01-01", "9999-12-31 23:59:59.999999", "9999-12-31 23:59+01:00",
                     "0001-01-01 00:00-01:00", "junk", "2025-13-01", "0999-01-01 10:00"]),
    DATETIMES.map(lambda d: d.isoformat(sep=" ")))
VALUES = st.one_of(NUMBERS, TEXTS, DATETIMES, DATETIMES.flatmap(lambda d: ZONE.filter(
    lambda z: isinstance(z, tzinfo)).map(lambda z: d.replace(tzinfo=z))), st.dates(), st.none())


def outcome(fn, *args, **kwargs):
    try:
        result = fn(*args, **kwargs, except_result=SENTINEL)
    except Exception as err:
        return ("error", type(err), str(err))
    if isinstance(result, datetime):
        return ("datetime", type(result), result.replace(tzinfo=None), result.fold, result.tzinfo)
    if isinstance(result, float) and result != result:
        return ("nan",)
    return ("value", type(result), result)


def forwarded_class():
    """TimeBase with every sibling overridden by a forwarder: each inner call
    goes the generic way, through the class and the guard."""
    inner = {name: TimeBase.__dict__[name].__func__
             for name in ("_time_datetime", "_time_timezone", "_time_localize", "_time_normalize")}

    unset = object()

    def keywords(except_result):
        return {} if except_result is unset else {"except_result": except_result}

    class Forwarded(TimeBase):
        @classmethod
        def _time_datetime(cls, obj, tz=None, except_result=unset):
            return inner["_time_datetime"](cls, obj, tz, **keywords(except_result))

        @classmethod
        def _time_timezone(cls, obj, *positional, except_result=unset):
            return inner["_time_timezone"](cls, obj, *positional, **keywords(except_result))

        @classmethod
        def _time_localize(cls, obj, tz, except_result=unset):
            return inner["_time_localize"](cls, obj, tz, **keywords(except_result))

        @classmethod
        def _time_normalize(cls, obj, except_result=unset):
            return inner["_time_normalize"](cls, obj, **keywords(except_result))

    return Forwarded


@pytest.fixture(scope="module")
def generic():
    """A context that swaps every global the methods read for a stand-in."""
    real = {name: getattr(chronvane, name) for name in ("datetime", "date", "timedelta", "timezone", "tzinfo",
                                                          "Decimal", "ZoneInfo", "_parse_time_str")}
    stand_ins = {name: forwarding_class(value) for name, value in real.items() if name != "_parse_time_str"}
    stand_ins["_parse_time_str"] = lambda text, _parse=real["_parse_time_str"]: _parse(text)
    cls = forwarded_class()

    class Context:
        def __enter__(self):
            for name, value in stand_ins.items():
                setattr(chronvane, name, value)
            return cls

        def __exit__(self, *exc):
            for name, value in real.items():
                setattr(chronvane, name, value)

    return Context()


METHODS = ["_time_datetime", "_time_timestamp", "_time_ceil", "_time_date", "_time_str"]


def check_three_ways(generic, method, *args):
    ours = outcome(getattr(TimeBase, method), *args)
    reference = outcome(getattr(twin.TimeBase, method), *args)
    with generic as forwarded:
        slow = outcome(getattr(forwarded, method), *args)
    assert ours == reference, (method, args)
    assert ours == slow, (method, args)


@settings(max_examples=700, deadline=None)
@given(obj=VALUES, tz=ZONE)
@example(obj=1636266600, tz=None)
@example(obj=2**32 - 0.5e-6, tz=UTC)
@example(obj=-2**32 + 0.25, tz=timezone(timedelta(hours=-1)))
@example(obj=253402300799, tz=timezone(timedelta(hours=1)))
@example(obj=datetime(1, 1, 1, 0, 30, tzinfo=timezone(timedelta(hours=1))), tz=None)
def test_datetime_and_timestamp_match_the_twin(generic, obj, tz):
    for method in ("_time_datetime", "_time_timestamp"):
        check_three_ways(generic, method, obj, tz)


@settings(max_examples=500, deadline=None)
@given(obj=VALUES)
@example(obj=datetime(9999, 12, 31, 23, 59, 59, 1))
@example(obj=datetime(999, 1, 1, 10, 0, 0, 5))
def test_ceil_date_and_str_match_the_twin(generic, obj):
    for method in ("_time_ceil", "_time_date", "_time_str"):
        check_three_ways(generic, method, obj)


@settings(max_examples=300, deadline=None)
@given(obj=st.one_of(ZONE, st.text(max_size=8).filter(lambda t: t not in ("now", "today", "tomorrow", "yesterday")),
                     st.sampled_from(["Europe/Paris", "UTC", "Etc/GMT+5"])))
def test_timezone_matches_the_twin(generic, obj):
    check_three_ways(generic, "_time_timezone", obj)
    check_three_ways(generic, "_time_str", obj)


@settings(max_examples=300, deadline=None)
@given(obj=st.one_of(st.timedeltas(), st.integers(), st.none()))
def test_seconds_match_the_twin(obj):
    assert outcome(TimeBase._time_seconds, obj) == outcome(twin.TimeBase._time_seconds, obj)


@settings(max_examples=300, deadline=None)
@given(obj=DATETIMES, zone=ZONE.filter(lambda z: z is None or isinstance(z, tzinfo)), fold=st.integers(0, 1))
def test_localize_and_normalize_match_the_twin(generic, obj, zone, fold):
    obj = obj.replace(fold=fold)
    for method, args in (("_time_localize", (obj, zone)), ("_time_normalize", (obj.replace(tzinfo=zone),))):
        ours = getattr(TimeBase, method)(*args)
        reference = getattr(twin.TimeBase, method)(*args)
        with generic as forwarded:
            slow = getattr(forwarded, method)(*args)
        shape = lambda r: (r.replace(tzinfo=None), r.fold, r.tzinfo) if isinstance(r, datetime) else r  # noqa: E731
        assert shape(ours) == shape(reference) == shape(slow), (method, args)


def test_twin_checks_under_new_york(generic, new_york_local_time):
    for obj in (0, 1636266600, 1636263000.5, "2021-03-14 02:30", "2021-11-07 01:30", datetime(2021, 3, 14, 2, 30),
                date(2021, 3, 14), 1615705200, 2**31 + 0.25):
        for method in METHODS:
            check_three_ways(generic, method, obj)
        for tz in (None, "UTC", "America/New_York", timezone(timedelta(hours=2))):
            check_three_ways(generic, "_time_datetime", obj, tz)
            check_three_ways(generic, "_time_timestamp", obj, tz)


# ---- _time_str's default format: strftime asks the zone's dst() ------------------------------------------------------

class NoDst(tzinfo):
    def utcoffset(self, dt):
        return timedelta(hours=1)


class DstOf(tzinfo):
    """utcoffset +1h; dst() gives `answer` (an exception is raised), counting calls."""

    def __init__(self, answer):
        self.answer, self.calls = answer, 0

    def utcoffset(self, dt):
        return timedelta(hours=1)

    def dst(self, dt):
        self.calls += 1
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


@pytest.mark.parametrize("zone, error", [
    (NoDst(), (NotImplementedError, "a tzinfo subclass must implement dst()")),
    (DstOf(LookupError("no dst")), (LookupError, "no dst")),
    (DstOf(3), (TypeError, "tzinfo.dst() must return None or timedelta, not 'int'")),
    (DstOf(timedelta(days=1)), (ValueError, "offset must be a timedelta strictly between -timedelta(hours=24) and "
                                            "timedelta(hours=24).")),
    (DstOf(None), None),
    (DstOf(timedelta(hours=1)), None),
], ids=["no dst", "raising dst", "int dst", "day-long dst", "dst None", "dst 1h"])
def test_default_format_asks_the_zone_as_strftime_does(generic, zone, error):
    value = datetime(2025, 6, 25, 10, 30, tzinfo=zone)
    if error is None:
        assert TimeBase._time_str(value) == "2025-06-25 10:30:00.000000"
    else:
        with pytest.raises(error[0]) as caught:
            TimeBase._time_str(value, except_result=SENTINEL)
        assert str(caught.value) == "期望可转换为 str 格式，异常原因：{" + error[1] + "}"
    if isinstance(zone, DstOf):
        zone.calls = 0
        TimeBase._time_str(value)
        native_calls, zone.calls = zone.calls, 0
        twin.TimeBase._time_str(value)
        assert native_calls == zone.calls == 1
    check_three_ways(generic, "_time_str", value)


def test_default_format_sees_a_replaced_time_strftime(monkeypatch):
    seen = []
    real = time.strftime
    monkeypatch.setattr(time, "strftime", lambda fmt, t: seen.append(fmt) or real(fmt, t).replace("2025", "MMXXV"))
    for zone in (None, UTC, SHANGHAI):
        assert TimeBase._time_str(datetime(2025, 6, 25, tzinfo=zone)) == "MMXXV-06-25 00:00:00.000000"
    assert seen == ["%Y-%m-%d %H:%M:%S.000000"] * 3


def test_default_format_sees_a_replaced_import_and_struct_time(monkeypatch):
    import builtins

    seen = []
    real = builtins.__import__

    def spying(name, *args, **kwargs):
        seen.append(name)
        return real(name, *args, **kwargs)

    value = datetime(2025, 6, 25, tzinfo=UTC)
    builtins.__import__ = spying
    try:
        TimeBase._time_str(value)
        native, seen[:] = seen[:], []
        value.strftime("%Y-%m-%d %H:%M:%S.%f")
    finally:
        builtins.__import__ = real
    assert native == seen == ["time", "time"]  # timetuple() and strftime() each import it

    made = []
    real_struct_time = time.struct_time

    def Recorded(*args):
        made.append(args)
        return real_struct_time(*args)

    monkeypatch.setattr(time, "struct_time", Recorded)
    assert TimeBase._time_str(value) == "2025-06-25 00:00:00.000000"
    assert len(made) == 1


# ---- layout and introspection -------------------------------------------------------------------------------------

def test_module_namespace_and_class_layout():
    # In a fresh interpreter: tests here replace and restore globals, which
    # moves them to the end of the namespace.
    code = "from tavrin_bases.bases import chronvane\nprint([n for n in vars(chronvane) if not n.startswith('__')])"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == str(["re", "date", "datetime", "timedelta", "timezone", "tzinfo", "Decimal", "Any",
                                        "ZoneInfo", "_tavrin_except", "_DATE_REGEX", "_parse_time_str", "TimeBase"])
    from tavrin_bases.bases.guardvane import _tavrin_except

    assert chronvane._tavrin_except is _tavrin_except
    assert chronvane.datetime is datetime and chronvane.ZoneInfo is ZoneInfo
    assert TimeBase.__bases__ == (object,)
    assert TimeBase.__module__ == "chronvane" and TimeBase.__qualname__ == "TimeBase"
    methods = [n for n in vars(TimeBase) if not n.startswith("__")]
    assert methods == ["_time_datetime", "_time_timestamp", "_time_ceil", "_time_date", "_time_str",
                       "_time_timezone", "_time_seconds", "_time_normalize", "_time_localize"]
    for name in methods:
        member = vars(TimeBase)[name]
        assert isinstance(member, classmethod)
        assert member.__func__.__wrapped__.__qualname__ == "TimeBase." + name
        assert getattr(TimeBase, name).__module__ == "chronvane"


@pytest.mark.parametrize("name, first_line, signature", [
    ("_time_datetime", "TimeBase._time_datetime(cls, obj, tz=None, except_result=u'tavrin_except_result')",
     "(obj, tz=None, except_result='tavrin_except_result')"),
    ("_time_timestamp", "TimeBase._time_timestamp(cls, obj, tz=None, except_result=u'tavrin_except_result')",
     "(obj, tz=None, except_result='tavrin_except_result')"),
    ("_time_ceil", "TimeBase._time_ceil(cls, obj, except_result=u'tavrin_except_result')",
     "(obj, except_result='tavrin_except_result')"),
    ("_time_date", "TimeBase._time_date(cls, obj, except_result=u'tavrin_except_result')",
     "(obj, except_result='tavrin_except_result')"),
    ("_time_str", "TimeBase._time_str(cls, obj, fmt=u'%Y-%m-%d %H:%M:%S.%f', except_result=u'tavrin_except_result')",
     "(obj, fmt='%Y-%m-%d %H:%M:%S.%f', except_result='tavrin_except_result')"),
    ("_time_timezone", "TimeBase._time_timezone(cls, obj, except_result: Any = u'tavrin_except_result')",
     "(obj, except_result: 'Any' = 'tavrin_except_result')"),
    ("_time_seconds", "TimeBase._time_seconds(cls, obj: timedelta, except_result=u'tavrin_except_result')",
     "(obj: 'timedelta', except_result='tavrin_except_result')"),
    ("_time_normalize", "TimeBase._time_normalize(cls, obj)", "(obj)"),
    ("_time_localize", "TimeBase._time_localize(cls, obj, tz)", "(obj, tz)"),
])
def test_docstrings_and_signatures(name, first_line, signature):
    method = getattr(TimeBase, name)
    lines = method.__doc__.splitlines()
    assert lines[0] == first_line and lines[1] == "" and lines[2].strip()
    assert str(inspect.signature(method)) == signature


def test_annotations_are_text():
    assert TimeBase._time_timezone.__annotations__ == {"except_result": "Any"}
    assert TimeBase._time_seconds.__annotations__ == {"obj": "timedelta"}
    assert TimeBase._time_datetime.__annotations__ == {}


def test_calls_through_an_instance_and_by_keyword():
    assert TimeBase()._time_date(obj="2025-06-25") == date(2025, 6, 25)
    assert TimeBase._time_datetime(obj=86400, tz="UTC") == datetime(1970, 1, 2, tzinfo=UTC)
    assert TimeBase._time_str(fmt="%d", obj="2025-06-25") == "25"


# ---- nothing leaks -------------------------------------------------------------------------------------------------

LEAK_CALLS = [
    ("datetime string", lambda: TimeBase._time_datetime("2025-06-25 10:30:45.5+08:00")),
    ("datetime naive string", lambda: TimeBase._time_datetime("2025-06-25 10:30")),
    ("datetime number", lambda: TimeBase._time_datetime(1750847445.5)),
    ("datetime number utc", lambda: TimeBase._time_datetime(-86400, tz="UTC")),
    ("datetime decimal zone", lambda: TimeBase._time_datetime(Decimal("5.5"), tz="Asia/Shanghai")),
    ("datetime date", lambda: TimeBase._time_datetime(date(2025, 6, 25), tz=ZoneWithName("Asia/Tokyo"))),
    ("datetime keyword", lambda: TimeBase._time_datetime("tomorrow")),
    ("datetime localizing", lambda: TimeBase._time_datetime(datetime(2025, 1, 1), tz=LocalizingZone())),
    ("datetime fails", quietly(TimeBase._time_datetime, "junk", except_result=SENTINEL)),
    ("datetime fails quietly", lambda: TimeBase._time_datetime([1], except_result=0)),
    ("timestamp", lambda: TimeBase._time_timestamp(86400)),
    ("timestamp aware", lambda: TimeBase._time_timestamp("2025-06-25T10:30Z")),
    ("timestamp fails", quietly(TimeBase._time_timestamp, None, except_result=SENTINEL)),
    ("ceil", lambda: TimeBase._time_ceil("2025-06-25 10:30:45.5")),
    ("ceil fails", quietly(TimeBase._time_ceil, datetime(9999, 12, 31, 23, 59, 59, 1), except_result=SENTINEL)),
    ("date", lambda: TimeBase._time_date("2025-06-25")),
    ("date fails", quietly(TimeBase._time_date, "x", except_result=SENTINEL)),
    ("str", lambda: TimeBase._time_str("2025-06-25")),
    ("str format", lambda: TimeBase._time_str(86400, "%Y %z")),
    ("str zone", lambda: TimeBase._time_str(SHANGHAI)),
    ("str fails", quietly(TimeBase._time_str, "2025-06-25", 5, except_result=SENTINEL)),
    ("timezone name", lambda: TimeBase._time_timezone("Asia/Shanghai")),
    ("timezone named foreign", lambda: TimeBase._time_timezone(ZoneWithName(""))),
    ("timezone bad name", quietly(TimeBase._time_timezone, "No/Such_Zone", except_result=SENTINEL)),
    ("timezone local", quietly(TimeBase._time_timezone, timezone(timedelta(0), "local"), except_result=SENTINEL)),
    ("timezone none", quietly(TimeBase._time_timezone, None, except_result=SENTINEL)),
    ("seconds", lambda: TimeBase._time_seconds(timedelta(days=1, microseconds=5))),
    ("seconds fails", quietly(TimeBase._time_seconds, 5, except_result=SENTINEL)),
    ("normalize", lambda: TimeBase._time_normalize(datetime(2021, 3, 14, 2, 30, tzinfo=NEW_YORK))),
    ("normalize fails", lambda: TimeBase._time_normalize(5)),
    ("localize", lambda: TimeBase._time_localize(datetime(2021, 3, 14, 2, 30), NEW_YORK)),
    ("localize fails", lambda: TimeBase._time_localize(datetime(2021, 3, 14), "UTC", except_result=0)),
]


@pytest.mark.parametrize("name, call", LEAK_CALLS)
def test_no_leaks(name, call):
    # zoneinfo's lookup of a missing key fills caches of its own for the first
    # few thousand calls: a longer warm-up lets them settle.
    assert_no_leak(call, warmup=4000 if "bad name" in name else 300)


def test_no_leaks_on_the_generic_paths(generic):
    # Something the stand-ins reach keeps a ring of about a thousand small
    # blocks and replaces one every other call: the traced warm-up must let
    # it turn over once.
    settle = dict(calls=1000, warmup=4000)
    with generic as forwarded:
        assert_no_leak(lambda: forwarded._time_datetime("2025-06-25 10:30:45.5+08:00"), **settle)
        assert_no_leak(lambda: forwarded._time_timestamp(86400.5, "Asia/Shanghai"), **settle)
        assert_no_leak(lambda: forwarded._time_ceil(date(2025, 6, 25)), **settle)
        assert_no_leak(quietly(forwarded._time_str, "junk", except_result=SENTINEL), **settle)
