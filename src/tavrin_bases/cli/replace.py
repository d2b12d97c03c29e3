"""Replacing a file with new content in one step, and nothing else about it.

The new content goes to a temporary file in the file's own directory, which
is given the original's owner and group, its extended attributes (its ACL
among them) and its permission bits, synced to disk and renamed over the
original; then the directory is synced so that the rename survives a crash.
Until the rename the original is untouched, and on any failure the
temporary file is removed.

A rename makes a new file, so an edit must not go ahead when that new file
would differ from the old one in more than its content.  It refuses, before
the original is touched, when

- the file is read-only (no write bit at all: root could still write it, but
  an edit should not override what the mode says), or the caller may not
  write it (renaming over it only needs the directory);
- the file has other hard links: they would keep the old content;
- its owner or group cannot be given to the new file;
- one of its extended attributes cannot be set on the new file;
- its directory takes no new file.

There is no fallback that writes the file in place: a failure half-way would
leave it half-written.
"""

from __future__ import annotations

import errno
import os
import stat
import tempfile

from .common import CliError, describe

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

ACL_ACCESS = "system.posix_acl_access"  # the access ACL, stored as an extended attribute
NO_ATTRIBUTES = (errno.ENOTSUP, errno.EOPNOTSUPP)  # a file system without extended attributes
HAS_ATTRIBUTES = hasattr(os, "listxattr")  # Linux only


def replace_file(shown: str, read: os.stat_result, write: Callable[[int], None]) -> None:
    """Replaces the file at shown (as the user named it; a link is followed
    and kept) with what write puts into a descriptor of a temporary file
    beside it.  read is the file's status when its content was read: if the
    file changed since, it is left alone.  write gets a descriptor of its
    own, closes it, and raises CliError when it fails."""
    target = os.path.realpath(shown)
    directory = os.path.dirname(target)
    status = stat_of(shown, target)
    refuse_unsafe_file(shown, target, status)
    attributes = extended_attributes(shown, target)
    if not os.access(directory, os.W_OK | os.X_OK, effective_ids=True):
        raise unwritable_directory(shown, directory)
    try:
        fd, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", suffix=".tmp", dir=directory)
    except OSError as err:
        raise no_temporary_file(shown, directory, err) from None
    try:
        try:
            write(os.dup(fd))
            # Ownership first: changing it clears the set-user-ID and set-group-ID
            # bits and file capabilities, which the attributes and the mode then
            # put back.
            keep_owner(shown, fd, status)
            keep_attributes(shown, fd, attributes)
            os.fchmod(fd, stat.S_IMODE(status.st_mode))
            os.fsync(fd)
        finally:
            os.close(fd)
        if not same_version(stat_of(shown, target), read):
            raise CliError(f"cannot edit {shown}: it changed while it was being edited; it is left as it is now")
        os.replace(temporary, target)
    except BaseException as err:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        if isinstance(err, OSError):
            raise CliError(f"cannot write {shown}: {describe(err)}") from None
        raise
    sync_directory(shown, directory)


def stat_of(shown: str, target: str) -> os.stat_result:
    try:
        return os.stat(target)
    except OSError as err:
        raise CliError(f"cannot edit {shown}: {describe(err)}") from None


def same_version(now: os.stat_result, then: os.stat_result) -> bool:
    """Whether a file is still the one that was read: the same inode, size and
    times of its last change of content and of status."""
    return all(getattr(now, field) == getattr(then, field)
               for field in ("st_dev", "st_ino", "st_size", "st_mtime_ns", "st_ctime_ns"))


