"""tavrin set and del change a file's content and nothing else about it.

An edit replaces the file by renaming a new one over it, and the new file
belongs to whoever made it.  So an edit that would change who owns the file,
who may write it, its other names or its attributes must be refused, with
the file left as it was: these tests run the command as an unprivileged user
(65534) on files laid out for each case, and as root where root's powers are
the point.  A failure while writing names the user's file, never the
temporary one.
"""
import grp
import os
import pwd
import shutil
import struct

import pytest
import yaml

from support.snapshot import Snapshot, attributes

NOBODY = 65534
YAML_TEXT = "name: demo\nitems:\n- 1\n- 2\n"
EDITS = {
    "set": lambda name: ("set", name, "$.name", "changed"),
    "del": lambda name: ("del", name, "$.items[0]"),
}
EDITED = {  # what each edit leaves in the file
    "set": {"name": "changed", "items": [1, 2]},
    "del": {"name": "demo", "items": [2]},
}
ACL_ACCESS, ACL_DEFAULT = "system.posix_acl_access", "system.posix_acl_default"


def user(uid):
    return pwd.getpwuid(uid).pw_name


def group(gid):
    return grp.getgrgid(gid).gr_name


def make(directory, mode=0o644, uid=NOBODY, gid=NOBODY, name="c.yaml"):
    path = directory / name
    path.write_text(YAML_TEXT, encoding="utf-8")
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    return path


def acl(*entries):
    """A POSIX ACL as the kernel stores it in system.posix_acl_*: a version,
    then (tag, permissions, id) rows."""
    undefined = 0xFFFFFFFF
    rows = [(tag, perm, undefined if uid is None else uid) for tag, perm, uid in entries]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *row) for row in rows)


USER_OBJ, NAMED_USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20
# user::rw- user:1000:rw- group::r-- mask::rw- other::---
SHARED_ACL = acl((USER_OBJ, 6, None), (NAMED_USER, 6, 1000), (GROUP_OBJ, 4, None), (MASK, 6, None),
                 (OTHER, 0, None))
# a file capability (cap_net_bind_service), which only a privileged process may set
FILE_CAPABILITY = struct.pack("<5I", 0x02000000, 1 << 10, 0, 0, 0)


def set_attribute(path, name, value):
    try:
        os.setxattr(path, name, value)
    except OSError as err:
        pytest.skip(f"{name} cannot be set on this file system: {err.strerror}")


# ---- refused, as an unprivileged user ------------------------------------------------
# Each case lays out a file in the user's own directory and returns the name
# the command gets, the reason it must give, and every name of the file.


def read_only(home):
    path = make(home, mode=0o444)
    return "c.yaml", "it is read-only (mode 0444)", [path]


def not_writable_by_the_caller(home):
    # the directory is the user's, so a rename would work: only the file's own
    # permission may decide
    path = make(home, mode=0o644, uid=0, gid=0)
    return "c.yaml", f"you have no write permission on it (owner {user(0)}, group {group(0)}, mode 0644)", [path]


def owner_cannot_be_kept(home):
    path = make(home, mode=0o666, uid=0, gid=0)  # anyone may write it, but it stays root's
    return "c.yaml", f"its owner {user(0)} cannot be kept (Operation not permitted)", [path]


def group_cannot_be_kept(home):
    path = make(home, mode=0o664, gid=0)  # the user's file, in a group the user is not in
    return "c.yaml", f"its group {group(0)} cannot be kept (Operation not permitted)", [path]


def other_hard_link(home):
    path = make(home)
    os.link(path, home / "other.yaml")
    return "c.yaml", "it has 1 other hard link, which would keep the old content", [path, home / "other.yaml"]


def attribute_cannot_be_carried_over(home):
    path = make(home)
    set_attribute(path, "security.capability", FILE_CAPABILITY)
    return ("c.yaml", "its extended attribute security.capability cannot be carried over (Operation not permitted)",
            [path])


def directory_not_writable(home):
    locked = home / "locked"
    locked.mkdir(mode=0o755)  # root's
    path = make(locked)
    return ("locked/c.yaml",
            f"its directory {os.path.realpath(locked)} is not writable, so no temporary file can be made there",
            [path])


REFUSALS = [read_only, not_writable_by_the_caller, owner_cannot_be_kept, group_cannot_be_kept, other_hard_link,
            attribute_cannot_be_carried_over, directory_not_writable]


@pytest.mark.parametrize("edit", sorted(EDITS))
@pytest.mark.parametrize("case", REFUSALS, ids=lambda case: case.__name__)
def test_an_edit_that_would_change_more_than_the_content_is_refused(nobody, case, edit):
    name, reason, paths = case(nobody.cwd)
    snapshots = [Snapshot(path) for path in paths]
    assert nobody.fails(*EDITS[edit](name)) == f"cannot edit {name}: {reason}"
    assert all(snapshot.unchanged() for snapshot in snapshots)


