"""PathBase in pure Python."""
import os
import shutil
import stat as _stat
import sys as _sys
from collections import deque

from .guard import _tavrin_except


def _dangling(path):
    """A symbolic link that leads nowhere: os.path.exists() does not see it,
    but copying or moving onto it would not leave it as it is."""
    try:
        return os.path.islink(path)
    except Exception:
        return False


# ---- copies that would never end: refused before the genuine copytree or move
_COPYTREE = shutil.copytree
_MOVE = shutil.move


def _path_bytes(obj):
    """os.fspath(obj) encoded as the os functions encode it; None when there
    is none (copytree and move then meet the trouble themselves)."""
    try:
        path = os.fspath(obj)
        if isinstance(path, str):
            path = str.encode(path, _sys.getfilesystemencoding(), _sys.getfilesystemencodeerrors())
    except Exception:
        return None
    return None if b"\0" in path else bytes(path)


def _text(path):
    return bytes.decode(path, _sys.getfilesystemencoding(), _sys.getfilesystemencodeerrors())


def _directory_key(path):
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return (st.st_dev, st.st_ino) if _stat.S_ISDIR(st.st_mode) else None


def _existing_ancestor(path):
    """The directory a new path would be made in: its nearest existing ancestor."""
    while True:
        parent = os.path.dirname(path) or b"."
        try:
            st = os.stat(parent)
        except (FileNotFoundError, NotADirectoryError):
            if parent == path:
                return None
            path = parent
            continue
        except (OSError, ValueError):
            return None
        return (parent, (st.st_dev, st.st_ino)) if _stat.S_ISDIR(st.st_mode) else None


def _subdirs(path):
    """The directories copytree would enter below path, with their keys."""
    found = []
    try:
        with os.scandir(path) as entries:
            for entry in entries:
                try:
                    if not entry.is_dir():
                        continue
                except OSError:
                    continue
                key = _directory_key(entry.path)
                if key is not None:
                    found.append((entry.path, key))
    except OSError:
        pass
    return found


def _refuse_endless_copy(src, tar):
    top = _path_bytes(src)
    root = None if top is None else _directory_key(top)
    if root is None:
        return
    on_way, walked = {root: top}, set()
    stack = [(top, root, iter(_subdirs(top)))]
    while stack:
        path, key, below = stack[-1]
        for child, child_key in below:
            if child_key in on_way:
                raise OSError(f"cannot copy {_text(top)!r}: the link {_text(child)!r} leads back to "
                              f"{_text(on_way[child_key])!r}, which the copy is already in, so it would never end")
            if child_key not in walked:
                on_way[child_key] = child
                stack.append((child, child_key, iter(_subdirs(child))))
                break
        else:
            stack.pop()
            del on_way[key]
            walked.add(key)
    target = _path_bytes(tar)
    made_in = None if target is None else _existing_ancestor(target)
    if made_in is not None and made_in[1] in walked:
        raise OSError(f"cannot copy {_text(top)!r} into itself: the target {_text(target)!r} lies inside the tree "
                      "it copies")


def _refuse_move_into_itself(src, tar):
    source = _path_bytes(src)
    try:
        st = os.lstat(source) if source is not None else None
    except OSError:
        st = None
    if st is None or not _stat.S_ISDIR(st.st_mode):
        return
    target = _path_bytes(tar)
    made_in = None if target is None else _existing_ancestor(target)
    if made_in is None:
        return
    path, key = made_in
    for _ in range(4096):
        if key == (st.st_dev, st.st_ino):
            raise OSError(f"cannot move {_text(source)!r} into itself: the target {_text(target)!r} lies inside it")
        path += b"/.."
        up = _directory_key(path)
        if up is None or up == key:
            return
        key = up


