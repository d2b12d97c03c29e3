"""The callable mixin of the facade.

TavrinBasesMain lists CallableBase second among its bases.  The helpers that
would live here are provided elsewhere; this class only has to stand in the
facade's bases: a plain class with no members of its own.
"""


class CallableBase:
    """可调用工具类的占位：不提供任何成员，只作为 TavrinBasesMain 的基类之一。"""
