"""What must stay the same when an edit of a file fails or is refused."""
import os


class Snapshot:
    """A file's bytes, inode, link count, owner, mode, time stamp and extended
    attributes, and the names in its directory (no stray temporary file)."""

    def __init__(self, path):
        self.path = path
        self.taken = self.take()

    def take(self):
        st = os.stat(self.path)
        return (self.path.read_bytes(), st.st_ino, st.st_nlink, st.st_uid, st.st_gid, st.st_mode,
                st.st_mtime_ns, attributes(self.path), sorted(os.listdir(self.path.parent)))

    def unchanged(self):
        return self.take() == self.taken


def attributes(path):
    """The extended attributes of a file, by name (the ACL among them)."""
    try:
        return {name: os.getxattr(path, name) for name in os.listxattr(path)}
    except OSError:
        return {}
