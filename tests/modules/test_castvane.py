"""castvane: CommonBase's conversions."""
import decimal
import inspect
import math
import sys
import threading
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import example, given, settings, strategies as st

from baseline.cast import CommonBase as Twin
from support.bounded import in_child
from support.leakcheck import assert_no_leak, quietly
from tavrin_bases.bases import castvane
from tavrin_bases.bases.castvane import CommonBase

SENTINEL = "tavrin_except_result"
FAILED = object()  # marks an expected failure in the tables below

# ---- results ----------------------------------------------------------------------------------------

CASES = [
    # _to_decimal: a float contributes its binary value; rounding is half away from zero
    ("_to_decimal", (2.675,), {}, Decimal("2.67")),
    ("_to_decimal", ("2.675",), {}, Decimal("2.68")),
    ("_to_decimal", ("2.5", 0), {}, Decimal("3")),
    ("_to_decimal", (-2.5, 0), {}, Decimal("-3")),
    ("_to_decimal", (7, 2), {}, Decimal("7.00")),
    ("_to_decimal", (Decimal("1.23456"), 4), {}, Decimal("1.2346")),
    ("_to_decimal", (0, 70), {}, Decimal("0E-70")),  # beyond the cached patterns
    ("_to_decimal", (10**25, 2), {}, Decimal(10**25).quantize(Decimal("0.01"))),
    ("_to_decimal", (10**26, 2), {}, FAILED),  # 29 digits in a 28-digit context
    ("_to_decimal", (1.5, -1), {}, FAILED),  # "1e--1" is not a number
    ("_to_decimal", (float("inf"),), {}, FAILED),
    ("_to_decimal", ("abc",), {}, FAILED),
    ("_to_decimal", ([1],), {}, FAILED),
    # _to_float
    ("_to_float", ("3.14159",), {}, 3.14),
    ("_to_float", (3.14159, 3), {}, 3.142),
    ("_to_float", (1.0, 2.0), {}, FAILED),
    ("_to_float", (1.0, True), {}, FAILED),
    ("_to_float", (1.0,), {"digits": 0}, 1.0),
    ("_to_float", ("x",), {}, FAILED),
    # _to_int
    ("_to_int", (2.5,), {}, 3),
    ("_to_int", (-2.5,), {}, -3),
    ("_to_int", (2.4999,), {}, 2),
    ("_to_int", (2.5,), {"floor": True}, 2),
    ("_to_int", (2.1,), {"ceil": True}, 3),
    ("_to_int", (2.1,), {"ceil": True, "floor": True}, 3),
    ("_to_int", (-7.6,), {"absolute": True}, 8),
    ("_to_int", ("12",), {}, 12),
    ("_to_int", ("12.5",), {}, FAILED),
    ("_to_int", ("3",), {"ceil": True}, FAILED),
    ("_to_int", (True,), {}, 1),
    ("_to_int", (Decimal("2.5"),), {}, 3),
    ("_to_int", (Fraction(7, 2),), {}, 3),  # no rounding: truncated by int()
    ("_to_int", (float("nan"),), {}, FAILED),
    ("_to_int", (float("inf"),), {}, FAILED),
    ("_to_int", (None,), {}, FAILED),
    ("_to_int", (10**30,), {}, 10**30),
    # _to_bool
    ("_to_bool", ("  YES ",), {}, True),
    ("_to_bool", ("Off",), {}, False),
    ("_to_bool", ("0",), {}, False),
    ("_to_bool", ("t",), {}, True),
    ("_to_bool", ("",), {}, FAILED),
    ("_to_bool", ("true1",), {}, FAILED),
    ("_to_bool", (0,), {}, False),
    ("_to_bool", ([0],), {}, True),
    ("_to_bool", (None,), {}, False),
    ("_to_bool", (b"false",), {}, True),
    # _to_str
    ("_to_str", (None,), {}, "None"),
    ("_to_str", (b"ab",), {}, "b'ab'"),
    ("_to_str", (5,), {}, "5"),
]


