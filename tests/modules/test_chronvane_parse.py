"""chronvane: `_DATE_REGEX`, `_parse_time_str` and the native matcher behind it."""
import os
import re
import shutil
import subprocess
import sys
from datetime import datetime, timedelta, timezone

import pytest
from hypothesis import example, given, settings, strategies as st

from baseline import chron as twin
from fuzz_date_matcher import Forward
from support.leakcheck import assert_no_leak, quietly
from tavrin_bases.bases import chronvane
from tavrin_bases.bases.chronvane import _parse_time_str

PATTERN = (r"(?P<year>\d{4})-(?P<month>\d{1,2})-(?P<day>\d{1,2})(?:[ T](?P<hour>\d{1,2}):?(?P<minute>\d{1,2}):?"
           r"(?P<second>\d{1,2})?(?:\.(?P<microsecond>\d{1,6}))?(?P<timezone>Z|[+-]\d\d:\d\d)?)?$")


def bad(text):
    return "无效的日期字符串：" + text + "，请确保日期格式正确。"


def test_the_pattern_is_compiled_character_for_character():
    assert isinstance(chronvane._DATE_REGEX, re.Pattern)
    assert chronvane._DATE_REGEX.pattern == PATTERN
    assert chronvane._DATE_REGEX.flags == re.UNICODE  # no flags given: str patterns are Unicode


# ---- accepted strings -------------------------------------------------------------------------------------

UTC = timezone.utc
PARSED = [
    # dates alone, one- and two-digit month and day, a final newline
    ("2025-06-25", datetime(2025, 6, 25), None),
    ("2025-6-5", datetime(2025, 6, 5), None),
    ("2025-06-25\n", datetime(2025, 6, 25), None),
    # fractions are decimal fractions of a second
    ("2025-06-25T10:30:45.5Z", datetime(2025, 6, 25, 10, 30, 45, 500000), UTC),
    ("2025-06-25T10:30:45.123Z", datetime(2025, 6, 25, 10, 30, 45, 123000), UTC),
    ("2025-06-25 10:30:45.000042+08:00", datetime(2025, 6, 25, 10, 30, 45, 42), timezone(timedelta(hours=8))),
    ("2025-06-25 10:30:45.999999", datetime(2025, 6, 25, 10, 30, 45, 999999), None),
    ("2025-06-25 10:30.5", datetime(2025, 6, 25, 10, 30, 0, 500000), None),  # a fraction without seconds
    # the sign covers hours and minutes; zone minutes are not limited to 59
    ("2025-06-25 10:30-05:30", datetime(2025, 6, 25, 10, 30), timezone(-timedelta(hours=5, minutes=30))),
    ("2025-06-25 10:30:45+05:75", datetime(2025, 6, 25, 10, 30, 45), timezone(timedelta(hours=6, minutes=15))),
    ("2025-06-25 10:30:45+05:75\n", datetime(2025, 6, 25, 10, 30, 45), timezone(timedelta(hours=6, minutes=15))),
    ("2025-06-25 10:30-00:00", datetime(2025, 6, 25, 10, 30), UTC),
    # runs of digits split by the pattern's backtracking
    ("2025-06-25 10", datetime(2025, 6, 25, 1, 0), None),
    ("2025-06-25 1030", datetime(2025, 6, 25, 10, 30), None),
    ("2025-06-25 103", datetime(2025, 6, 25, 10, 3), None),
    ("2025-06-25 10304", datetime(2025, 6, 25, 10, 30, 4), None),
    ("2025-06-25 103045", datetime(2025, 6, 25, 10, 30, 45), None),
    ("2025-06-25 10:", datetime(2025, 6, 25, 1, 0), None),
    ("2025-06-25 10:30:", datetime(2025, 6, 25, 10, 30), None),
    # digits of other scripts
    ("２０２５-０６-２５ １０:３０", datetime(2025, 6, 25, 10, 30), None),
    ("٢٠٢٥-٠٦-٢٥T١٠:٣٠:٤٥.٥+٠٨:٠٠", datetime(2025, 6, 25, 10, 30, 45, 500000), timezone(timedelta(hours=8))),
    ("2025-06-25T𝟏𝟎", datetime(2025, 6, 25, 1, 0), None),
]


