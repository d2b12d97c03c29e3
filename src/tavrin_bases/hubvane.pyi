"""TavrinBasesMain: every helper of the package through one class."""

from typing import ClassVar, Self

from .bases.callvane import CallableBase as CallableBase
from .bases.castvane import CommonBase as CommonBase
from .bases.chronvane import TimeBase as TimeBase
from .bases.filvane import PathBase as PathBase
from .bases.guardvane import DecoratorBase as DecoratorBase
from .bases.keyvane import AuthBase as AuthBase
from .bases.mapvane import DictBase as DictBase
from .bases.seqvane import ListBase as ListBase

class TavrinBasesMain(
    AuthBase, CallableBase, CommonBase, DecoratorBase, DictBase, ListBase, PathBase, TimeBase
):
    _instance: ClassVar[TavrinBasesMain | None]
    def __new__(cls, *args: object, **kwargs: object) -> Self: ...