@pytest.mark.parametrize("method, args, kwargs, expected", CASES)
def test_conversions(method, args, kwargs, expected):
    result = getattr(CommonBase, method)(*args, **kwargs)
    if expected is FAILED:
        assert result is None
        assert getattr(CommonBase, method)(*args, **kwargs, except_result=FAILED) is FAILED
    else:
        assert result == expected and type(result) is type(expected)


def test_decimal_results_keep_their_exponent():
    assert str(CommonBase._to_decimal(7)) == "7.00"
    assert str(CommonBase._to_decimal("2.5", 0)) == "3"
    assert CommonBase._to_decimal(float("nan")).is_nan()


def test_to_str_returns_the_same_string_object():
    text = "some text"
    assert CommonBase._to_str(text) is text


# ---- errors the caller sees with the sentinel ----------------------------------------------------------

@pytest.mark.parametrize("method, args, error, text", [
    ("_to_float", ("x",), TypeError,
     "期望将 obj 对象转换为 float 类型，异常原因：{float() argument must be a string or a real number, not 'NoneType'}"),
    ("_to_float", (1.0, 2.0), TypeError,
     "期望将 obj 对象转换为 float 类型，异常原因：{Argument 'digits' has incorrect type (expected int, got float)}"),
    ("_to_decimal", (1.0, None), TypeError,
     "期望将 obj 对象转换为 float 类型，异常原因：{Argument 'digits' has incorrect type (expected int, got NoneType)}"),
    ("_to_decimal", ("abc",), decimal.InvalidOperation,
     "期望将 obj 对象转换为 float 类型，异常原因：{[<class 'decimal.ConversionSyntax'>]}"),
    ("_to_int", ("12.5",), ValueError,
     "期望将 obj 对象转换为 int 类型，异常原因：{invalid literal for int() with base 10: '12.5'}"),
    ("_to_int", (float("inf"),), TypeError,
     "期望将 obj 对象转换为 int 类型，异常原因：{int() argument must be a string, a bytes-like object or a real number, not 'NoneType'}"),
    ("_to_int", ("3", True), TypeError,  # ceil of a string
     "期望将 obj 对象转换为 int 类型，异常原因：{must be real number, not str}"),
    ("_to_bool", ("  Maybe ",), ValueError,
     '期望将 obj 对象转换为 bool 类型，异常原因：{无法将值 "maybe" 解释为布尔值}'),
    ("_to_bool", ("",), ValueError, '期望将 obj 对象转换为 bool 类型，异常原因：{无法将值 "" 解释为布尔值}'),
    ("_to_str", (), TypeError,
     "期望将 obj 对象转换为 str 类型，异常原因：{_to_str() takes at least 2 positional arguments (1 given)}"),
])
def test_re_raised_errors(method, args, error, text):
    with pytest.raises(error) as caught:
        getattr(CommonBase, method)(*args, except_result=SENTINEL)
    assert type(caught.value) is error
    assert str(caught.value) == text


def test_str_failure_of_the_object_itself():
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match=r"^期望将 obj 对象转换为 str 类型，异常原因：\{no text\}$"):
        CommonBase._to_str(Broken(), except_result=SENTINEL)


# ---- calls through cls ------------------------------------------------------------------------------------

def test_a_subclass_override_of_to_decimal_changes_int_and_float():
    class Tenfold(CommonBase):
        @classmethod
        def _to_decimal(cls, obj, digits=2):
            return Decimal(obj) * 10

    assert Tenfold._to_int(2.5) == 25
    assert Tenfold._to_float("1.5") == 15.0
    assert Tenfold._to_int(7) == 7  # ints never reach _to_decimal


def test_inner_calls_pass_no_except_result():
    calls = []

    class Spy(CommonBase):
        @classmethod
        def _to_decimal(cls, *args, **kwargs):
            calls.append((args, kwargs))
            raise ValueError("spy")

    assert Spy._to_float(1.5, 3, except_result=0) == 0
    assert Spy._to_int(1.5, except_result=0) == 0
    assert calls == [((1.5, 3), {}), ((1.5, 0), {})]


