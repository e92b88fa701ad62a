"""Entries made beside a file while it is written, and what a replaced file
keeps.  The same names, locks and rules as the extension's writers
(src/common/locked_temporary.h and file_attributes.h), so that a writer of
either kind recognises the other's entries.

Names, in the folder of the file called <name>:
    ".<name>.vorlix-<12 hex>.tmp"   a temporary: a new file before it is
                                    put in place
    ".<name>.vorlix-<12 hex>.bak"   a whole copy of a file that is rewritten
                                    in place, there until the rewrite is on
                                    disk
<name> is cut short (at a UTF-8 character boundary) so that the entry's name
stays within the 255 bytes a file system allows.

Liveness is by lock, not by process id: the writer holds an exclusive flock
on each of its entries for as long as the entry exists.  An entry whose lock
can be taken at once is abandoned: nobody writes it any more.
"""

from __future__ import annotations

import ctypes
import errno
import fcntl
import os
import re
import secrets
import signal
import stat

_MARK = ".vorlix-"
_HEX_DIGITS = 12
_NAME_MAX = 255
_OPEN_ENTRY = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
_ENTRY = re.compile(rb"\A\.(.+)\.vorlix-([0-9a-f]{12})\.(tmp|bak|journal)\Z", re.S)

ACCESS_ACL = "system.posix_acl_access"


def entry_name(name: str, hex12: str, suffix: str) -> str:
    """".<name>.vorlix-<hex12><suffix>" with <name> cut short where needed."""
    raw = os.fsencode(name)
    room = _NAME_MAX - 1 - len(_MARK) - _HEX_DIGITS - len(suffix)
    keep = min(len(raw), room)
    # Never inside a UTF-8 character.
    while 0 < keep < len(raw) and raw[keep] & 0xC0 == 0x80:
        keep -= 1
    return os.fsdecode(b"." + raw[:keep] + _MARK.encode() + hex12.encode() + suffix.encode())


def parse_entry(entry: str):
    """(name as written in the entry, 12 hex digits, "tmp", "bak" or
    "journal") of a name made by entry_name(), else None.  A journal is the
    extension's record of a commit whose backups it rolls back itself."""
    raw = os.fsencode(entry)
    match = _ENTRY.match(raw) if len(raw) <= _NAME_MAX else None
    if match is None:
        return None
    return os.fsdecode(match.group(1)), match.group(2).decode(), match.group(3).decode()