class PathBase:
    @classmethod
    @_tavrin_except("期望规范化 obj 路径")
    def _path_normal(cls, obj, except_result="tavrin_except_result"):
        return os.path.normpath(obj)

    @classmethod
    @_tavrin_except("期望获取 obj 路径是否存在")
    def _path_exists(cls, obj, except_result=False):
        return os.path.exists(obj)

    @classmethod
    @_tavrin_except("期望获取 obj 路径是否为文件")
    def _path_file(cls, obj, except_result=False):
        return os.path.isfile(obj)

    @classmethod
    @_tavrin_except("期望获取 obj 路径是否为目录")
    def _path_dir(cls, obj, except_result=False):
        return os.path.isdir(obj)

    @classmethod
    @_tavrin_except("期望删除 obj 路径的文件或目录")
    def _path_delete(cls, obj, except_result="tavrin_except_result"):
        if cls._path_file(obj):
            os.remove(obj)
        elif cls._path_dir(obj):
            shutil.rmtree(obj)
        return not cls._path_exists(obj)

    @classmethod
    @_tavrin_except("期望复制 src_obj 文件或目录到 tar_obj 目标路径")
    def _path_copy(cls, src_obj, tar_obj, except_result="tavrin_except_result"):
        if cls._path_exists(tar_obj) or _dangling(tar_obj):
            raise FileExistsError(f"目标路径 {tar_obj} 已存在")
        if cls._path_file(src_obj):
            shutil.copy(src_obj, tar_obj)
        elif cls._path_dir(src_obj):
            copytree = shutil.copytree
            if copytree is _COPYTREE:
                _refuse_endless_copy(src_obj, tar_obj)
            copytree(src_obj, tar_obj)
        return True if cls._path_exists(tar_obj) else False

    @classmethod
    @_tavrin_except("期望移动 src_obj 文件或目录到 tar_obj 目标路径")
    def _path_move(cls, src_obj, tar_obj, except_result="tavrin_except_result"):
        if cls._path_exists(tar_obj) or _dangling(tar_obj):
            raise FileExistsError(f"目标路径 {tar_obj} 已存在")
        if cls._path_file(src_obj) or cls._path_dir(src_obj):
            move = shutil.move
            if move is _MOVE:
                _refuse_move_into_itself(src_obj, tar_obj)
            move(src_obj, tar_obj)
        return True if cls._path_exists(tar_obj) else False

    @classmethod
    @_tavrin_except("期望获取 obj 文件内容")
    def _path_read(cls, obj, mode="r", encoding=None, except_result="tavrin_except_result"):
        with open(obj, mode, encoding=encoding) as file:
            data = file.read()
        return data

    @classmethod
    @_tavrin_except("期望逐行读取 obj 文件内容")
    def _path_readline(cls, obj, mode="r", encoding=None, except_result="tavrin_except_result"):
        with open(obj, mode, encoding=encoding) as file:
            while True:
                data = file.readline()
                if not data:
                    break
                yield data.rstrip()

    @classmethod
    @_tavrin_except("期望读取 obj 文件所有行")
    def _path_readlines(cls, obj, mode="r", encoding=None, except_result="tavrin_except_result"):
        with open(obj, mode, encoding=encoding) as file:
            data = file.readlines()
        return data

    @classmethod
    @_tavrin_except("期望写入内容到 obj 文件")
    def _path_write(cls, obj, content, mode="w", encoding=None, except_result="tavrin_except_result"):
        with open(obj, mode, encoding=encoding) as file:
            file.write(content)

    @classmethod
    @_tavrin_except("期望写入多行内容到 obj 文件")
    def _path_writelines(cls, obj, content, mode="w", encoding=None, except_result="tavrin_except_result"):
        with open(obj, mode, encoding=encoding) as file:
            file.writelines(content)

    @classmethod
    @_tavrin_except("期望获取 obj 目录下所有文件的路径列表")
    def _path_file_list(cls, obj, except_result="tavrin_except_result"):
        files_path_list = []
        if cls._path_dir(obj):
            for root, dirs, files in os.walk(obj, topdown=False):
                for file in files:
                    files_path_list.append(os.path.join(root, file))
        return files_path_list

    @classmethod
    @_tavrin_except("期望获取 obj 目录下所有文件的字典结构，包含子目录")
    def _path_file_dict(cls, obj, skip_dir=None, skip_file=None, except_result="tavrin_except_result"):
        result = {}
        obj = os.path.abspath(obj)
        stack = deque([(obj, os.path.basename(obj))])
        skip_dir = set(skip_dir) if skip_dir else set([])
        skip_file = set(skip_file) if skip_file else set([])
        # (st_dev, st_ino) of every directory from the root down to the one a
        # key belongs to: an entry that leads back into this line is a loop.
        lineage_of = {}
        while stack:
            current_path, relative_prefix = stack.pop()
            files = []
            names = os.listdir(current_path)
            lineage = lineage_of.pop(relative_prefix, None)
            if lineage is None:
                st = os.stat(current_path)
                lineage = ((st.st_dev, st.st_ino),)
            for name in names:
                full_path = os.path.join(current_path, name)
                is_file = os.path.isfile(full_path)
                is_dir = not is_file and os.path.isdir(full_path)
                if name in skip_file and is_file:
                    continue
                if name in skip_dir and is_dir:
                    continue
                if is_file:
                    files.append(name)
                elif is_dir:
                    try:
                        st = os.stat(full_path)
                    except OSError:
                        continue  # gone since isdir: neither a file nor a directory now
                    identity = (st.st_dev, st.st_ino)
                    if identity in lineage:
                        continue
                    prefix = os.path.join(relative_prefix, name)
                    lineage_of[prefix] = lineage + (identity,)
                    stack.append((full_path, prefix))
            result[relative_prefix] = files
        return result
