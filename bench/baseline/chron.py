"""_DATE_REGEX, _parse_time_str and TimeBase in pure Python."""
import re
from datetime import date, datetime, timedelta, timezone, tzinfo
from decimal import Decimal
from typing import Any
from zoneinfo import ZoneInfo

from .guard import _tavrin_except

_DATE_REGEX = re.compile(
    r"(?P<year>\d{4})-(?P<month>\d{1,2})-(?P<day>\d{1,2})(?:[ T](?P<hour>\d{1,2}):?(?P<minute>\d{1,2}):?"
    r"(?P<second>\d{1,2})?(?:\.(?P<microsecond>\d{1,6}))?(?P<timezone>Z|[+-]\d\d:\d\d)?)?$"
)

_LOCAL_ZONE_MESSAGE = (
    "无法确定本地时区的名称——必须显式指定本地时区的名称。请避免使用 EST 等时区，以防止夏令时问题。"
    "相反，请使用基于地区的时区名称（例如 Asia/Shanghai）。"
)


def _parse_time_str(obj):
    m = _DATE_REGEX.match(obj)
    if not m:
        raise ValueError("无效的日期字符串：{}，请确保日期格式正确。".format(obj))
    values = m.groupdict()
    tzname = values.pop("timezone")
    if tzname == "Z":
        tz = timezone.utc
    elif tzname:
        hours, minutes = tzname[1:].split(":")
        sign = 1 if tzname[0] == "+" else -1
        tz = timezone(sign * timedelta(hours=int(hours), minutes=int(minutes)))
    else:
        tz = None
    # The fraction is a decimal fraction of a second: ".5" is 500000 us.
    fraction = values.pop("microsecond")
    values = {key: int(value or 0) for key, value in values.items()}
    values["microsecond"] = int(fraction.ljust(6, "0")) if fraction else 0
    return datetime(**values), tz


class TimeBase:
    @classmethod
    @_tavrin_except("期望可转换为 datetime 时间格式")
    def _time_datetime(cls, obj, tz=None, except_result="tavrin_except_result"):
        if isinstance(obj, str):
            if obj == "now":
                obj = datetime.now()
            elif obj == "today":
                obj = datetime.today()
            elif obj == "tomorrow":
                obj = datetime.today() + timedelta(days=1)
            elif obj == "yesterday":
                obj = datetime.today() - timedelta(days=1)
            else:
                obj, tz = _parse_time_str(obj)
        tz = cls._time_timezone(tz, None)
        if isinstance(obj, (int, float, Decimal)):
            if isinstance(obj, Decimal):
                obj = float(obj)
            obj = datetime.fromtimestamp(obj, tz=tz)
        if isinstance(obj, date) and not isinstance(obj, datetime):
            obj = datetime(obj.year, obj.month, obj.day)
        if obj.tzinfo is not None:
            return obj
        return cls._time_localize(obj, tz)

    @classmethod
    @_tavrin_except("期望可转换为 timestamp 时间格式")
    def _time_timestamp(cls, obj, tz=None, except_result="tavrin_except_result"):
        return cls._time_datetime(obj, tz).timestamp()

    @classmethod
    @_tavrin_except("期望可向上取整时间格式")
    def _time_ceil(cls, obj, except_result="tavrin_except_result"):
        obj = cls._time_datetime(obj)
        if obj.microsecond > 0:
            return obj + timedelta(seconds=1, microseconds=-obj.microsecond)
        return obj

    @classmethod
    @_tavrin_except("期望可转换为 date 时间格式")
    def _time_date(cls, obj, except_result="tavrin_except_result"):
        return cls._time_datetime(obj).date()

    @classmethod
    @_tavrin_except("期望可转换为 str 格式")
    def _time_str(cls, obj, fmt="%Y-%m-%d %H:%M:%S.%f", except_result="tavrin_except_result"):
        if isinstance(obj, ZoneInfo):
            return obj.key
        if isinstance(obj, tzinfo):
            return repr(timezone)
        return cls._time_datetime(obj).strftime(fmt)

    @classmethod
    @_tavrin_except("期望获取 timezone 时区信息")
    def _time_timezone(cls, obj, except_result: Any = "tavrin_except_result"):
        if isinstance(obj, datetime):
            return obj.tzinfo
        if isinstance(obj, str):
            if obj == "UTC":
                return timezone.utc
            try:
                return ZoneInfo(obj)
            except Exception:
                raise ValueError(f'无效的时区字符串: "{obj}"')
        if isinstance(obj, tzinfo):
            if obj.tzname(None) == "local":
                raise ValueError(_LOCAL_ZONE_MESSAGE)
            if isinstance(obj, ZoneInfo):
                return obj
            if not hasattr(obj, "zone"):
                return obj
            if obj.zone:
                return ZoneInfo(obj.zone)
            return timezone(obj.utcoffset(None))
        raise TypeError("期望 tzinfo 类型，但得到的是 " + obj.__class__.__name__)

    @classmethod
    @_tavrin_except("期望将 timedelta 时间格式转换为秒格式")
    def _time_seconds(cls, obj: "timedelta", except_result="tavrin_except_result"):
        return obj.days * 86400 + obj.seconds + obj.microseconds / 1000000.0

    @classmethod
    @_tavrin_except("期望格式化 datetime 的时区")
    def _time_normalize(cls, obj):
        return datetime.fromtimestamp(obj.timestamp(), obj.tzinfo)

    @classmethod
    @_tavrin_except("期望本地化 datetime 的时区")
    def _time_localize(cls, obj, tz):
        if hasattr(tz, "localize"):
            return tz.localize(obj)
        return cls._time_normalize(obj.replace(tzinfo=tz))