# ---- globals are looked up at call time ----------------------------------------------------------------------

def test_replaced_globals_are_used(monkeypatch):
    calls = []

    class FakeDecimal:
        def __init__(self, value):
            calls.append(value)
            self.value = value

        def quantize(self, pattern, rounding):
            return ("quantized", self.value, pattern.value, rounding)

    monkeypatch.setattr(castvane, "Decimal", FakeDecimal)
    monkeypatch.setattr(castvane, "ROUND_HALF_UP", "MY_ROUNDING")
    assert CommonBase._to_decimal(1.5, 1) == ("quantized", 1.5, "1e-1", "MY_ROUNDING")
    assert calls == [1.5, "1e-1"]


def test_replaced_math_is_used(monkeypatch):
    class FakeMath:
        @staticmethod
        def ceil(value):
            return 100

        floor = ceil

    monkeypatch.setattr(castvane, "math", FakeMath)
    assert CommonBase._to_int(1.2, ceil=True) == 100
    assert CommonBase._to_int(1.2, floor=True) == 100


# ---- the decimal context is the calling thread's --------------------------------------------------------------

def test_rounding_uses_the_thread_decimal_context():
    results = {}

    def work():
        with decimal.localcontext() as ctx:
            ctx.prec = 3
            results["small"] = CommonBase._to_decimal("12345.678", 2)
            ctx.traps[decimal.InvalidOperation] = False
            results["untrapped"] = CommonBase._to_decimal("12345.678", 2)

    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    assert results["small"] is None  # needs 7 digits with precision 3
    assert results["untrapped"].is_nan()
    assert CommonBase._to_decimal("12345.678", 2) == Decimal("12345.68")


def test_rounding_flags_are_recorded_in_the_context():
    with decimal.localcontext() as ctx:
        ctx.clear_flags()
        CommonBase._to_int(2.5)
        assert ctx.flags[decimal.Inexact] and ctx.flags[decimal.Rounded]


# ---- the same as the pure-Python twin ----------------------------------------------------------------------------

def outcome(fn, *args, **kwargs):
    try:
        result = fn(*args, **kwargs, except_result=SENTINEL)
    except Exception as err:
        return ("error", type(err), str(err))
    if isinstance(result, Decimal) and result.is_nan():
        return ("nan", str(result))
    if isinstance(result, float) and math.isnan(result):
        return ("nan",)
    return ("value", type(result), result, str(result))


values = st.one_of(
    st.integers(min_value=-10**30, max_value=10**30),
    st.floats(allow_nan=True, allow_infinity=True),
    st.decimals(allow_nan=True, allow_infinity=True, places=None),
    st.text(alphabet="0123456789.-+eE naINFtrueyesofl ", max_size=12),
    st.booleans(),
    st.none(),
    st.fractions(),
)


@settings(max_examples=400, deadline=None)
@given(obj=values, digits=st.one_of(st.integers(min_value=-3, max_value=80), st.floats(), st.none()))
@example(obj="2.675", digits=2)
@example(obj=2.675, digits=2)
def test_decimal_and_float_match_the_twin(obj, digits):
    for method in ("_to_decimal", "_to_float"):
        assert outcome(getattr(CommonBase, method), obj, digits) == outcome(getattr(Twin, method), obj, digits)


@settings(max_examples=400, deadline=None)
@given(obj=values, ceil=st.booleans(), floor=st.booleans(), absolute=st.booleans())
def test_int_matches_the_twin(obj, ceil, floor, absolute):
    flags = dict(ceil=ceil, floor=floor, absolute=absolute)
    assert outcome(CommonBase._to_int, obj, **flags) == outcome(Twin._to_int, obj, **flags)


@settings(max_examples=300, deadline=None)
@given(obj=st.one_of(values, st.text(), st.binary(max_size=4), st.lists(st.integers(), max_size=2)))
def test_bool_and_str_match_the_twin(obj):
    for method in ("_to_bool", "_to_str"):
        assert outcome(getattr(CommonBase, method), obj) == outcome(getattr(Twin, method), obj)


