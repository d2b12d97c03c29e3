"""DictBase: JsonPath queries and edits on nested data, YAML files."""

from typing import Any, TypeVar, overload

import yaml as yaml  # type: ignore[import-untyped]  # PyYAML ships no annotations
from _typeshed import FileDescriptorOrPath
from jsonpath_ng.jsonpath import DatumInContext, JSONPath
from jsonpath_ng.parser import parse as parse

from .guardvane import _Raise
from .guardvane import _tavrin_except as _tavrin_except

_T = TypeVar("_T")
_D = TypeVar("_D")

# Every guarded helper that can fail has three overloads: with the keyword
# except_result="tavrin_except_result" a failure raises, so the result is the
# helper's own; with any other keyword value a failure answers with that
# value; without the keyword (or with it given by position, which the guard
# does not read) a failure answers with None.

class DictBase:
    # Not guarded: a malformed path raises the parser's error.
    @classmethod
    def _dict_parse(cls, path: str) -> JSONPath: ...
    @classmethod
    def _dict_parse_find(cls, obj: Any, path: str) -> list[DatumInContext]: ...
    # The first match's value; None when nothing matches or the search fails.
    @classmethod
    def _dict_find(cls, obj: Any, path: str, except_result: Any = "tavrin_except_result") -> Any: ...
    @overload
    @classmethod
    def _dict_find_all(cls, obj: Any, path: str, *, except_result: _Raise) -> list[Any]: ...
    @overload
    @classmethod
    def _dict_find_all(cls, obj: Any, path: str, *, except_result: _T) -> list[Any] | _T: ...
    @overload
    @classmethod
    def _dict_find_all(
        cls, obj: Any, path: str, except_result: object = "tavrin_except_result"
    ) -> list[Any] | None: ...
    # Edits obj in place and returns it.
    @overload
    @classmethod
    def _dict_update(cls, obj: _D, path: str, value: Any = None, *, except_result: _Raise) -> _D: ...
    @overload
    @classmethod
    def _dict_update(cls, obj: _D, path: str, value: Any = None, *, except_result: _T) -> _D | _T: ...
    @overload
    @classmethod
    def _dict_update(
        cls, obj: _D, path: str, value: Any = None, except_result: object = "tavrin_except_result"
    ) -> _D | None: ...
    # index counts matches from 1; 0 deletes every match.
    @overload
    @classmethod
    def _dict_delete(cls, obj: _D, path: str, index: int = 0, *, except_result: _Raise) -> _D: ...
    @overload
    @classmethod
    def _dict_delete(cls, obj: _D, path: str, index: int = 0, *, except_result: _T) -> _D | _T: ...
    @overload
    @classmethod
    def _dict_delete(
        cls, obj: _D, path: str, index: int = 0, except_result: object = "tavrin_except_result"
    ) -> _D | None: ...
    # The loaded document (None for an empty file or on failure) or the fallback.
    @classmethod
    def _dict_read_yaml(
        cls,
        obj: FileDescriptorOrPath,
        mode: str = "r",
        encoding: str | None = "utf-8",
        loader: Any = ...,
        except_result: Any = "tavrin_except_result",
    ) -> Any: ...
    @overload
    @classmethod
    def _dict_write_yaml(
        cls,
        obj: Any,
        path: FileDescriptorOrPath,
        mode: str = "w",
        default_style: str | None = "",
        default_flow_style: bool | None = False,
        canonical: bool | None = False,
        indent: int | None = 2,
        allow_unicode: bool | None = True,
        encoding: str | None = "utf-8",
        sort_keys: bool = False,
        *,
        except_result: _Raise,
    ) -> None: ...
    @overload
    @classmethod
    def _dict_write_yaml(
        cls,
        obj: Any,
        path: FileDescriptorOrPath,
        mode: str = "w",
        default_style: str | None = "",
        default_flow_style: bool | None = False,
        canonical: bool | None = False,
        indent: int | None = 2,
        allow_unicode: bool | None = True,
        encoding: str | None = "utf-8",
        sort_keys: bool = False,
        *,
        except_result: _T,
    ) -> _T | None: ...
    @overload
    @classmethod
    def _dict_write_yaml(
        cls,
        obj: Any,
        path: FileDescriptorOrPath,
        mode: str = "w",
        default_style: str | None = "",
        default_flow_style: bool | None = False,
        canonical: bool | None = False,
        indent: int | None = 2,
        allow_unicode: bool | None = True,
        encoding: str | None = "utf-8",
        sort_keys: bool = False,
        except_result: object = "tavrin_except_result",
    ) -> None: ...
