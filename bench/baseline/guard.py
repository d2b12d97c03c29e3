"""The exception guard as a plain decorator with try/except."""
from functools import wraps

SENTINEL = "tavrin_except_result"


def _tavrin_except(exception):
    def decorator(func):
        def wrapper(*args, **kwargs):
            except_result = kwargs.get("except_result")
            try:
                return func(*args, **kwargs)
            except Exception as err:
                if except_result == "tavrin_except_result":
                    raise type(err)(str(exception) + "，异常原因：{" + str(err) + "}")
                return except_result

        return wraps(func)(wrapper)

    return decorator


class _Undefined:
    @staticmethod
    def __nonzero__():
        return False

    def __bool__(self):
        return False

    def __repr__(self):
        return "<undefined>"


class DecoratorBase:
    @classmethod
    def _get_tavrin_except(cls):
        return _tavrin_except

    @classmethod
    def _undefined(cls):
        return _Undefined()
