"""guardvane: the exception guard, DecoratorBase and _Undefined."""
import functools
import inspect
import sys

import pytest

from support.leakcheck import assert_no_leak, quietly
from tavrin_bases.bases import guardvane
from tavrin_bases.bases.guardvane import DecoratorBase, _tavrin_except, _Undefined

SENTINEL = "tavrin_except_result"
MESSAGE = "期望完成某事"


def guarded(body, message=MESSAGE):
    """A Python function with the guard's signature conventions, guarded."""

    @_tavrin_except(message)
    def helper(value=None, except_result=SENTINEL):
        return body(value)

    return helper


def fail_with(error):
    def body(_):
        raise error

    return body


class NeedsTwoArgs(Exception):
    def __init__(self, first, second):
        super().__init__(first, second)


class EqualityRaises:
    def __eq__(self, other):
        raise ArithmeticError("no comparing")

    __hash__ = object.__hash__


# ---- every row of the failure table ----------------------------------------------------

def test_a_normal_result_is_returned_unchanged():
    marker = object()
    assert guarded(lambda _: marker)() is marker


def test_failure_without_a_fallback_gives_none():
    assert guarded(fail_with(ValueError("x")))() is None


@pytest.mark.parametrize("fallback", [None, False, 0, "", [], "other text", object()])
def test_failure_gives_the_very_fallback_object(fallback):
    assert guarded(fail_with(ValueError("x")))(except_result=fallback) is fallback


def test_the_sentinel_re_raises_with_the_message_and_the_cause_as_context():
    cause = ValueError("bad value")
    with pytest.raises(ValueError) as caught:
        guarded(fail_with(cause))(except_result=SENTINEL)
    err = caught.value
    assert type(err) is ValueError
    assert str(err) == MESSAGE + "，异常原因：{bad value}"
    assert err.args == (MESSAGE + "，异常原因：{bad value}",)
    assert err.__context__ is cause and err.__cause__ is None and not err.__suppress_context__


def test_a_string_equal_to_the_sentinel_counts_too():
    equal = "".join(["tavrin_", "except_result"])
    assert equal is not SENTINEL
    with pytest.raises(KeyError) as caught:
        guarded(fail_with(KeyError("k")))(except_result=equal)
    # str() of a KeyError quotes its key, and the text keeps the quotes
    assert str(caught.value) == repr(MESSAGE + "，异常原因：{'k'}")


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
@pytest.mark.parametrize("kwargs", [{}, {"except_result": 0}, {"except_result": SENTINEL}])
def test_base_exceptions_pass_untouched(error, kwargs):
    with pytest.raises(type(error)) as caught:
        guarded(fail_with(error))(**kwargs)
    assert caught.value is error


def test_an_error_class_that_needs_other_arguments_raises_its_own_error():
    cause = NeedsTwoArgs(1, 2)
    with pytest.raises(TypeError) as caught:
        guarded(fail_with(cause))(except_result=SENTINEL)
    assert "second" in str(caught.value)
    assert caught.value.__context__ is cause


def test_a_failing_comparison_with_the_sentinel_propagates():
    cause = ValueError("x")
    with pytest.raises(ArithmeticError, match="no comparing") as caught:
        guarded(fail_with(cause))(except_result=EqualityRaises())
    assert caught.value.__context__ is cause


# ---- what the guard reads and forwards ---------------------------------------------------

def test_a_positional_fallback_reaches_the_function_but_not_the_guard():
    seen = []

    @_tavrin_except(MESSAGE)
    def helper(value, except_result=SENTINEL):
        seen.append(except_result)
        raise ValueError

    assert helper(1, SENTINEL) is None
    assert helper(1, except_result=7) == 7
    assert seen == [SENTINEL, 7]


def test_arguments_are_forwarded_exactly():
    @_tavrin_except(MESSAGE)
    def helper(*args, **kwargs):
        return args, kwargs

    assert helper(1, 2, a=3, except_result=4) == ((1, 2), {"a": 3, "except_result": 4})


def test_binding_failures_are_guarded_like_any_other():
    helper = guarded(lambda value: value)
    assert helper(1, 2, 3) is None
    assert helper(nope=1, except_result="fb") == "fb"
    with pytest.raises(TypeError) as caught:
        helper(nope=1, except_result=SENTINEL)
    assert str(caught.value).startswith(MESSAGE + "，异常原因：{")


def test_the_message_is_rendered_with_str_when_used():
    class Message:
        def __str__(self):
            return "rendered"

    with pytest.raises(ValueError, match=r"^rendered，异常原因：\{v\}$"):
        guarded(fail_with(ValueError("v")), message=Message())(except_result=SENTINEL)
    with pytest.raises(ValueError, match=r"^42，异常原因：\{v\}$"):
        guarded(fail_with(ValueError("v")), message=42)(except_result=SENTINEL)


def test_generators_are_returned_and_their_errors_not_intercepted():
    @_tavrin_except(MESSAGE)
    def lines(except_result=SENTINEL):
        yield 1
        raise ValueError("later")

    gen = lines(except_result=0)
    assert next(gen) == 1
    with pytest.raises(ValueError, match="^later$"):
        next(gen)


def test_a_nested_guard_hands_none_to_the_outer_helper():
    inner = guarded(fail_with(ValueError("inner")))
    outer = guarded(lambda _: ("outer saw", inner()))
    assert outer(except_result=SENTINEL) == ("outer saw", None)