@pytest.mark.parametrize("text, naive, tz", PARSED)
def test_parsed(text, naive, tz):
    result = _parse_time_str(text)
    assert type(result) is tuple and len(result) == 2
    assert result[0] == naive and result[0].tzinfo is None and type(result[0]) is datetime
    if tz is None:
        assert result[1] is None
    else:
        assert result[1] == tz and type(result[1]) is timezone
    if tz == UTC:
        assert result[1] is timezone.utc


def test_keyword_and_str_subclass():
    class Text(str):
        pass

    assert _parse_time_str(obj="2025-06-25") == (datetime(2025, 6, 25), None)
    assert _parse_time_str(Text("2025-06-25 10:30Z")) == (datetime(2025, 6, 25, 10, 30), timezone.utc)


# ---- rejected strings and range errors --------------------------------------------------------------------

REJECTED = [
    "2025-06-25 10:30:45 +08:00",  # a blank before the zone
    "2025-06-25 10:30:45+0800",  # an offset without a colon
    "2025-06-25 10:30:45.1234567",  # seven fraction digits
    "2025-06",
    " 2025-06-25",
    "2025-06-25 ",
    "2025-06-25\n\n",
    "2025-06-25\r\n",
    "2025-06-25x",
    "2025-06-25t10:30",
    "25-06-2025",
    "",
    "2025-06-25 1030456",
    "2025-06-25 10:30:45ZZ",
]


@pytest.mark.parametrize("text", REJECTED)
def test_rejected(text):
    with pytest.raises(ValueError) as caught:
        _parse_time_str(text)
    assert type(caught.value) is ValueError and str(caught.value) == bad(text)


def test_long_input_is_rejected_with_the_whole_text():
    text = "2025-06-25" + "0" * 5000
    with pytest.raises(ValueError) as caught:
        _parse_time_str(text)
    assert str(caught.value) == bad(text)


@pytest.mark.parametrize("text, error, message", [
    ("2025-13-01", ValueError, "month must be in 1..12"),
    ("2025-06-31", ValueError, "day is out of range for month"),
    ("2025-06-25 24:00", ValueError, "hour must be in 0..23"),
    ("2025-06-25 10:60", ValueError, "minute must be in 0..59"),
    ("2025-06-25 10:30:60", ValueError, "second must be in 0..59"),
    ("0000-01-01", ValueError, "year 0 is out of range"),
    ("2025-06-25 10:00+24:00", ValueError,
     "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), "
     "not datetime.timedelta(days=1)."),
    ("2025-06-25 10:00+23:60", ValueError,
     "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), "
     "not datetime.timedelta(days=1)."),
    ("2025-06-25 10:00-99:00", ValueError,
     "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), "
     "not datetime.timedelta(days=-5, seconds=75600)."),
    # the zone is built before the datetime, so its error comes first
    ("2025-13-01 10:00+24:00", ValueError,
     "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24), "
     "not datetime.timedelta(days=1)."),
])
def test_range_errors_are_the_constructors(text, error, message):
    with pytest.raises(error) as caught:
        _parse_time_str(text)
    assert type(caught.value) is error and str(caught.value) == message


@pytest.mark.parametrize("obj, message", [
    (None, "expected string or bytes-like object, got 'NoneType'"),
    (20250625, "expected string or bytes-like object, got 'int'"),
    (b"2025-06-25", "cannot use a string pattern on a bytes-like object"),
])
def test_non_strings_fail_in_match(obj, message):
    with pytest.raises(TypeError) as caught:
        _parse_time_str(obj)
    assert str(caught.value) == message


def test_binding_errors():
    with pytest.raises(TypeError, match=r"^_parse_time_str\(\) takes exactly 1 positional argument \(0 given\)$"):
        _parse_time_str()
    with pytest.raises(TypeError, match=r"^_parse_time_str\(\) takes exactly 1 positional argument \(2 given\)$"):
        _parse_time_str("2025-06-25", 1)
    with pytest.raises(TypeError, match=r"^_parse_time_str\(\) got an unexpected keyword argument 'text'$"):
        _parse_time_str(text="2025-06-25")