def random_hex12() -> str:
    return secrets.token_hex(_HEX_DIGITS // 2)


def still_at(dir_fd: int, name: str, fd: int) -> bool:
    """Whether the open file `fd` is still the entry `name` of the folder
    `dir_fd` (a link there is not followed)."""
    try:
        return os.path.samestat(os.fstat(fd), os.stat(name, dir_fd=dir_fd, follow_symlinks=False))
    except OSError:
        return False


def try_lock(fd: int) -> bool:
    """An exclusive flock on `fd` taken at once; False when another holds
    one.  Where the file system keeps no locks, nothing counts as held."""
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except InterruptedError:
            continue
        except OSError as exc:
            if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                return False
            return True


class Folder:
    """The folder of a file, open for as long as the file is written:
    entries are made and looked at relative to it, and it is flushed after
    an entry is put in place."""

    def __init__(self, path):
        self.path = os.fspath(path)
        try:
            self.fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except PermissionError:
            # A folder that may be searched but not listed: entries can
            # still be made in it; it is flushed where it can be opened.
            self.fd = os.open(self.path, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def sync(self) -> None:
        """The folder's entries on disk: what was renamed, linked or
        unlinked in it stays so after a power loss.  Only an I/O error is
        raised; a folder that cannot be opened for it is left as it is."""
        try:
            os.fsync(self.fd)
            return
        except OSError as exc:
            if exc.errno == errno.EIO:
                raise
        try:
            fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=self.fd)
        except OSError:
            return
        try:
            os.fsync(fd)
        except OSError as exc:
            if exc.errno == errno.EIO:
                raise
        finally:
            os.close(fd)

    def listing(self):
        """The names in the folder; empty when it may not be listed."""
        try:
            return os.listdir(self.fd)
        except (OSError, TypeError):
            return []

    def _flock(self, how: int) -> bool:
        """flock on the folder itself; False only when another holds a lock
        that excludes this one (a folder open only as a path cannot be
        locked: nothing excludes anything then)."""
        while True:
            try:
                fcntl.flock(self.fd, how)
                return True
            except InterruptedError:
                continue
            except OSError as exc:
                return exc.errno not in (errno.EWOULDBLOCK, errno.EAGAIN)

    def swapping(self):
        """Held while a call swaps entries of the folder: what a swap takes
        away sits for a moment under a temporary's name, unlocked, and must
        not be taken for abandoned meanwhile.  Swaps share it; the clean-up
        of abandoned temporaries waits for none of them and leaves the
        folder alone while one is at work."""
        folder = self

        class Hold:
            def __enter__(self):
                folder._flock(fcntl.LOCK_SH)

            def __exit__(self, *exc_info):
                folder._flock(fcntl.LOCK_UN)

        return Hold()

    def remove_abandoned_temporaries(self) -> None:
        """Removes the temporaries of the folder that nobody writes: regular
        files named like one whose lock can be taken at once and that are
        still the entry at their name.  Never a link, a folder, a backup or
        a lookalike name; nothing while a call swaps entries of the folder
        (the next call removes them); never raises."""
        if not self._flock(fcntl.LOCK_EX | fcntl.LOCK_NB):
            return
        try:
            self._remove_abandoned_temporaries()
        finally:
            self._flock(fcntl.LOCK_UN)

    def _remove_abandoned_temporaries(self) -> None:
        for entry in self.listing():
            parsed = parse_entry(entry)
            if parsed is None or parsed[2] != "tmp":
                continue
            try:
                fd = os.open(entry, _OPEN_ENTRY, dir_fd=self.fd)
            except OSError:
                continue
            try:
                if stat.S_ISREG(os.fstat(fd).st_mode) and try_lock(fd) and still_at(self.fd, entry, fd):
                    os.unlink(entry, dir_fd=self.fd)
            except OSError:
                pass
            finally:
                os.close(fd)


class LockedEntry:
    """A new regular file beside the file called `name` in `folder`, made
    exclusively under a temporary's name, with `mode` less the umask (0600:
    private; 0666: what a new file at the name would get, the folder's
    default ACL included), and locked for as long as this object holds it."""

    def __init__(self, folder: Folder, name: str, mode: int = 0o600):
        self.folder = folder
        for attempt in range(100):
            entry = entry_name(name, random_hex12(), ".tmp")
            try:
                fd = os.open(entry, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode,
                             dir_fd=folder.fd)
            except FileExistsError:
                continue
            try:
                # Taken for abandoned by another call between the open and
                # the lock: it is gone, or another entry stands there.
                if try_lock(fd) and still_at(folder.fd, entry, fd):
                    self.fd, self.name = fd, entry
                    return
            except BaseException:
                os.close(fd)
                raise
            os.close(fd)
        raise FileExistsError(errno.EEXIST, "no free name for a temporary", entry)

    def path(self) -> str:
        return os.path.join(self.folder.path, self.name)

    def write_all(self, data: bytes) -> None:
        """`data` from the start of the file, the file cut to it."""
        write_over(self.fd, data)

    def rename(self, new_name: str) -> None:
        """The entry takes the name `new_name` in its folder (nothing may
        stand there); it stays this object's, under the same lock."""
        rename_noreplace(self.folder.fd, self.name, self.folder.fd, new_name)
        self.name = new_name

    def forget(self) -> None:
        """The entry was put in place under another name: it is no
        temporary any more and is never removed from here on."""
        self.name = None
        self.close()

    def remove(self) -> None:
        """Removes the entry while it is still this object's, then closes
        it; never raises an OSError."""
        if self.name is not None and self.fd >= 0 and still_at(self.folder.fd, self.name, self.fd):
            try:
                os.unlink(self.name, dir_fd=self.folder.fd)
            except OSError:
                pass
        self.name = None
        self.close()

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def write_over(fd: int, data: bytes) -> None:
    """`data` written over the open file `fd` from its start, the file cut
    to its length and flushed to disk (the file keeps its inode)."""
    view = memoryview(data)
    at = 0
    while at < len(view):
        at += os.pwrite(fd, view[at:], at)
    os.ftruncate(fd, len(data))
    os.fsync(fd)


def read_whole(fd: int, limit: int):
    """The bytes of the open file `fd` from its start, or None when it holds
    more than `limit`."""
    chunks, at = [], 0
    while True:
        chunk = os.pread(fd, 1 << 16, at)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        at += len(chunk)
        if at > limit:
            return None


# ---------------------------------------------------------------- entries put in place

_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2


def _load_renameat2():
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    function.restype = ctypes.c_int
    return function


_renameat2 = _load_renameat2()


def _rename2(from_dir: int, first, to_dir: int, second, flags: int):
    """renameat2; None when the C library or the file system has no such
    rename (nothing changed)."""
    if _renameat2 is None:
        return None
    if _renameat2(from_dir, os.fsencode(first), to_dir, os.fsencode(second), flags) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return None
    raise OSError(code, os.strerror(code), os.fsdecode(second))


def exchange_at(dir_fd: int, first, second) -> bool:
    """Swaps the entries `first` and `second` in one step (neither is ever
    unlinked); False when the file system cannot, and nothing changed."""
    return _rename2(dir_fd, first, dir_fd, second, _RENAME_EXCHANGE) is not None


def rename_noreplace(from_dir: int, first, to_dir: int, second) -> None:
    """Renames the entry `first` of the folder `from_dir` to `second` in
    `to_dir` unless something stands there (FileExistsError); where the
    file system has no such rename, a hard link and an unlink do the same."""
    if _rename2(from_dir, first, to_dir, second, _RENAME_NOREPLACE) is None:
        os.link(first, second, src_dir_fd=from_dir, dst_dir_fd=to_dir, follow_symlinks=False)
        os.unlink(first, dir_fd=from_dir)


def link_open_file(fd: int, dir_fd: int, path) -> None:
    """A new name `path` for the open file `fd` itself, not for whatever
    its old name holds now: FileNotFoundError when the file has no name
    left, FileExistsError when something stands at `path`.  (`dir_fd`, any
    open folder, only makes it a linkat that follows the descriptor's link
    in /proc.)"""
    os.link(f"/proc/self/fd/{fd}", path, src_dir_fd=dir_fd, follow_symlinks=True)


# ---------------------------------------------------------------- nobody writes it

_F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)
_F_SETSIG = getattr(fcntl, "F_SETSIG", 10)


