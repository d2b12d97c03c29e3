"""TimeBase: time strings, timestamps, dates and datetimes with time zones."""

import re as re
from datetime import date as date
from datetime import datetime as datetime
from datetime import timedelta as timedelta
from datetime import timezone as timezone
from datetime import tzinfo as tzinfo
from decimal import Decimal as Decimal
from typing import Any as Any
from typing import TypeAlias, TypeVar, overload
from zoneinfo import ZoneInfo as ZoneInfo

from .guardvane import _Raise
from .guardvane import _tavrin_except as _tavrin_except

_T = TypeVar("_T")

# A point in time: "now", "today", "tomorrow", "yesterday", a date or
# date-time string, a POSIX timestamp in seconds (int, float, Decimal), a date
# or a datetime.
_TimeInput: TypeAlias = str | float | Decimal | date
# A time zone: a zone name ("UTC", "Asia/Shanghai"), a tzinfo, or a datetime
# whose zone is taken.  Anything that does not resolve means no zone.
_ZoneInput: TypeAlias = str | tzinfo | datetime | None

_DATE_REGEX: re.Pattern[str]

def _parse_time_str(obj: str) -> tuple[datetime, timezone | None]: ...

# Every guarded helper with an except_result parameter has three overloads:
# with the keyword except_result="tavrin_except_result" a failure raises, so
# the result is the helper's own; with any other keyword value a failure
# answers with that value; without the keyword (or with it given by position,
# which the guard does not read) a failure answers with None.

class TimeBase:
    # The zone is attached by _time_localize, called without except_result: if
    # that fails, the result is None even with the sentinel.
    @overload
    @classmethod
    def _time_datetime(
        cls, obj: _TimeInput, tz: _ZoneInput = None, *, except_result: _Raise
    ) -> datetime | None: ...
    @overload
    @classmethod
    def _time_datetime(
        cls, obj: _TimeInput, tz: _ZoneInput = None, *, except_result: _T
    ) -> datetime | None | _T: ...
    @overload
    @classmethod
    def _time_datetime(
        cls, obj: _TimeInput, tz: _ZoneInput = None, except_result: object = "tavrin_except_result"
    ) -> datetime | None: ...
    @overload
    @classmethod
    def _time_timestamp(cls, obj: _TimeInput, tz: _ZoneInput = None, *, except_result: _Raise) -> float: ...
    @overload
    @classmethod
    def _time_timestamp(cls, obj: _TimeInput, tz: _ZoneInput = None, *, except_result: _T) -> float | _T: ...
    @overload
    @classmethod
    def _time_timestamp(
        cls, obj: _TimeInput, tz: _ZoneInput = None, except_result: object = "tavrin_except_result"
    ) -> float | None: ...
    @overload
    @classmethod
    def _time_ceil(cls, obj: _TimeInput, *, except_result: _Raise) -> datetime: ...
    @overload
    @classmethod
    def _time_ceil(cls, obj: _TimeInput, *, except_result: _T) -> datetime | _T: ...
    @overload
    @classmethod
    def _time_ceil(
        cls, obj: _TimeInput, except_result: object = "tavrin_except_result"
    ) -> datetime | None: ...
    @overload
    @classmethod
    def _time_date(cls, obj: _TimeInput, *, except_result: _Raise) -> date: ...
    @overload
    @classmethod
    def _time_date(cls, obj: _TimeInput, *, except_result: _T) -> date | _T: ...
    @overload
    @classmethod
    def _time_date(cls, obj: _TimeInput, except_result: object = "tavrin_except_result") -> date | None: ...
    # A ZoneInfo gives its key; any other tzinfo the text of the class timezone.
    @overload
    @classmethod
    def _time_str(
        cls, obj: _TimeInput | tzinfo, fmt: str = "%Y-%m-%d %H:%M:%S.%f", *, except_result: _Raise
    ) -> str: ...
    @overload
    @classmethod
    def _time_str(
        cls, obj: _TimeInput | tzinfo, fmt: str = "%Y-%m-%d %H:%M:%S.%f", *, except_result: _T
    ) -> str | _T: ...
    @overload
    @classmethod
    def _time_str(
        cls,
        obj: _TimeInput | tzinfo,
        fmt: str = "%Y-%m-%d %H:%M:%S.%f",
        except_result: object = "tavrin_except_result",
    ) -> str | None: ...
    # A naive datetime has no zone: None is then a result, not a failure.
    @overload
    @classmethod
    def _time_timezone(cls, obj: str | tzinfo | datetime, *, except_result: _Raise) -> tzinfo | None: ...
    @overload
    @classmethod
    def _time_timezone(cls, obj: str | tzinfo | datetime, *, except_result: _T) -> tzinfo | None | _T: ...
    @overload
    @classmethod
    def _time_timezone(
        cls, obj: str | tzinfo | datetime, except_result: Any = "tavrin_except_result"
    ) -> tzinfo | None: ...
    @overload
    @classmethod
    def _time_seconds(cls, obj: timedelta, *, except_result: _Raise) -> float: ...
    @overload
    @classmethod
    def _time_seconds(cls, obj: timedelta, *, except_result: _T) -> float | _T: ...
    @overload
    @classmethod
    def _time_seconds(
        cls, obj: timedelta, except_result: object = "tavrin_except_result"
    ) -> float | None: ...
    # Guarded without an except_result parameter: a failure answers with None.
    @classmethod
    def _time_normalize(cls, obj: datetime) -> datetime | None: ...
    # A tz offering localize() (a zone of another library) does the work itself.
    @classmethod
    def _time_localize(cls, obj: datetime, tz: tzinfo | None) -> datetime | None: ...