def test_the_exception_being_handled_is_restored():
    helper = guarded(fail_with(ValueError("x")))
    try:
        raise LookupError("outer")
    except LookupError as outer:
        assert helper(except_result=1) == 1
        assert sys.exception() is outer
        with pytest.raises(ValueError) as caught:
            helper(except_result=SENTINEL)
        assert caught.value.__context__.__context__ is outer
        assert sys.exception() is outer


# ---- the decorator and the guarded function -------------------------------------------------

def test_guarded_function_looks_like_the_function():
    def target(a, b: int = 1) -> str:
        """target doc"""

    target.note = "kept"
    result = _tavrin_except(MESSAGE)(target)
    assert result.__wrapped__ is target
    assert (result.__name__, result.__qualname__, result.__doc__, result.__module__) == (
        target.__name__, target.__qualname__, target.__doc__, target.__module__)
    assert result.__annotations__ == {"b": int, "return": str}
    assert result.note == "kept"
    assert str(inspect.signature(result)) == "(a, b: int = 1) -> str"


def test_the_factory_and_the_decorator():
    decorator = _tavrin_except(MESSAGE)
    assert decorator.__name__ == "decorator"
    assert decorator.__qualname__ == "_tavrin_except.<locals>.decorator"
    wrapper = decorator(lambda: 0)
    assert wrapper.__wrapped__.__name__ == "<lambda>"
    assert _tavrin_except(exception=MESSAGE)(lambda: 1)() == 1


def test_the_guard_uses_the_wraps_it_finds_at_decoration_time(monkeypatch):
    seen = []

    def spying_wraps(func):
        seen.append(func)
        return functools.wraps(func)

    monkeypatch.setattr(guardvane, "wraps", spying_wraps)
    target = lambda: 0  # noqa: E731
    _tavrin_except(MESSAGE)(target)
    assert seen == [target]


# ---- DecoratorBase and _Undefined -------------------------------------------------------------

def test_get_tavrin_except_is_the_factory_looked_up_at_call_time(monkeypatch):
    assert DecoratorBase._get_tavrin_except() is _tavrin_except
    assert DecoratorBase._get_tavrin_except()(MESSAGE)(lambda: 5)() == 5
    replacement = object()
    monkeypatch.setattr(guardvane, "_tavrin_except", replacement)
    assert DecoratorBase._get_tavrin_except() is replacement


def test_undefined():
    first, second = DecoratorBase._undefined(), DecoratorBase._undefined()
    assert type(first) is _Undefined and first is not second
    assert not first and bool(first) is False
    assert repr(first) == str(first) == "<undefined>"
    assert first != second and first == first
    assert _Undefined.__nonzero__() is False


def test_undefined_class_is_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(guardvane, "_Undefined", lambda: "made")
    assert DecoratorBase._undefined() == "made"


# ---- layout and introspection -------------------------------------------------------------------

def test_module_namespace_in_definition_order():
    names = [n for n in vars(guardvane) if not n.startswith("__")]
    assert names == ["wraps", "DecoratorBase", "_tavrin_except", "_Undefined"]
    assert guardvane.wraps is functools.wraps


def test_classes_and_their_members():
    assert DecoratorBase.__bases__ == (object,) and _Undefined.__bases__ == (object,)
    assert [n for n in vars(DecoratorBase) if not n.startswith("__")] == ["_get_tavrin_except", "_undefined"]
    assert [n for n in vars(_Undefined) if n in ("__nonzero__", "__bool__", "__repr__")] == [
        "__nonzero__", "__bool__", "__repr__"]
    assert isinstance(vars(DecoratorBase)["_undefined"], classmethod)
    assert isinstance(vars(_Undefined)["__nonzero__"], staticmethod)
    for obj, qualname in [(DecoratorBase, "DecoratorBase"), (_Undefined, "_Undefined"),
                          (_tavrin_except, "_tavrin_except"),
                          (DecoratorBase._undefined, "DecoratorBase._undefined")]:
        assert obj.__module__ == "guardvane"
        assert obj.__qualname__ == qualname


@pytest.mark.parametrize("obj, first_line", [
    (_tavrin_except, "_tavrin_except(exception)"),
    (DecoratorBase._get_tavrin_except, "DecoratorBase._get_tavrin_except(cls)"),
    (DecoratorBase._undefined, "DecoratorBase._undefined(cls)"),
    (_Undefined.__nonzero__, "_Undefined.__nonzero__()"),
    (_Undefined.__bool__, "_Undefined.__bool__(self)"),
    (_Undefined.__repr__, "_Undefined.__repr__(self)"),
])
def test_docstrings_begin_with_the_signature_line(obj, first_line):
    lines = obj.__doc__.splitlines()
    assert lines[0] == first_line
    if len(lines) > 1:
        assert lines[1] == "" and lines[2].strip()


# ---- nothing leaks ---------------------------------------------------------------------------------

@pytest.mark.parametrize("name, call", [
    ("success", lambda: guarded(lambda _: 1)()),
    ("fallback", lambda: guarded(fail_with(ValueError("x")))(except_result=0)),
    ("re-raise", quietly(lambda: guarded(fail_with(ValueError("x")))(except_result=SENTINEL))),
    ("binding error", lambda: guarded(lambda _: 1)(1, 2, 3, except_result=0)),
    ("undefined", lambda: DecoratorBase._undefined()),
])
def test_no_leaks(name, call):
    assert_no_leak(call)


def test_the_leak_check_sees_a_leak():
    hoard = []
    with pytest.raises(AssertionError, match="grows"):
        assert_no_leak(lambda: hoard.append(object()), calls=500)