@pytest.mark.parametrize("mode", [0o444, 0o400, 0o555], ids=lambda mode: f"{mode:04o}")
def test_a_file_without_any_write_bit_is_not_edited_even_by_root(tavrin, tmp_path, mode):
    # root may write anything, as the suite usually runs; an edit still keeps to the mode
    path = make(tmp_path, mode=mode, uid=os.getuid(), gid=os.getgid())
    snapshot = Snapshot(path)
    assert tavrin.fails(*EDITS["set"]("c.yaml")) == f"cannot edit c.yaml: it is read-only (mode {mode:04o})"
    assert snapshot.unchanged()


# ---- kept -----------------------------------------------------------------------------


@pytest.mark.parametrize("edit", sorted(EDITS))
def test_the_owner_edits_and_keeps_mode_attributes_and_acl(nobody, edit):
    path = make(nobody.cwd, mode=0o640)
    set_attribute(path, "user.origin", b"kept \x00 as bytes")
    set_attribute(path, ACL_ACCESS, SHARED_ACL)
    before = os.stat(path)
    kept = attributes(path)
    nobody.ok(*EDITS[edit]("c.yaml"))
    after = os.stat(path)
    assert yaml.safe_load(path.read_text("utf-8")) == EDITED[edit]
    assert after.st_ino != before.st_ino  # a new file, renamed over the old one
    assert (after.st_uid, after.st_gid, after.st_mode) == (before.st_uid, before.st_gid, before.st_mode)
    assert attributes(path) == kept and set(kept) == {"user.origin", ACL_ACCESS}
    assert sorted(os.listdir(nobody.cwd)) == ["c.yaml"]


def test_a_default_acl_of_the_directory_does_not_reach_the_edited_file(nobody):
    # A new file in a directory with a default ACL gets an access ACL from it;
    # the file being edited has none, and must not gain one.
    shared = nobody.cwd / "shared"
    shared.mkdir()
    os.chown(shared, NOBODY, NOBODY)
    set_attribute(shared, ACL_DEFAULT, SHARED_ACL)
    path = make(shared, mode=0o600)
    if ACL_ACCESS in attributes(path):
        os.removexattr(path, ACL_ACCESS)
        os.chmod(path, 0o600)
    nobody.ok(*EDITS["set"]("shared/c.yaml"))
    assert attributes(path) == {}
    assert os.stat(path).st_mode & 0o7777 == 0o600


def test_root_keeps_the_owner_and_the_special_bits_of_someone_elses_file(tavrin, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("only root can edit a file that belongs to someone else")
    # Giving the file back to its owner clears set-user-ID and set-group-ID:
    # the mode must be set after it.
    path = make(tmp_path, mode=0o6750)
    tavrin.ok(*EDITS["set"]("c.yaml"))
    after = os.stat(path)
    assert (after.st_uid, after.st_gid, after.st_mode & 0o7777) == (NOBODY, NOBODY, 0o6750)
    assert yaml.safe_load(path.read_text("utf-8")) == EDITED["set"]


# ---- failures while writing --------------------------------------------------------------


def full_disk_code():
    # The command on a disk that fills up: syncing the new file reports it.
    return (
        "import errno, os, sys\n"
        "def full(fd):\n"
        "    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))\n"
        "os.fsync = full\n"
        "from tavrin_bases.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )


def size_limit():
    prlimit = shutil.which("prlimit")
    if prlimit is None:
        pytest.skip("prlimit is not installed")
    return (prlimit, "--fsize=16", "--")  # the new content is larger: the write itself fails


@pytest.mark.parametrize("edit", sorted(EDITS))
@pytest.mark.parametrize("how, cause", [
    ("full disk", "No space left on device"),
    ("file size limit", "File too large"),
])
def test_a_failed_write_names_the_users_file_and_keeps_it(tavrin, tmp_path, edit, how, cause):
    snapshot = Snapshot(make(tmp_path, uid=os.getuid(), gid=os.getgid()))
    if how == "full disk":
        message = tavrin.fails(*EDITS[edit]("c.yaml"), python_code=full_disk_code())
    else:
        message = tavrin.fails(*EDITS[edit]("c.yaml"), prefix=size_limit())
    assert message == f"cannot write c.yaml: {cause}"
    assert snapshot.unchanged()


def test_a_file_changed_during_the_edit_is_left_as_it_is_now(tavrin, tmp_path):
    # Another program appends to the file while the new content is written:
    # renaming over it would lose that.
    path = make(tmp_path, uid=os.getuid(), gid=os.getgid())
    code = (
        "import os, sys\n"
        "real = os.fsync\n"
        "def meanwhile(fd):\n"
        "    os.fsync = real\n"
        "    with open('c.yaml', 'a') as other:\n"
        "        other.write('extra: 1\\n')\n"
        "    real(fd)\n"
        "os.fsync = meanwhile\n"
        "from tavrin_bases.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    message = tavrin.fails(*EDITS["set"]("c.yaml"), python_code=code)
    assert message == "cannot edit c.yaml: it changed while it was being edited; it is left as it is now"
    assert path.read_text("utf-8") == YAML_TEXT + "extra: 1\n"
    assert sorted(os.listdir(tmp_path)) == ["c.yaml"]