ASCII_WORDY = st.text(alphabet=[chr(i) for i in range(128)] + list("TRUEyesNOoff"), max_size=9)


@settings(max_examples=500, deadline=None)
@given(text=st.one_of(ASCII_WORDY, st.sampled_from([" \x1c yes\x1f", "\x0bOFF\x0c", "\x85yes", "\u3000no"])))
def test_bool_words_match_the_twin_for_ascii_and_unicode_blanks(text):
    # exact ASCII strings are matched without building the normalised text
    assert outcome(CommonBase._to_bool, text) == outcome(Twin._to_bool, text)


def test_bool_honours_a_str_subclass_that_overrides_strip_and_lower():
    class Shouting(str):
        def strip(self):
            return Shouting("YES")

        def lower(self):
            return "no"

    assert CommonBase._to_bool(Shouting("true")) is False


# ---- the digit limit -----------------------------------------------------------------------------------------------
#
# A Decimal becomes an int (math.ceil, math.floor, int()) and an int a Decimal
# in time that grows with the square of the digits.  Past the interpreter's
# limit for integer string conversions both are refused, in its words.

TO_INT_TEXT = ("Exceeds the limit ({} digits) for integer string conversion: value has {} digits; "
               "use sys.set_int_max_str_digits() to increase the limit")
TO_DECIMAL_TEXT = ("Exceeds the limit ({} digits) for integer string conversion; "
                   "use sys.set_int_max_str_digits() to increase the limit")


@pytest.fixture
def limit():
    """Sets sys.set_int_max_str_digits for the test, restored afterwards."""
    saved = sys.get_int_max_str_digits()
    yield sys.set_int_max_str_digits
    sys.set_int_max_str_digits(saved)


def nines(count, tail="", sign=""):
    return Decimal(sign + "9" * count + tail)  # exact: unary minus would round to the context


# value, flags, digits of the int it becomes (ceil and floor may carry into a new digit)
DIGITS = [
    (Decimal("9e4299"), {"ceil": True}, 4300),
    (Decimal("1e4299"), {"floor": True}, 4300),
    (Decimal("9.99e4299"), {"floor": True, "absolute": True}, 4300),
    (nines(4300, ".5"), {"floor": True}, 4300),
    (nines(4300, ".5"), {"ceil": True}, 4301),
    (nines(4299, ".5"), {"ceil": True}, 4300),
    (nines(4300, ".5", "-"), {"floor": True}, 4301),
    (nines(4300, ".5", "-"), {"ceil": True}, 4300),
    (nines(4300, ".0000001"), {"ceil": True}, 4301),
    (Decimal("9e4300"), {"ceil": True}, 4301),
    (Decimal("-1e4300"), {"floor": True}, 4301),
]


@pytest.mark.parametrize("setting", [None, 4300, 4299, 4301, 5000, 0, 640])
@pytest.mark.parametrize("value, flags, digits", DIGITS, ids=lambda v: str(v)[:12])
def test_ceil_and_floor_stop_at_the_digit_limit(limit, setting, value, flags, digits):
    if setting is not None:
        limit(setting)
    allowed = sys.get_int_max_str_digits()
    if allowed == 0 or digits <= allowed:
        rounded = math.ceil(value) if flags.get("ceil") else math.floor(value)
        assert CommonBase._to_int(value, **flags) == (abs(rounded) if flags.get("absolute") else rounded)
    else:
        with pytest.raises(ValueError) as caught:
            CommonBase._to_int(value, **flags, except_result=SENTINEL)
        assert str(caught.value) == ("期望将 obj 对象转换为 int 类型，异常原因：{"
                                     + TO_INT_TEXT.format(allowed, digits) + "}")
        assert CommonBase._to_int(value, **flags) is None
    assert outcome(CommonBase._to_int, value, **flags) == outcome(Twin._to_int, value, **flags)


