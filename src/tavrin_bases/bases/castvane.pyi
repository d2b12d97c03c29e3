"""CommonBase: conversions to str, int, float, Decimal and bool."""

import math as math
from collections.abc import Sequence
from decimal import ROUND_HALF_UP as ROUND_HALF_UP
from decimal import Decimal as Decimal
from typing import TypeAlias, TypeVar, overload

from _typeshed import ConvertibleToInt

from .guardvane import _Raise
from .guardvane import _tavrin_except as _tavrin_except

_T = TypeVar("_T")

# What Decimal() accepts (an int counts as a float for a type checker).
_DecimalInput: TypeAlias = Decimal | float | str | tuple[int, Sequence[int], int]

# Every guarded helper has three overloads: with the keyword
# except_result="tavrin_except_result" a failure raises, so the result is the
# helper's own; with any other keyword value a failure answers with that
# value; without the keyword (or with it given by position, which the guard
# does not read) a failure answers with None.

class CommonBase:
    @overload
    @classmethod
    def _to_str(cls, obj: object, *, except_result: _Raise) -> str: ...
    @overload
    @classmethod
    def _to_str(cls, obj: object, *, except_result: _T) -> str | _T: ...
    @overload
    @classmethod
    def _to_str(cls, obj: object, except_result: object = "tavrin_except_result") -> str | None: ...
    @overload
    @classmethod
    def _to_int(
        cls,
        obj: ConvertibleToInt,
        ceil: bool = False,
        floor: bool = False,
        absolute: bool = False,
        *,
        except_result: _Raise,
    ) -> int: ...
    @overload
    @classmethod
    def _to_int(
        cls,
        obj: ConvertibleToInt,
        ceil: bool = False,
        floor: bool = False,
        absolute: bool = False,
        *,
        except_result: _T,
    ) -> int | _T: ...
    @overload
    @classmethod
    def _to_int(
        cls,
        obj: ConvertibleToInt,
        ceil: bool = False,
        floor: bool = False,
        absolute: bool = False,
        except_result: object = "tavrin_except_result",
    ) -> int | None: ...
    @overload
    @classmethod
    def _to_float(cls, obj: _DecimalInput, digits: int = 2, *, except_result: _Raise) -> float: ...
    @overload
    @classmethod
    def _to_float(cls, obj: _DecimalInput, digits: int = 2, *, except_result: _T) -> float | _T: ...
    @overload
    @classmethod
    def _to_float(
        cls, obj: _DecimalInput, digits: int = 2, except_result: object = "tavrin_except_result"
    ) -> float | None: ...
    @overload
    @classmethod
    def _to_decimal(cls, obj: _DecimalInput, digits: int = 2, *, except_result: _Raise) -> Decimal: ...
    @overload
    @classmethod
    def _to_decimal(cls, obj: _DecimalInput, digits: int = 2, *, except_result: _T) -> Decimal | _T: ...
    @overload
    @classmethod
    def _to_decimal(
        cls, obj: _DecimalInput, digits: int = 2, except_result: object = "tavrin_except_result"
    ) -> Decimal | None: ...
    @overload
    @classmethod
    def _to_bool(cls, obj: object, *, except_result: _Raise) -> bool: ...
    @overload
    @classmethod
    def _to_bool(cls, obj: object, *, except_result: _T) -> bool | _T: ...
    @overload
    @classmethod
    def _to_bool(cls, obj: object, except_result: object = "tavrin_except_result") -> bool | None: ...
