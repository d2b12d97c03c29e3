"""PathBase: path tests, delete/copy/move, reading and writing files, listings."""

import os as os
import shutil as shutil
from collections import deque as deque
from collections.abc import Generator, Hashable, Iterable
from os import PathLike
from typing import AnyStr, TypeVar, overload

from _typeshed import (
    FileDescriptorOrPath,
    OpenBinaryMode,
    OpenTextMode,
    ReadableBuffer,
    StrOrBytesPath,
    StrPath,
)

from .guardvane import _Raise
from .guardvane import _tavrin_except as _tavrin_except

_T = TypeVar("_T")

# Every guarded helper has three overloads: with the keyword
# except_result="tavrin_except_result" a failure raises, so the result is the
# helper's own; with any other keyword value a failure answers with that
# value; without the keyword (or with it given by position, which the guard
# does not read) a failure answers with None.  The readers have these three
# for a text mode (str) and three for a binary mode (bytes, and no encoding).

class PathBase:
    @overload
    @classmethod
    def _path_normal(cls, obj: AnyStr | PathLike[AnyStr], *, except_result: _Raise) -> AnyStr: ...
    @overload
    @classmethod
    def _path_normal(cls, obj: AnyStr | PathLike[AnyStr], *, except_result: _T) -> AnyStr | _T: ...
    @overload
    @classmethod
    def _path_normal(
        cls, obj: AnyStr | PathLike[AnyStr], except_result: object = "tavrin_except_result"
    ) -> AnyStr | None: ...
    @overload
    @classmethod
    def _path_exists(cls, obj: FileDescriptorOrPath, *, except_result: _Raise) -> bool: ...
    @overload
    @classmethod
    def _path_exists(cls, obj: FileDescriptorOrPath, *, except_result: _T) -> bool | _T: ...
    @overload
    @classmethod
    def _path_exists(cls, obj: FileDescriptorOrPath, except_result: object = False) -> bool | None: ...
    @overload
    @classmethod
    def _path_file(cls, obj: FileDescriptorOrPath, *, except_result: _Raise) -> bool: ...
    @overload
    @classmethod
    def _path_file(cls, obj: FileDescriptorOrPath, *, except_result: _T) -> bool | _T: ...
    @overload
    @classmethod
    def _path_file(cls, obj: FileDescriptorOrPath, except_result: object = False) -> bool | None: ...
    @overload
    @classmethod
    def _path_dir(cls, obj: FileDescriptorOrPath, *, except_result: _Raise) -> bool: ...
    @overload
    @classmethod
    def _path_dir(cls, obj: FileDescriptorOrPath, *, except_result: _T) -> bool | _T: ...
    @overload
    @classmethod
    def _path_dir(cls, obj: FileDescriptorOrPath, except_result: object = False) -> bool | None: ...
    # True when the path no longer exists (a missing path included).
    @overload
    @classmethod
    def _path_delete(cls, obj: StrOrBytesPath, *, except_result: _Raise) -> bool: ...
    @overload
    @classmethod
    def _path_delete(cls, obj: StrOrBytesPath, *, except_result: _T) -> bool | _T: ...
    @overload
    @classmethod
    def _path_delete(
        cls, obj: StrOrBytesPath, except_result: object = "tavrin_except_result"
    ) -> bool | None: ...
    # True when the target exists afterwards; an existing target is refused.
    @overload
    @classmethod
    def _path_copy(cls, src_obj: StrPath, tar_obj: StrPath, *, except_result: _Raise) -> bool: ...
    @overload
    @classmethod
    def _path_copy(cls, src_obj: StrPath, tar_obj: StrPath, *, except_result: _T) -> bool | _T: ...
    @overload
    @classmethod
    def _path_copy(
        cls, src_obj: StrPath, tar_obj: StrPath, except_result: object = "tavrin_except_result"
    ) -> bool | None: ...
    @overload
    @classmethod
    def _path_move(cls, src_obj: StrPath, tar_obj: StrPath, *, except_result: _Raise) -> bool: ...
    @overload
    @classmethod
    def _path_move(cls, src_obj: StrPath, tar_obj: StrPath, *, except_result: _T) -> bool | _T: ...
    @overload
    @classmethod
    def _path_move(
        cls, src_obj: StrPath, tar_obj: StrPath, except_result: object = "tavrin_except_result"
    ) -> bool | None: ...
    @overload
    @classmethod
    def _path_read(
        cls,
        obj: FileDescriptorOrPath,
        mode: OpenTextMode = "r",
        encoding: str | None = None,
        *,
        except_result: _Raise,
    ) -> str: ...
    @overload
    @classmethod
    def _path_read(
        cls,
        obj: FileDescriptorOrPath,
        mode: OpenTextMode = "r",
        encoding: str | None = None,
        *,
        except_result: _T,
    ) -> str | _T: ...
    @overload
    @classmethod
    def _path_read(
        cls,
        obj: FileDescriptorOrPath,
        mode: OpenTextMode = "r",
        encoding: str | None = None,
        except_result: object = "tavrin_except_result",
    ) -> str | None: ...
    @overload
    @classmethod
    def _path_read(
        cls, obj: FileDescriptorOrPath, mode: OpenBinaryMode, encoding: None = None, *, except_result: _Raise
    ) -> bytes: ...
    @overload
    @classmethod
    def _path_read(
        cls, obj: FileDescriptorOrPath, mode: OpenBinaryMode, encoding: None = None, *, except_result: _T
    ) -> bytes | _T: ...
    @overload
    @classmethod
    def _path_read(
        cls,
        obj: FileDescriptorOrPath,
        mode: OpenBinaryMode,
        encoding: None = None,
        except_result: object = "tavrin_except_result",
    ) -> bytes | None: ...
    # The file is opened when the first line is asked for; errors from then on
    # reach the consumer unguarded.
    @overload
    @classmethod
    def _path_readline(
        cls,
        obj: FileDescriptorOrPath,
        mode: OpenTextMode = "r",
        encoding: str | None = None,
        *,
        except_result: _Raise,
    ) -> Generator[str]: ...
    @overload
    @classmethod
    def _path_readline(
        cls,
        obj: FileDescriptorOrPath,
        mode: OpenTextMode = "r",
        encoding: str | None = None,
        *,
        except_result: _T,
    ) -> Generator[str] | _T: ...
    @overload
    @classmethod
    def _path_readline(
        cls,
        obj: FileDescriptorOrPath,
        mode: OpenTextMode = "r",
        encoding: str | None = None,
        except_result: object = "tavrin_except_result",
    ) -> Generator[str] | None: ...
    @overload
    @classmethod
    def _path_readline(
        cls, obj: FileDescriptorOrPath, mode: OpenBinaryMode, encoding: None = None, *, except_result: _Raise
    ) -> Generator[bytes]: ...
    @overload
    @classmethod
    def _path_readline(
        cls, obj: FileDescriptorOrPath, mode: OpenBinaryMode, encoding: None = None, *, except_result: _T
    ) -> Generator[bytes] | _T: ...
    @overload
    @classmethod
    def _path_readline(
        cls,
        obj: FileDescriptorOrPath,
        mode: OpenBinaryMode,
        encoding: None = None,
        except_result: object = "tavrin_except_result",
    ) -> Generator[bytes] | None: ...
    @overload
    @classmethod
    def _path_readlines(
        cls,
        obj: FileDescriptorOrPath,
        mode: OpenTextMode = "r",
        encoding: str | None = None,
        *,
        except_result: _Raise,
    ) -> list[str]: ...
    @overload
    @classmethod
    def _path_readlines(
        cls,
        obj: FileDescriptorOrPath,
        mode: OpenTextMode = "r",
        encoding: str | None = None,
        *,
        except_result: _T,
    ) -> list[str] | _T: ...
    @overload
    @classmethod
    def _path_readlines(
        cls,
        obj: FileDescriptorOrPath,
        mode: OpenTextMode = "r",
        encoding: str | None = None,
        except_result: object = "tavrin_except_result",
    ) -> list[str] | None: ...
    @overload
    @classmethod
    def _path_readlines(
        cls, obj: FileDescriptorOrPath, mode: OpenBinaryMode, encoding: None = None, *, except_result: _Raise
    ) -> list[bytes]: ...
    @overload
    @classmethod
    def _path_readlines(
        cls, obj: FileDescriptorOrPath, mode: OpenBinaryMode, encoding: None = None, *, except_result: _T
    ) -> list[bytes] | _T: ...
    @overload
    @classmethod
    def _path_readlines(
        cls,
        obj: FileDescriptorOrPath,
        mode: OpenBinaryMode,
        encoding: None = None,
        except_result: object = "tavrin_except_result",
    ) -> list[bytes] | None: ...
    @overload
    @classmethod
    def _path_write(
        cls,
        obj: FileDescriptorOrPath,
        content: str | ReadableBuffer,
        mode: str = "w",
        encoding: str | None = None,
        *,
        except_result: _Raise,
    ) -> None: ...
    @overload
    @classmethod
    def _path_write(
        cls,
        obj: FileDescriptorOrPath,
        content: str | ReadableBuffer,
        mode: str = "w",
        encoding: str | None = None,
        *,
        except_result: _T,
    ) -> _T | None: ...
    @overload
    @classmethod
    def _path_write(
        cls,
        obj: FileDescriptorOrPath,
        content: str | ReadableBuffer,
        mode: str = "w",
        encoding: str | None = None,
        except_result: object = "tavrin_except_result",
    ) -> None: ...
    @overload
    @classmethod
    def _path_writelines(
        cls,
        obj: FileDescriptorOrPath,
        content: Iterable[str] | Iterable[ReadableBuffer],
        mode: str = "w",
        encoding: str | None = None,
        *,
        except_result: _Raise,
    ) -> None: ...
    @overload
    @classmethod
    def _path_writelines(
        cls,
        obj: FileDescriptorOrPath,
        content: Iterable[str] | Iterable[ReadableBuffer],
        mode: str = "w",
        encoding: str | None = None,
        *,
        except_result: _T,
    ) -> _T | None: ...
    @overload
    @classmethod
    def _path_writelines(
        cls,
        obj: FileDescriptorOrPath,
        content: Iterable[str] | Iterable[ReadableBuffer],
        mode: str = "w",
        encoding: str | None = None,
        except_result: object = "tavrin_except_result",
    ) -> None: ...
    # Bottom-up: the files of every directory after those below it.
    @overload
    @classmethod
    def _path_file_list(cls, obj: AnyStr | PathLike[AnyStr], *, except_result: _Raise) -> list[AnyStr]: ...
    @overload
    @classmethod
    def _path_file_list(cls, obj: AnyStr | PathLike[AnyStr], *, except_result: _T) -> list[AnyStr] | _T: ...
    @overload
    @classmethod
    def _path_file_list(
        cls, obj: AnyStr | PathLike[AnyStr], except_result: object = "tavrin_except_result"
    ) -> list[AnyStr] | None: ...
    # Keys are directories relative to the root's parent, values the names of their files.
    @overload
    @classmethod
    def _path_file_dict(
        cls,
        obj: AnyStr | PathLike[AnyStr],
        skip_dir: Iterable[Hashable] | None = None,
        skip_file: Iterable[Hashable] | None = None,
        *,
        except_result: _Raise,
    ) -> dict[AnyStr, list[AnyStr]]: ...
    @overload
    @classmethod
    def _path_file_dict(
        cls,
        obj: AnyStr | PathLike[AnyStr],
        skip_dir: Iterable[Hashable] | None = None,
        skip_file: Iterable[Hashable] | None = None,
        *,
        except_result: _T,
    ) -> dict[AnyStr, list[AnyStr]] | _T: ...
    @overload
    @classmethod
    def _path_file_dict(
        cls,
        obj: AnyStr | PathLike[AnyStr],
        skip_dir: Iterable[Hashable] | None = None,
        skip_file: Iterable[Hashable] | None = None,
        except_result: object = "tavrin_except_result",
    ) -> dict[AnyStr, list[AnyStr]] | None: ...