@pytest.mark.parametrize("value, digits", ids=lambda v: str(v)[:12], argvalues=[
    (Decimal("9e4299"), 4300),
    (Decimal("9e4300"), 4301),
    (nines(4299, ".5"), 4300),   # rounded half up: 10**4299
    (nines(4300, ".5"), 4301),   # rounded half up: 10**4300
    (nines(4300, ".4"), 4300),
])
def test_int_of_a_rounded_decimal_stops_at_the_limit(value, digits):
    # With a context wide enough for quantize, _to_decimal(obj, 0) succeeds
    # and int() meets the whole number.
    with decimal.localcontext(prec=10_000):
        if digits <= 4300:
            assert CommonBase._to_int(value) == int(value.quantize(Decimal(1), rounding=decimal.ROUND_HALF_UP))
        else:
            with pytest.raises(ValueError, match=r"value has %d digits" % digits):
                CommonBase._to_int(value, except_result=SENTINEL)
        assert outcome(CommonBase._to_int, value) == outcome(Twin._to_int, value)


def test_the_limit_applies_to_what_an_overridden_to_decimal_returns():
    class Wide(CommonBase):
        @classmethod
        def _to_decimal(cls, obj, digits=2, except_result=None):
            return Decimal("9e5000")

    with pytest.raises(ValueError, match="value has 5001 digits"):
        Wide._to_int(1.5, except_result=SENTINEL)


class CountingDecimal(Decimal):
    """Overrides every method the conversions could use, counting the calls."""

    calls = []

    def adjusted(self):
        self.calls.append("adjusted")
        return 0

    def is_zero(self):
        self.calls.append("is_zero")
        return True

    def to_integral_value(self, *args, **kwargs):
        self.calls.append("to_integral_value")
        return Decimal(0)

    def __ceil__(self):
        self.calls.append("__ceil__")
        return super().__ceil__()

    def __int__(self):
        self.calls.append("__int__")
        return super().__int__()


def test_a_subclass_is_measured_by_its_value_not_its_overrides():
    CountingDecimal.calls.clear()
    assert CommonBase._to_int(CountingDecimal("9e4300"), ceil=True) is None
    assert CountingDecimal.calls == []  # refused before math.ceil, without the overrides
    assert CommonBase._to_int(CountingDecimal("9e40"), ceil=True) == 9 * 10**40
    assert CountingDecimal.calls == ["__ceil__"]
    CountingDecimal.calls.clear()
    assert Twin._to_int(CountingDecimal("9e4300"), ceil=True) is None
    assert Twin._to_int(CountingDecimal("9e40"), ceil=True) == 9 * 10**40
    assert CountingDecimal.calls == ["__ceil__"]


@pytest.mark.parametrize("value, flags", [
    (Decimal("NaN"), {"ceil": True}),
    (Decimal("-Infinity"), {"floor": True}),
    (Decimal("sNaN"), {}),
    (Decimal("Infinity"), {}),
    (Decimal("0E+99999"), {"ceil": True}),
    (Decimal("-0E+99999"), {"floor": True}),
])
def test_specials_and_zeros_keep_their_behaviour(value, flags):
    assert outcome(CommonBase._to_int, value, **flags) == outcome(Twin._to_int, value, **flags)
    if value.is_zero():
        assert CommonBase._to_int(value, **flags) == 0


class Big(int):
    """Overrides what the check could call: none of it may run."""

    def __abs__(self):
        raise AssertionError("__abs__ called")

    def bit_length(self):
        raise AssertionError("bit_length called")