class NoWriters:
    """Held while no descriptor of the open file `fd` (itself open for
    reading only) is open for writing and none can be opened: a read lease.
    Descriptors open for reading do not count.  False where the file system
    or the caller cannot have a lease, or a descriptor is open for writing.
    An open for writing by another process waits until the lease ends; no
    signal reaches this process for it."""

    def __init__(self, fd: int):
        self.fd = fd
        self.held = False
        try:
            # A harmless signal (ignored by default) for the lease break,
            # and no owner to send it to once the lease is taken.
            fcntl.fcntl(fd, _F_SETSIG, signal.SIGURG)
            fcntl.fcntl(fd, _F_SETLEASE, fcntl.F_RDLCK)
            self.held = True
            fcntl.fcntl(fd, fcntl.F_SETOWN, 0)
        except OSError:
            pass

    def __bool__(self):
        return self.held

    def release(self) -> None:
        if self.held:
            self.held = False
            try:
                fcntl.fcntl(self.fd, _F_SETLEASE, fcntl.F_UNLCK)
            except OSError:
                pass


# ---------------------------------------------------------------- attributes


def _names_of(fd: int):
    try:
        return os.listxattr(fd)
    except OSError as exc:
        if exc.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            return []
        raise


def _carry_one(from_fd: int, to_fd: int, name: str) -> bool:
    try:
        want = os.getxattr(from_fd, name)
    except OSError as exc:
        return exc.errno == errno.ENODATA  # removed meanwhile
    try:
        if os.getxattr(to_fd, name) == want:
            return True
    except OSError:
        pass
    try:
        os.setxattr(to_fd, name, want)
        return True
    except OSError:
        return False


def carry_attributes(from_fd: int, to_fd: int) -> bool:
    """Gives the new file `to_fd` what the old file `from_fd` has: owner and
    group (where the caller may give them), mode bits (set-id and sticky
    bits included), every extended attribute and the access ACL; what the
    new file has and the old one lacks (an ACL inherited from the folder)
    goes first.  The ACL comes last, after the mode, since it sets the
    group class bits itself.  True when all of it could be carried; False
    when something could not (an owner the caller may not give, an
    attribute refused): a writer that must keep it all rewrites the old
    file in place instead, which keeps its inode.  A file that cannot even
    be examined, or a mode that cannot be set, is an OSError."""
    old, new = os.fstat(from_fd), os.fstat(to_fd)
    carried = True
    old_names = _names_of(from_fd)
    for name in _names_of(to_fd):
        if name not in old_names:
            try:
                os.removexattr(to_fd, name)
            except OSError as exc:
                if exc.errno != errno.ENODATA:
                    carried = False
    # Owner first: changing it clears the set-id bits that the mode then
    # gives back.  Where the owner cannot be given, the group may still be.
    if (old.st_uid, old.st_gid) != (new.st_uid, new.st_gid):
        try:
            os.fchown(to_fd, old.st_uid, old.st_gid)
        except PermissionError:
            carried = False
            if old.st_gid != new.st_gid:
                try:
                    os.fchown(to_fd, -1, old.st_gid)
                except PermissionError:
                    pass
    for name in old_names:
        if name != ACCESS_ACL and not _carry_one(from_fd, to_fd, name):
            carried = False
    os.fchmod(to_fd, stat.S_IMODE(old.st_mode))
    # The set-id bits of a file given to a group the caller is not in are
    # cleared by the kernel: that is not the old mode.
    if stat.S_IMODE(os.fstat(to_fd).st_mode) != stat.S_IMODE(old.st_mode):
        carried = False
    if ACCESS_ACL in old_names and not _carry_one(from_fd, to_fd, ACCESS_ACL):
        carried = False
    return carried
