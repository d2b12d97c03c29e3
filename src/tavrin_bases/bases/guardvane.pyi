"""The exception guard, DecoratorBase and the falsy sentinel _Undefined."""

from collections.abc import Callable
from functools import wraps as wraps
from typing import Any, Literal, ParamSpec, Protocol, TypeAlias, TypeVar

_P = ParamSpec("_P")
_R = TypeVar("_R")

# The one value of `except_result` that makes a guarded helper raise instead
# of answering with a fallback.  The stubs of the helper modules share it.
_Raise: TypeAlias = Literal["tavrin_except_result"]

class _Guard(Protocol):
    """A decorator made by _tavrin_except: the guarded function takes the
    arguments of the function it wraps and answers with its result or, when
    that fails, with the caller's `except_result`."""

    def __call__(self, func: Callable[_P, _R], /) -> Callable[_P, _R | Any]: ...

class _GuardFactory(Protocol):
    def __call__(self, exception: object) -> _Guard: ...

class DecoratorBase:
    @classmethod
    def _get_tavrin_except(cls) -> _GuardFactory: ...
    @classmethod
    def _undefined(cls) -> _Undefined: ...

def _tavrin_except(exception: object) -> _Guard: ...

class _Undefined:
    @staticmethod
    def __nonzero__() -> Literal[False]: ...
    def __bool__(self) -> Literal[False]: ...
    def __repr__(self) -> str: ...