@pytest.mark.parametrize("setting", [None, 4300, 4301, 0])
@pytest.mark.parametrize("value, digits", [
    (10**4299, 4300), (10**4300 - 1, 4300), (10**4300, 4301), (-(10**4300), 4301), (-(10**4300) + 1, 4300),
    (2**14284, 4300), (2**14285, 4301), (Big(10**4300), 4301), (Big(10**4299), 4300), (True, 1),
], ids=lambda v: f"{type(v).__name__}:{int.bit_length(v)}bits")
def test_an_int_becomes_a_decimal_up_to_the_limit(limit, setting, value, digits):
    if setting is not None:
        limit(setting)
    allowed = sys.get_int_max_str_digits()
    with decimal.localcontext(prec=10_000):
        if allowed == 0 or digits <= allowed:
            assert CommonBase._to_decimal(value, 0) == Decimal(int(value))
        else:
            with pytest.raises(ValueError) as caught:
                CommonBase._to_decimal(value, 0, except_result=SENTINEL)
            assert str(caught.value) == ("期望将 obj 对象转换为 float 类型，异常原因：{"
                                         + TO_DECIMAL_TEXT.format(allowed) + "}")
        assert outcome(CommonBase._to_decimal, value, 0) == outcome(Twin._to_decimal, value, 0)
        assert outcome(CommonBase._to_float, value, 0) == outcome(Twin._to_float, value, 0)


@settings(max_examples=150, deadline=None)
@given(
    head=st.integers(min_value=1, max_value=10**12),
    nines_first=st.booleans(),
    exponent=st.integers(min_value=600, max_value=4400),
    fraction=st.sampled_from(["", ".0", ".4", ".5", ".5000001", ".9"]),
    sign=st.sampled_from(["", "-"]),
    flags=st.sampled_from([{}, {"ceil": True}, {"floor": True}, {"floor": True, "absolute": True}]),
    setting=st.sampled_from([None, 640, 700, 4300, 0]),
)
def test_digit_limit_matches_the_twin_near_every_limit(head, nines_first, exponent, fraction, sign, flags, setting):
    digits = ("9" * exponent if nines_first else str(head) + "0" * exponent)[:exponent]
    value = Decimal(sign + digits + fraction)
    whole = int(Decimal(sign + digits))  # int(Decimal) knows no limit
    saved = sys.get_int_max_str_digits()
    try:
        if setting is not None:
            sys.set_int_max_str_digits(setting)
        with decimal.localcontext(prec=5_000):
            assert outcome(CommonBase._to_int, value, **flags) == outcome(Twin._to_int, value, **flags)
            assert outcome(CommonBase._to_decimal, whole, 0) == outcome(Twin._to_decimal, whole, 0)
    finally:
        sys.set_int_max_str_digits(saved)


def _huge_conversions():
    """Each of these ran for seconds to days before the limit."""
    results = [
        CommonBase._to_int(Decimal("9e999999"), ceil=True, except_result="refused"),
        CommonBase._to_int(Decimal("-9e999999999"), floor=True, except_result="refused"),
        CommonBase._to_decimal(10**300_000, 0, except_result="refused"),
    ]
    with decimal.localcontext(prec=decimal.MAX_PREC, Emax=decimal.MAX_EMAX):
        results.append(CommonBase._to_int(Decimal("9e999999"), except_result="refused"))
    return results


def test_huge_values_are_refused_at_once():
    assert in_child(_huge_conversions, timeout=20) == ("value", ["refused"] * 4)


# ---- layout and introspection ------------------------------------------------------------------------------------

def test_module_namespace_and_class_layout():
    names = [n for n in vars(castvane) if not n.startswith("__")]
    assert names == ["math", "Decimal", "ROUND_HALF_UP", "_tavrin_except", "CommonBase"]
    from tavrin_bases.bases.guardvane import _tavrin_except

    assert castvane._tavrin_except is _tavrin_except
    assert CommonBase.__bases__ == (object,)
    assert CommonBase.__module__ == "castvane" and CommonBase.__qualname__ == "CommonBase"
    methods = [n for n in vars(CommonBase) if not n.startswith("__")]
    assert methods == ["_to_str", "_to_int", "_to_float", "_to_decimal", "_to_bool"]
    for name in methods:
        member = vars(CommonBase)[name]
        assert isinstance(member, classmethod)
        assert member.__func__.__wrapped__.__qualname__ == "CommonBase." + name
        assert getattr(CommonBase, name).__module__ == "castvane"