def test_introspection():
    assert _parse_time_str.__module__ == "chronvane"
    assert _parse_time_str.__qualname__ == "_parse_time_str"
    lines = _parse_time_str.__doc__.splitlines()
    assert lines[0] == "_parse_time_str(obj)" and lines[1] == "" and lines[2].strip()
    import inspect

    assert str(inspect.signature(_parse_time_str)) == "(obj)"


# ---- the native matcher equals `re` -----------------------------------------------------------------------------

ZEROS = [0x30, 0xFF10, 0x0660, 0x0966, 0x1D7CE]
DIGIT = st.builds(lambda zero, value: chr(zero + value), st.sampled_from(ZEROS), st.integers(0, 9))
ASCII_DIGIT = st.sampled_from("0123456789")
ANY_DIGIT = st.one_of(ASCII_DIGIT, ASCII_DIGIT, DIGIT)


def digit_run(low, high):
    return st.lists(ANY_DIGIT, min_size=low, max_size=high).map("".join)


ZONE = st.one_of(st.just("Z"), st.builds(lambda s, h, m: s + h + ":" + m, st.sampled_from("+-"), digit_run(2, 2),
                                         digit_run(2, 2)),
                 st.sampled_from(["+", "-0800", "+08:0", "Z0", " +08:00"]))
TIME = st.builds(
    lambda sep, h, c1, m, c2, s, frac, zone: sep + h + c1 + m + c2 + s + frac + zone,
    st.sampled_from([" ", "T", "t", ""]), digit_run(0, 3), st.sampled_from([":", "", "::"]), digit_run(0, 3),
    st.sampled_from([":", ""]), digit_run(0, 3),
    st.one_of(st.just(""), digit_run(0, 8).map(lambda d: "." + d)), st.one_of(st.just(""), ZONE))
NEAR_VALID = st.builds(
    lambda y, m, d, time, end: y + "-" + m + "-" + d + time + end,
    digit_run(3, 5), digit_run(0, 3), digit_run(0, 3), st.one_of(st.just(""), TIME),
    st.sampled_from(["", "", "\n", "\r\n", "\n\n", " ", "x"]))
JUNK = st.lists(st.one_of(digit_run(1, 4), st.sampled_from(list("-T:.Z+ \n\rtz/\u3000x"))), max_size=14).map("".join)
DATE_TEXT = st.one_of(NEAR_VALID, NEAR_VALID, JUNK, st.text(max_size=12))


def outcome(fn, text):
    try:
        naive, tz = fn(text)
    except Exception as err:
        return ("error", type(err), str(err))
    return ("value", naive, naive.fold, type(naive), tz)


@settings(max_examples=3000, deadline=None)
@given(text=DATE_TEXT)
@example(text="2025-06-25 10")
@example(text="٢٠٢٥-٦-٧ ١٠:٣٠+٠٨:٠٠")
@example(text="2025-06-25 10:30:45Z\n")
def test_native_matcher_agrees_with_re(text):
    # The pure-Python parser runs `re` with the same pattern: same pair, or
    # the same error with the same text.
    assert outcome(_parse_time_str, text) == outcome(twin._parse_time_str, text)


@settings(max_examples=500, deadline=None)
@given(text=DATE_TEXT)
def test_groups_of_matching_strings_agree(text):
    # Where `re` matches, the pair carries every group: compare field by field.
    m = chronvane._DATE_REGEX.match(text)
    if m is None:
        return
    try:
        naive, tz = _parse_time_str(text)
    except ValueError:
        return  # out of range; compared in full above
    values = {k: int(v) if v else 0 for k, v in m.groupdict().items() if k not in ("timezone", "microsecond")}
    assert (naive.year, naive.month, naive.day, naive.hour, naive.minute, naive.second) == tuple(values.values())
    fraction = m.group("microsecond")
    assert naive.microsecond == (int(fraction.ljust(6, "0")) if fraction else 0)
    assert (tz is None) == (m.group("timezone") is None)


