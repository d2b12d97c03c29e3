"""ListBase: difference, de-duplication and intersection of iterables."""

from collections.abc import Hashable, Iterable
from typing import TypeVar, overload

from .guardvane import _Raise
from .guardvane import _tavrin_except as _tavrin_except

_T = TypeVar("_T")
_H = TypeVar("_H", bound=Hashable)

# Every guarded helper has three overloads: with the keyword
# except_result="tavrin_except_result" a failure raises, so the result is the
# helper's own; with any other keyword value a failure answers with that
# value; without the keyword (or with it given by position, which the guard
# does not read) a failure answers with None.

class ListBase:
    @overload
    @classmethod
    def _list_diff(
        cls, left: Iterable[_H], right: Iterable[Hashable], *, except_result: _Raise
    ) -> list[_H]: ...
    @overload
    @classmethod
    def _list_diff(
        cls, left: Iterable[_H], right: Iterable[Hashable], *, except_result: _T
    ) -> list[_H] | _T: ...
    @overload
    @classmethod
    def _list_diff(
        cls, left: Iterable[_H], right: Iterable[Hashable], except_result: object = "tavrin_except_result"
    ) -> list[_H] | None: ...
    @overload
    @classmethod
    def _list_set(cls, left: Iterable[_H], *, except_result: _Raise) -> list[_H]: ...
    @overload
    @classmethod
    def _list_set(cls, left: Iterable[_H], *, except_result: _T) -> list[_H] | _T: ...
    @overload
    @classmethod
    def _list_set(
        cls, left: Iterable[_H], except_result: object = "tavrin_except_result"
    ) -> list[_H] | None: ...
    @overload
    @classmethod
    def _list_intersect(
        cls, left: Iterable[_H], right: Iterable[Hashable], *, except_result: _Raise
    ) -> list[_H]: ...
    @overload
    @classmethod
    def _list_intersect(
        cls, left: Iterable[_H], right: Iterable[Hashable], *, except_result: _T
    ) -> list[_H] | _T: ...
    @overload
    @classmethod
    def _list_intersect(
        cls, left: Iterable[_H], right: Iterable[Hashable], except_result: object = "tavrin_except_result"
    ) -> list[_H] | None: ...