@pytest.mark.parametrize("name, first_line", [
    ("_to_str", "CommonBase._to_str(cls, obj, except_result=u'tavrin_except_result')"),
    ("_to_int", "CommonBase._to_int(cls, obj, ceil=False, floor=False, absolute=False, "
                "except_result=u'tavrin_except_result')"),
    ("_to_float", "CommonBase._to_float(cls, obj, int digits: int = 2, except_result=u'tavrin_except_result')"),
    ("_to_decimal", "CommonBase._to_decimal(cls, obj, int digits: int = 2, "
                    "except_result=u'tavrin_except_result')"),
    ("_to_bool", "CommonBase._to_bool(cls, obj, except_result=u'tavrin_except_result')"),
])
def test_docstrings(name, first_line):
    lines = getattr(CommonBase, name).__doc__.splitlines()
    assert lines[0] == first_line and lines[1] == "" and lines[2].strip()


# ---- nothing leaks -------------------------------------------------------------------------------------------------

LEAK_CALLS = [
    ("str", lambda: CommonBase._to_str(12)),
    ("int", lambda: CommonBase._to_int(2.5)),
    ("int ceil", lambda: CommonBase._to_int(2.5, ceil=True, absolute=True)),
    ("int fails", lambda: CommonBase._to_int("x", except_result=0)),
    ("float", lambda: CommonBase._to_float("3.14159", 3)),
    ("float bad digits", lambda: CommonBase._to_float(1.0, 2.0)),
    ("decimal", lambda: CommonBase._to_decimal("2.675", 20)),
    ("decimal uncached", lambda: CommonBase._to_decimal(0, 70)),
    ("decimal fails", quietly(CommonBase._to_decimal, "x", except_result=SENTINEL)),
    ("bool", lambda: CommonBase._to_bool(" yes ")),
    ("bool fails", quietly(CommonBase._to_bool, "maybe", except_result=SENTINEL)),
    ("binding", lambda: CommonBase._to_bool(1, 2, 3, nope=4)),
]


@pytest.mark.parametrize("name, call", LEAK_CALLS)
def test_no_leaks(name, call):
    assert_no_leak(call)


def test_class_building_decorates_through_the_module_level_guard_factory():
    # A spy put in place before castvane is imported sees one call per
    # guarded method, in definition order, with the method's message.
    import subprocess
    import sys
    import textwrap

    code = textwrap.dedent("""
        from tavrin_bases.bases import guardvane
        seen = []
        def spy(message):
            def decorator(func):
                seen.append((message, func.__qualname__))
                return func
            return decorator
        guardvane._tavrin_except = spy
        from tavrin_bases.bases.castvane import CommonBase
        print(seen)
        print(CommonBase._to_str.__func__.__qualname__, hasattr(CommonBase._to_str, "__wrapped__"))
    """)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert out.splitlines() == [
        str([("期望将 obj 对象转换为 str 类型", "CommonBase._to_str"),
             ("期望将 obj 对象转换为 int 类型", "CommonBase._to_int"),
             ("期望将 obj 对象转换为 float 类型", "CommonBase._to_float"),
             ("期望将 obj 对象转换为 float 类型", "CommonBase._to_decimal"),
             ("期望将 obj 对象转换为 bool 类型", "CommonBase._to_bool")]),
        "CommonBase._to_str False",
    ]


class _ForwardingDecimal(Decimal):
    """Not the class castvane imported: every call takes the generic path."""


@settings(max_examples=300, deadline=None)
@given(obj=values, digits=st.integers(min_value=-2, max_value=70))
def test_cached_patterns_and_positional_rounding_match_the_generic_path(obj, digits):
    fast = outcome(CommonBase._to_decimal, obj, digits)
    saved = castvane.Decimal
    castvane.Decimal = _ForwardingDecimal
    try:
        generic = outcome(CommonBase._to_decimal, obj, digits)
    finally:
        castvane.Decimal = saved
    if fast[0] == "value":  # quantize of the subclass still returns a Decimal
        assert generic[0] == "value" and generic[2:] == fast[2:]
    else:
        assert generic == fast