# ---- the fast path equals the steps through the globals --------------------------------------------------------

def forwarding_class(real):
    """A stand-in for a class: calls, attributes, isinstance and repr all
    reach `real`, but it is not `real`, so no fast path trusts it."""

    class Meta(type):
        def __instancecheck__(cls, obj):
            return isinstance(obj, real)

        def __call__(cls, *args, **kwargs):
            return real(*args, **kwargs)

        def __getattr__(cls, name):
            return getattr(real, name)

        def __repr__(cls):
            return repr(real)

    return Meta(real.__name__, (), {})


@pytest.fixture
def generic_parser(monkeypatch):
    """Forces every generic step of the parser: the pattern, datetime,
    timezone and timedelta are all stand-ins."""
    monkeypatch.setattr(chronvane, "_DATE_REGEX", Forward(chronvane._DATE_REGEX))
    for name in ("datetime", "timezone", "timedelta"):
        monkeypatch.setattr(chronvane, name, forwarding_class(getattr(chronvane, name)))
    return _parse_time_str


@settings(max_examples=1500, deadline=None)
@given(text=DATE_TEXT)
@example(text="2025-06-25 10:00+24:00")
@example(text="2025-06-25T10:30:45.5Z")
def test_fast_and_generic_paths_agree(text):
    fast = outcome(_parse_time_str, text)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(chronvane, "_DATE_REGEX", Forward(chronvane._DATE_REGEX))
        for name in ("datetime", "timezone", "timedelta"):
            mp.setattr(chronvane, name, forwarding_class(getattr(chronvane, name)))
        generic = outcome(_parse_time_str, text)
    assert fast == generic


@pytest.mark.parametrize("text, naive, tz", PARSED)
def test_generic_path_table(generic_parser, text, naive, tz):
    assert generic_parser(text) == (naive, tz)


def test_a_replaced_pattern_is_used(monkeypatch):
    monkeypatch.setattr(chronvane, "_DATE_REGEX", re.compile(r"(?P<year>\d+)/(?P<month>\d+)/(?P<day>\d+)"
                                                             r"(?P<hour>)(?P<minute>)(?P<second>)"
                                                             r"(?P<microsecond>)(?P<timezone>)"))
    assert _parse_time_str("2025/6/25") == (datetime(2025, 6, 25), None)
    with pytest.raises(ValueError, match="^" + re.escape(bad("2025-06-25")) + "$"):
        _parse_time_str("2025-06-25")


def test_a_replaced_datetime_and_timezone_are_called(monkeypatch):
    calls = []

    def fake_datetime(**fields):
        calls.append(fields)
        return "built"

    class FakeZone:
        utc = "the utc"

        def __new__(cls, offset):
            return ("zone", offset)

    monkeypatch.setattr(chronvane, "datetime", fake_datetime)
    monkeypatch.setattr(chronvane, "timezone", FakeZone)
    assert _parse_time_str("2025-06-25 10:30Z") == ("built", "the utc")
    assert _parse_time_str("2025-06-25 10:30:45.5-01:30") == ("built", ("zone", -timedelta(hours=1, minutes=30)))
    assert calls[-1] == dict(year=2025, month=6, day=25, hour=10, minute=30, second=45, microsecond=500000)
    assert list(calls[-1]) == ["year", "month", "day", "hour", "minute", "second", "microsecond"]


def test_deleted_globals_fail_as_a_function_would(monkeypatch):
    monkeypatch.delattr(chronvane, "_DATE_REGEX")
    with pytest.raises(NameError, match="^name '_DATE_REGEX' is not defined$"):
        _parse_time_str("2025-06-25")
    monkeypatch.undo()
    monkeypatch.delattr(chronvane, "timezone")
    assert _parse_time_str("2025-06-25") == (datetime(2025, 6, 25), None)  # no zone, no lookup
    with pytest.raises(NameError, match="^name 'timezone' is not defined$"):
        _parse_time_str("2025-06-25 10:30Z")


