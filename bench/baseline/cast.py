"""CommonBase in pure Python."""
import decimal as _decimal_module
import math
import sys as _sys
from decimal import Decimal, ROUND_HALF_UP

from .guard import _tavrin_except

_TRUE_WORDS = ("true", "yes", "on", "y", "t", "1")
_FALSE_WORDS = ("false", "no", "off", "n", "f", "0")

# The digit limit: the imported class's methods and int's, called unbound so
# that a subclass's overrides play no part, and a context wide enough for any
# integral value.
_DECIMAL = Decimal
_WIDE = _decimal_module.Context(prec=_decimal_module.MAX_PREC, Emax=_decimal_module.MAX_EMAX,
                                Emin=_decimal_module.MIN_EMIN)
_LIMIT = _sys.get_int_max_str_digits
_BELOW_ANY_LIMIT = 640  # no limit can be set below this many digits


def _check_integer_digits(obj, rounding):
    """Before a finite Decimal becomes an int: int(str)'s ValueError past the limit."""
    if not issubclass(type(obj), _DECIMAL):
        return
    if _DECIMAL.adjusted(obj) + 2 <= _BELOW_ANY_LIMIT:
        return
    limit = _LIMIT()
    if limit <= 0 or _DECIMAL.is_zero(obj):
        return
    digits = _DECIMAL.adjusted(_DECIMAL.to_integral_value(obj, rounding, _WIDE)) + 1
    if digits > limit:
        raise ValueError(f"Exceeds the limit ({limit} digits) for integer string conversion: value has {digits} "
                         "digits; use sys.set_int_max_str_digits() to increase the limit")


def _check_decimal_digits(obj):
    """Before an int becomes a Decimal: str(int)'s ValueError past the limit."""
    if not issubclass(type(obj), int) or int.bit_length(obj) < 2119:
        return
    limit = _LIMIT()
    if limit > 0 and int.__abs__(obj) >= 10**limit:
        raise ValueError(f"Exceeds the limit ({limit} digits) for integer string conversion; "
                         "use sys.set_int_max_str_digits() to increase the limit")


class CommonBase:
    @classmethod
    @_tavrin_except("期望将 obj 对象转换为 str 类型")
    def _to_str(cls, obj, except_result="tavrin_except_result"):
        return str(obj)

    @classmethod
    @_tavrin_except("期望将 obj 对象转换为 int 类型")
    def _to_int(cls, obj, ceil=False, floor=False, absolute=False, except_result="tavrin_except_result"):
        if ceil:
            _check_integer_digits(obj, _decimal_module.ROUND_CEILING)
            obj = math.ceil(obj)
        elif floor:
            _check_integer_digits(obj, _decimal_module.ROUND_FLOOR)
            obj = math.floor(obj)
        elif isinstance(obj, float) or isinstance(obj, Decimal):
            obj = cls._to_decimal(obj, 0)
        if absolute:
            _check_integer_digits(obj, _decimal_module.ROUND_DOWN)
            return abs(int(obj))
        _check_integer_digits(obj, _decimal_module.ROUND_DOWN)
        return int(obj)

    @classmethod
    @_tavrin_except("期望将 obj 对象转换为 float 类型")
    def _to_float(cls, obj, digits: int = 2, except_result="tavrin_except_result"):
        if type(digits) is not int:
            raise TypeError(f"Argument 'digits' has incorrect type (expected int, got {type(digits).__name__})")
        return float(cls._to_decimal(obj, digits))

    @classmethod
    @_tavrin_except("期望将 obj 对象转换为 float 类型")
    def _to_decimal(cls, obj, digits: int = 2, except_result="tavrin_except_result"):
        if type(digits) is not int:
            raise TypeError(f"Argument 'digits' has incorrect type (expected int, got {type(digits).__name__})")
        _check_decimal_digits(obj)
        value = Decimal(obj)
        return value.quantize(Decimal("1e-" + str(digits)), rounding=ROUND_HALF_UP)

    @classmethod
    @_tavrin_except("期望将 obj 对象转换为 bool 类型")
    def _to_bool(cls, obj, except_result="tavrin_except_result"):
        if isinstance(obj, str):
            text = obj.strip().lower()
            if text in _TRUE_WORDS:
                return True
            if text in _FALSE_WORDS:
                return False
            raise ValueError('无法将值 "' + text + '" 解释为布尔值')
        return bool(obj)
