"""CommonBase in pure Python."""
import math
from decimal import Decimal, ROUND_HALF_UP

from .guard import _tavrin_except

_TRUE_WORDS = ("true", "yes", "on", "y", "t", "1")
_FALSE_WORDS = ("false", "no", "off", "n", "f", "0")


class CommonBase:
    @classmethod
    @_tavrin_except("期望将 obj 对象转换为 str 类型")
    def _to_str(cls, obj, except_result="tavrin_except_result"):
        return str(obj)

    @classmethod
    @_tavrin_except("期望将 obj 对象转换为 int 类型")
    def _to_int(cls, obj, ceil=False, floor=False, absolute=False, except_result="tavrin_except_result"):
        if ceil:
            obj = math.ceil(obj)
        elif floor:
            obj = math.floor(obj)
        elif isinstance(obj, float) or isinstance(obj, Decimal):
            obj = cls._to_decimal(obj, 0)
        return abs(int(obj)) if absolute else int(obj)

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