def test_a_match_object_of_another_kind(monkeypatch):
    class Match:
        def __init__(self, groups):
            self.groups = groups

        def groupdict(self):
            return dict(self.groups)

    class Pattern:
        def __init__(self, groups):
            self.groups = groups

        def match(self, text):
            return Match(self.groups) if self.groups is not None else None

    base = dict(year="2025", month="6", day="25", hour=None, minute=None, second=None, microsecond=None)
    monkeypatch.setattr(chronvane, "_DATE_REGEX", Pattern(dict(base, timezone="+1:2:3")))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        _parse_time_str("x")
    monkeypatch.setattr(chronvane, "_DATE_REGEX", Pattern(dict(base, timezone="+5")))
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        _parse_time_str("x")
    monkeypatch.setattr(chronvane, "_DATE_REGEX", Pattern(dict(base, timezone=None, microsecond="1234567")))
    with pytest.raises(ValueError, match=r"^microsecond must be in 0\.\.999999$"):
        _parse_time_str("x")
    monkeypatch.setattr(chronvane, "_DATE_REGEX", Pattern(None))
    with pytest.raises(ValueError, match="^" + re.escape(bad("x")) + "$"):
        _parse_time_str("x")


# ---- the C++ test of the matcher, built and run by ctest --------------------------------------------------------

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def tool(name):
    beside = os.path.join(os.path.dirname(sys.executable), name)
    return beside if os.access(beside, os.X_OK) else shutil.which(name)


def test_native_matcher_test_binary(tmp_path):
    cmake, ctest = tool("cmake"), tool("ctest")
    if not os.path.exists(os.path.join(ROOT, "tests", "native", "CMakeLists.txt")):
        pytest.skip("the sources are not beside the tests")
    if cmake is None or ctest is None:
        pytest.skip("cmake is not installed")
    if shutil.which("c++") is None and shutil.which("g++") is None and shutil.which("clang++") is None:
        pytest.skip("no C++ compiler")
    # The sanitized suite preloads the sanitizer runtime into the interpreter;
    # the tools must not inherit it.  The test binary gets the sanitizers
    # built in instead.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    args = [cmake, "-S", ROOT, "-B", str(tmp_path), "-DTAVRIN_BUILD_TESTS=ON", f"-DPython_EXECUTABLE={sys.executable}"]
    ninja = tool("ninja")
    if ninja:
        args += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    if os.environ.get("TAVRIN_SANITIZED"):
        args += ["-DTAVRIN_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=Debug"]
    for step in (args, [cmake, "--build", str(tmp_path), "--target", "test_date_matcher"],
                 [ctest, "--test-dir", str(tmp_path), "--output-on-failure"]):
        done = subprocess.run(step, env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, " ".join(step) + "\n" + done.stdout[-4000:] + done.stderr[-4000:]
    assert "100% tests passed" in done.stdout


# ---- nothing leaks ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, call", [
    ("date", lambda: _parse_time_str("2025-06-25")),
    ("offset", lambda: _parse_time_str("2025-06-25 10:30:45.5-05:30")),
    ("utc", lambda: _parse_time_str("２０２５-０６-２５T10:30Z")),
    ("no match", quietly(_parse_time_str, "2025-06-25 x")),
    ("range", quietly(_parse_time_str, "2025-13-25")),
    ("zone range", quietly(_parse_time_str, "2025-06-25 10:00+24:00")),
    ("not a str", quietly(_parse_time_str, None)),
    ("binding", quietly(_parse_time_str, "a", "b")),
])
def test_no_leaks(name, call):
    assert_no_leak(call)


def test_no_leaks_on_the_generic_path(generic_parser):
    settle = dict(calls=1000, warmup=3000)  # the stand-ins' own caches settle first
    assert_no_leak(lambda: generic_parser("2025-06-25 10:30:45.5-05:30"), **settle)
    assert_no_leak(quietly(generic_parser, "2025-06-25 10:00+24:00"), **settle)
    assert_no_leak(quietly(generic_parser, "junk"), **settle)