def refuse_unsafe_file(shown: str, target: str, status: os.stat_result) -> None:
    if not stat.S_ISREG(status.st_mode):
        raise CliError(f"cannot edit {shown}: it is not a regular file")
    mode = stat.S_IMODE(status.st_mode)
    if not mode & (stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH):
        raise CliError(f"cannot edit {shown}: it is read-only (mode {mode:04o})")
    if read_only_file_system(target):
        raise CliError(f"cannot edit {shown}: it is on a read-only file system")
    if not os.access(target, os.W_OK, effective_ids=True):
        raise CliError(
            f"cannot edit {shown}: you have no write permission on it "
            f"(owner {user_name(status.st_uid)}, group {group_name(status.st_gid)}, mode {mode:04o})"
        )
    if status.st_nlink > 1:
        others = status.st_nlink - 1
        raise CliError(
            f"cannot edit {shown}: it has {others} other hard link{'s' if others > 1 else ''}, "
            "which would keep the old content"
        )


def read_only_file_system(target: str) -> bool:
    try:
        return bool(os.statvfs(target).f_flag & os.ST_RDONLY)
    except OSError:
        return False


def unwritable_directory(shown: str, directory: str) -> CliError:
    return CliError(
        f"cannot edit {shown}: its directory {directory} is not writable, so no temporary file can be made there"
    )


def no_temporary_file(shown: str, directory: str, err: OSError) -> CliError:
    if err.errno in (errno.EACCES, errno.EPERM):
        return unwritable_directory(shown, directory)
    return CliError(f"cannot edit {shown}: no temporary file can be made in {directory}: {describe(err)}")


def keep_owner(shown: str, fd: int, status: os.stat_result) -> None:
    made = os.fstat(fd)
    if (made.st_uid, made.st_gid) == (status.st_uid, status.st_gid):
        return
    try:
        os.fchown(fd, status.st_uid, status.st_gid)
    except PermissionError as err:
        if made.st_uid != status.st_uid:
            lost = f"its owner {user_name(status.st_uid)}"
        else:
            lost = f"its group {group_name(status.st_gid)}"
        raise CliError(f"cannot edit {shown}: {lost} cannot be kept ({describe(err)})") from None


def extended_attributes(shown: str, target: str) -> dict[str, bytes]:
    """The file's extended attributes that the caller can see, by name."""
    if not HAS_ATTRIBUTES:
        return {}
    try:
        names = os.listxattr(target)
    except OSError as err:
        if err.errno in NO_ATTRIBUTES:
            return {}
        raise CliError(f"cannot edit {shown}: its extended attributes cannot be read ({describe(err)})") from None
    values = {}
    for name in names:
        try:
            values[name] = os.getxattr(target, name)
        except OSError as err:
            if err.errno == errno.ENODATA:  # removed since it was listed
                continue
            raise CliError(f"cannot edit {shown}: {attribute(name)} cannot be read ({describe(err)})") from None
    return values


def keep_attributes(shown: str, fd: int, attributes: dict[str, bytes]) -> None:
    if not HAS_ATTRIBUTES:
        return
    try:
        present = {name: os.getxattr(fd, name) for name in os.listxattr(fd)}
    except OSError as err:
        if err.errno not in NO_ATTRIBUTES:
            raise
        present = {}
    if ACL_ACCESS in present and ACL_ACCESS not in attributes:
        # Inherited from the directory's default ACL: the original has none.
        os.removexattr(fd, ACL_ACCESS)
    for name, value in attributes.items():
        if present.get(name) == value:  # a security label the system already gave it, say
            continue
        try:
            os.setxattr(fd, name, value)
        except OSError as err:
            raise CliError(f"cannot edit {shown}: {attribute(name)} cannot be carried over ({describe(err)})") from None


def attribute(name: str) -> str:
    return "its access control list" if name == ACL_ACCESS else f"its extended attribute {name}"


def sync_directory(shown: str, directory: str) -> None:
    try:
        fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return  # a directory one may write but not read: the rename stands, unsynced
    try:
        os.fsync(fd)
    except OSError as err:
        raise CliError(f"{shown} is edited, but its directory could not be synced to disk ({describe(err)})") from None
    finally:
        os.close(fd)


def user_name(uid: int) -> str:
    import pwd

    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def group_name(gid: int) -> str:
    import grp

    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)
