"""Entries made beside a file while it is written, the writer's private
state folder, and the attributes a new file takes from an old one.  The
same temporary names, locks and folder location as the extension's writers
(src/common/locked_temporary.h, file_set.h), so that a writer of either kind
recognises the other's entries.

A temporary, in the folder of the file called <name>, is
".<name>.vorlix-<12 hex>.tmp": a new file before it is put in place.
<name> is cut short (at a UTF-8 character boundary) so that the entry's name
stays within the 255 bytes a file system allows.  The 12 hex digits are 6
random ones and a tag of them and of the name under the writer's key (kept
in its state folder): only the writer's own temporaries carry a tag its key
gives, so a neighbour's entry under such a name is never taken for one.
Liveness is by lock, not by process id: the writer holds an exclusive flock
on its temporary for as long as the entry exists; one of its own whose lock
can be taken at once is abandoned.

Records and backups are never kept beside the file, where others may write:
they go to the writer's own state folder (state_folder()).
"""

from __future__ import annotations

import errno
import fcntl
import os
import pwd
import re
import secrets
import signal
import stat
import threading
import time

_MARK = ".vorlix-"
_HEX_DIGITS = 12
_NAME_MAX = 255
_OPEN_ENTRY = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
_TEMPORARY = re.compile(rb"\A\..+\.vorlix-[0-9a-f]{12}\.tmp\Z", re.S)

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


def is_temporary_name(entry: str) -> bool:
    raw = os.fsencode(entry)
    return len(raw) <= _NAME_MAX and _TEMPORARY.match(raw) is not None


_MASK = (1 << 64) - 1


def _rotl(v: int, s: int) -> int:
    return ((v << s) | (v >> (64 - s))) & _MASK


def _final_mix(v: int) -> int:
    v ^= v >> 33
    v = (v * 0xFF51AFD7ED558CCD) & _MASK
    v ^= v >> 33
    v = (v * 0xC4CEB9FE1A85EC53) & _MASK
    return v ^ (v >> 33)


def content_digest(data: bytes) -> str:
    """The extension's content digest (src/common/content_digest.h), 32 hex
    digits, of short texts: the tags of temporaries' names."""
    a, b = 0x6A09E667F3BCC908, 0xBB67AE8584CAA73B

    def mix(w):
        nonlocal a, b
        a = (_rotl(a ^ ((w * 0x87C37B91114253D5) & _MASK), 31) * 0x4CF5AD432745937F) & _MASK
        b = (_rotl((b + (w ^ a)) & _MASK, 27) * 0x9E3779B97F4A7C15 + 0x52DCE729) & _MASK

    full = len(data) - len(data) % 8
    for at in range(0, full, 8):
        mix(int.from_bytes(data[at:at + 8], "little"))
    mix(int.from_bytes(data[full:].ljust(8, b"\0"), "little") ^ ((len(data) - full) << 56))
    mix(len(data))
    return f"{_final_mix(a ^ (b >> 1)):016x}{_final_mix((b + a) & _MASK):016x}"


_keys = {}  # by the state folder's (st_dev, st_ino)


def _no_links(err: int) -> bool:
    return err in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS)


_RENAME_NOREPLACE = 1
_libc = None


def _c_library():
    global _libc
    if _libc is None:
        import ctypes

        _libc = ctypes.CDLL(None, use_errno=True)
    return _libc


_AT_EMPTY_PATH = 0x1000
_MAX_HANDLE_SZ = 128
_FileHandle = None


def file_handle(dir_fd: int, name: str = "") -> str:
    """The file handle of the entry `name` of the folder `dir_fd` (the open
    file `dir_fd` itself where `name` is empty; a link is not followed), in
    hex: its type, then its bytes (on most disks the inode and its
    generation, which an inode number used again does not share).  Empty
    where the file system gives none."""
    import ctypes

    global _FileHandle
    libc = _c_library()
    if not hasattr(libc, "name_to_handle_at"):
        return ""
    if _FileHandle is None:
        class _FileHandle(ctypes.Structure):
            _fields_ = [("handle_bytes", ctypes.c_uint), ("handle_type", ctypes.c_int),
                        ("f_handle", ctypes.c_ubyte * _MAX_HANDLE_SZ)]

    handle, mount_id = _FileHandle(handle_bytes=_MAX_HANDLE_SZ), ctypes.c_int()
    flags = _AT_EMPTY_PATH if not name else 0
    if libc.name_to_handle_at(dir_fd, os.fsencode(name), ctypes.byref(handle), ctypes.byref(mount_id), flags) != 0:
        return ""
    size = min(handle.handle_bytes, _MAX_HANDLE_SZ)
    return f"{handle.handle_type & 0xFFFFFFFF:08x}" + bytes(handle.f_handle[:size]).hex()


def _rename_noreplace(src: str, dst: str, dir_fd: int) -> None:
    """renameat2(RENAME_NOREPLACE) within the folder `dir_fd`: `dst` is never
    replaced (FileExistsError); OSError else."""
    import ctypes

    libc = _c_library()
    if not hasattr(libc, "renameat2"):
        raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS), dst)
    if libc.renameat2(dir_fd, os.fsencode(src), dir_fd, os.fsencode(dst), _RENAME_NOREPLACE) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), dst)


def _state_key(fd: int) -> bytes:
    """The key kept in the state folder `fd` ("key": 32 random hex digits,
    shared with the extension's writers), read or, where there is none,
    made: written whole and flushed under a name of its own, then linked to
    "key" (on a disk without hard links, renamed to it without replacing
    one); on the disk before it is returned (the state folder is flushed,
    since the writer that made it may have stopped before it did: once a
    process for each folder while it holds that key).  OSError where it
    can be neither read nor made (EINVAL: an entry "key" that is no key)."""
    info = os.fstat(fd)

    def read_key():
        try:
            key_fd = os.open("key", _OPEN_ENTRY, dir_fd=fd)
        except FileNotFoundError:
            return None
        try:
            key = os.pread(key_fd, 33, 0)
        finally:
            os.close(key_fd)
        if not re.fullmatch(rb"[0-9a-f]{32}", key):
            raise OSError(errno.EINVAL, "no key", "key")
        return key

    key = read_key()
    # Known only while it holds that key: a folder removed meanwhile may
    # have left its device and inode numbers to another.
    if key is not None and _keys.get((info.st_dev, info.st_ino)) == key:
        return key
    # What key makers that were stopped left: nobody makes a key with an
    # entry whose lock can be taken.
    try:
        stale = [name for name in os.listdir(fd) if name.startswith(".key.")]
    except OSError:
        stale = []
    for name in stale:
        remove_if_unlocked(fd, name)
    for attempt in range(3):
        if attempt:
            key = read_key()
        if key is not None:
            os.fsync(fd)
            _keys[(info.st_dev, info.st_ino)] = key
            return key
        made = ".key." + secrets.token_hex(6)
        out = os.open(made, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=fd)
        try:
            try_lock(out)  # taken first only by a sweep that removes it: the link then fails
            write_over(out, secrets.token_hex(16).encode())
            try:
                os.link(made, "key", src_dir_fd=fd, dst_dir_fd=fd, follow_symlinks=False)
            except FileExistsError:
                pass  # another writer's key, made meanwhile, stays the key
            except OSError as exc:
                if not _no_links(exc.errno):
                    raise
                # A disk without hard links (FAT, exFAT): the whole entry
                # itself renamed to the key, never over a key made meanwhile.
                try:
                    _rename_noreplace(made, "key", fd)
                except FileExistsError:
                    pass
        finally:
            os.close(out)
            try:
                os.unlink(made, dir_fd=fd)
            except OSError:
                pass
    raise OSError(errno.EAGAIN, os.strerror(errno.EAGAIN), "key")


_keys_for = {}  # by the state folders tried


def _temporary_key() -> bytes:
    """The key of the writer's temporaries' names in its state folder
    (_state_key()); empty where there is no state folder.  Looked up once a
    process (again when XDG_STATE_HOME changes)."""
    where = _state_candidates()
    if where in _keys_for:
        return _keys_for[where]
    try:
        state = StateFolder()  # has read or made the key
    except OSError:
        return b""
    with state:
        _keys_for[where] = state.key
        return state.key


def _tag(key: bytes, prefix: bytes, random6: bytes) -> bytes:
    return content_digest(key + b"\0" + prefix + b"\0" + random6)[:6].encode()


def is_own_temporary(entry: str, key: bytes) -> bool:
    """Whether `entry` is the name of a temporary that the writer's `key` made."""
    if not key or not is_temporary_name(entry):
        return False
    raw = os.fsencode(entry)
    hex12 = raw[-_HEX_DIGITS - 4:-4]
    return _tag(key, raw[:-_HEX_DIGITS - 4], hex12[:6]) == hex12[6:]


def temporary_name(name: str, key: bytes) -> str:
    """A new temporary's name for the file called `name`, tagged under `key`."""
    random6 = secrets.token_hex(3)
    if not key:
        return entry_name(name, random6 + secrets.token_hex(3), ".tmp")
    prefix = os.fsencode(entry_name(name, "0" * _HEX_DIGITS, ".tmp"))[:-_HEX_DIGITS - 4]
    return entry_name(name, random6 + _tag(key, prefix, random6.encode()).decode(), ".tmp")


def still_at(dir_fd: int, name: str, fd: int) -> bool:
    """Whether the open file `fd` is still the entry `name` of the folder
    `dir_fd` (a link there is not followed)."""
    try:
        return os.path.samestat(os.fstat(fd), os.stat(name, dir_fd=dir_fd, follow_symlinks=False))
    except OSError:
        return False


def _flock(fd: int, how: int) -> bool:
    """flock; False only when another holds a lock that excludes this one.
    Where the file system keeps no locks (or `fd` is open only as a path),
    nothing counts as held."""
    while True:
        try:
            fcntl.flock(fd, how)
            return True
        except InterruptedError:
            continue
        except OSError as exc:
            return exc.errno not in (errno.EWOULDBLOCK, errno.EAGAIN)


def try_lock(fd: int) -> bool:
    """An exclusive flock on `fd` taken at once; False when another holds one."""
    return _flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)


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

    def take_turn(self, wait: float) -> bool:
        """The writers' turn in this folder: an exclusive flock on it, as
        the extension's writers queue, waited for up to `wait` seconds; it
        ends when the folder is closed.  False when another kept it all
        that time."""
        deadline = time.monotonic() + wait
        pause = 0.0005
        while not _flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB):
            if time.monotonic() > deadline:
                return False
            time.sleep(pause)
            pause = min(pause * 2, 0.002)
        return True

    def remove_abandoned_temporaries(self, turn_held: bool = False) -> None:
        """Removes the writer's own temporaries of the folder that nobody
        writes: regular files whose name carries the writer's tag, whose
        lock can be taken at once and that are still the entry at their
        name.  Never a link, a folder or a lookalike name; nothing while
        another writer has its turn in the folder (the next call removes
        them), unless the caller holds that turn (`turn_held`); never
        raises."""
        key = _temporary_key()
        if not key or not (turn_held or try_lock(self.fd)):
            return
        try:
            for entry in self.listing():
                if is_own_temporary(entry, key):
                    remove_if_unlocked(self.fd, entry)
        finally:
            if not turn_held:
                _flock(self.fd, fcntl.LOCK_UN)


def remove_if_unlocked(dir_fd: int, entry: str) -> None:
    """Removes the regular file `entry` of the folder `dir_fd` when its lock
    can be taken at once (nobody writes it) and it is still the entry at its
    name; never a link or a FIFO; never raises."""
    try:
        fd = os.open(entry, _OPEN_ENTRY, dir_fd=dir_fd)
    except OSError:
        return
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode) and try_lock(fd) and still_at(dir_fd, entry, fd):
            os.unlink(entry, dir_fd=dir_fd)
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
        key = _temporary_key()
        for attempt in range(100):
            entry = temporary_name(name, key)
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


# ---------------------------------------------------------------- nobody else has it open

_F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)
_F_SETSIG = getattr(fcntl, "F_SETSIG", 10)


class Alone:
    """A write lease on `fd` (open for reading and writing) where one can be
    had: while it is held no other descriptor of the file is open, and an
    open by anybody else waits until it ends, so a write made meanwhile is
    seen whole by every reader and meets no other writer.  While another
    descriptor of the file is open (a program saving into it, or reading
    it), the lease is waited for up to `wait` seconds; `busy` then tells
    that it stayed open all that time.  Nothing is held where the file
    system or the caller (not the file's owner) cannot have a lease at all;
    the file is written all the same."""

    def __init__(self, fd: int, wait: float):
        self.fd, self.held, self.busy = fd, False, False
        deadline = time.monotonic() + wait
        pause = 0.001
        try:
            # A harmless signal (ignored by default) for the lease break.
            fcntl.fcntl(fd, _F_SETSIG, signal.SIGURG)
        except OSError:
            return
        while True:
            try:
                fcntl.fcntl(fd, _F_SETLEASE, fcntl.F_WRLCK)
            except OSError as exc:
                if exc.errno != errno.EAGAIN:
                    return  # no lease on this file system, or for this caller
                if time.monotonic() > deadline:
                    self.busy = True
                    return
                time.sleep(pause)
                pause = min(pause * 2, 0.02)
                continue
            self.held = True
            fcntl.fcntl(fd, fcntl.F_SETOWN, 0)  # no owner to send the signal to
            return

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        if self.held:
            self.held = False
            try:
                fcntl.fcntl(self.fd, _F_SETLEASE, fcntl.F_UNLCK)
            except OSError:
                pass


# ---------------------------------------------------------------- signals held over a write


def _signals_to_hold():
    """Every signal whose default action ends the process and that can be
    caught, the faults that report the program's own errors aside (as the
    extension's writers hold them: src/common/held_signals.h)."""
    names = ("SIGHUP", "SIGINT", "SIGQUIT", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGPOLL",
             "SIGPROF", "SIGVTALRM", "SIGXCPU", "SIGXFSZ", "SIGSTKFLT", "SIGPWR")
    held = {int(getattr(signal, name)) for name in names if hasattr(signal, name)}
    if hasattr(signal, "SIGRTMIN"):
        held.update(range(int(signal.SIGRTMIN), int(signal.SIGRTMAX) + 1))
    return sorted(held)


HELD_SIGNALS = _signals_to_hold()


class HeldSignals:
    """The signals of HELD_SIGNALS held back for the life of the `with`
    block, then acted on: a write inside it runs to its end, and a stop
    asked for meanwhile (Ctrl-C, SIGTERM, SIGHUP, ...) takes effect once
    the block is left, as it would have at that instant: a default action
    ends the process, a handler of the program's runs (Python's SIGINT
    handler raises KeyboardInterrupt there).

    The signals are blocked in the calling thread.  A signal sent to the
    process may be taken by any of its threads (NumPy's, the host's), so in
    the main thread the handlers are swapped too for that time: a signal
    whose action is the default one or a handler written in Python is only
    noted, and sent again to this thread once the handlers and the mask are
    back.  Actions set outside Python (an extension's handler) and ignored
    signals are left as they are.  Called from another thread, where
    handlers cannot be set, only that thread's mask holds them."""

    def __enter__(self):
        self.arrived, self.swapped = [], {}
        # The mask read first: setting it runs the handlers of signals that
        # arrived before, and one that raises would take the old mask along.
        self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, [])
        try:
            signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)
        except BaseException:
            self._end()
            raise
        if threading.current_thread() is not threading.main_thread():
            return self
        try:
            for signum in HELD_SIGNALS:
                before = signal.getsignal(signum)
                if before == signal.SIG_DFL or callable(before):
                    # Setting a handler runs those of signals that arrived
                    # before the hold: an exception they raise stops here,
                    # before anything is written.
                    signal.signal(signum, self._note)
                    self.swapped[signum] = before
        except ValueError:
            pass  # not the main interpreter: no handler can be set
        except BaseException:
            self._end()
            raise
        return self

    def _note(self, signum, frame):
        self.arrived.append(signum)

    def _restore(self):
        """Handlers, then the mask, as they were before the hold; the first
        exception a handler of the program's raised meanwhile, or None."""
        raised = None
        for signum, before in self.swapped.items():
            for _ in range(8):
                try:
                    # Runs the handlers of signals that arrived in other
                    # threads first: this one's is still the note.
                    signal.signal(signum, before)
                    break
                except BaseException as exc:
                    raised = raised or exc
        self.swapped = {}
        try:
            signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)
        except BaseException as exc:
            raised = raised or exc
        return raised

    def _end(self):
        """The hold ended: handlers and mask back, and what arrived in other
        threads meanwhile sent again to this one (an action that ends the
        process first); the first exception a handler raised, or None."""
        raised = self._restore()
        again = sorted(set(self.arrived), key=lambda s: signal.getsignal(s) != signal.SIG_DFL)
        self.arrived = []
        for signum in again:
            try:
                signal.raise_signal(signum)
            except BaseException as exc:
                raised = raised or exc
        return raised

    def __exit__(self, *exc_info):
        raised = self._end()
        if raised is not None:
            raise raised
        return False


# ---------------------------------------------------------------- the private state folder

STATE_NAME = "vorlix_mesh"


def _state_candidates():
    """The state folders to try, in order (as the extension's writers do)."""
    euid = os.geteuid()
    base = os.environ.get("XDG_STATE_HOME", "")
    if not os.path.isabs(base):
        home = os.environ.get("HOME", "")
        if not os.path.isabs(home):
            try:
                home = pwd.getpwuid(euid).pw_dir
            except KeyError:
                home = ""
        base = os.path.join(home, ".local", "state") if os.path.isabs(home) else ""
    first = base + "/" + STATE_NAME if base else None
    return first, f"/var/tmp/{STATE_NAME}-{euid}"


def _flush_made(parent_fd: int) -> None:
    """The folder open as a path only, `parent_fd`, flushed where it can be
    opened for it (a folder made in it is then on the disk)."""
    try:
        fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=parent_fd)
    except OSError:
        return
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


_MAX_LINKS = 40  # the most links a walk follows, as the kernel's own path walk does


def _foreign_owner_uid():
    """Inside a user namespace that leaves some uids unmapped (`unshare -r`,
    a rootless container), files of those owners (root's above all) show the
    overflow uid: that uid, when the namespace maps no uid to it.  Outside
    one (or where it cannot be told) None, and a folder truly owned by that
    uid (nobody) is just another user's."""
    try:
        with open("/proc/sys/kernel/overflowuid", "rb") as f:
            overflow = int(f.read().split()[0])
        with open("/proc/self/uid_map", "rb") as f:
            lines = [line.split() for line in f.read().splitlines() if line.strip()]
        for inside, _outside, count in ((int(a), int(b), int(c)) for a, b, c in lines):
            if inside <= overflow < inside + count:
                return None
    except (OSError, ValueError, IndexError):
        return None
    return overflow if lines else None


class _Refused(OSError):
    """A candidate passed over: `why` names the folder or link at fault."""

    def __init__(self, err: int, why: str):
        super().__init__(err, os.strerror(err))
        self.why = why


def _open_private(path: str, foreign=None):
    """The folder `path` open, when no other user can rename it or a folder
    on its way, as the extension's writers judge it (state_folder()): opened
    from / down one entry at a time, every folder on the way the caller's or
    root's and writable by nobody else (a sticky one aside); a symbolic link
    followed only where it lies in such a folder and is the caller's or
    root's (its target walked the same way, from / when absolute; at most 40
    links); an owner outside the caller's user namespace (shown as the
    overflow uid `foreign`) counting as root.  The folder itself is the
    caller's and writable by nobody else (one that others may only read or
    search is made 0700 again), on a disk mounted for writing, and writable
    by its owner; missing folders are made (mode 0700).  Else _Refused."""
    uid = os.geteuid()

    def trusted(owner):
        return owner in (uid, 0) or (foreign is not None and owner == foreign)

    chain = [(os.open("/", os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC), None, "")]
    try:
        chain[0] = (chain[0][0], os.fstat(chain[0][0]), "")
        names = [name for name in path.split("/") if name]
        links = 0
        while names:
            name = names.pop(0)
            if name == ".":
                continue
            if name == "..":
                if len(chain) > 1:
                    os.close(chain.pop()[0])
                continue
            at, info, where = chain[-1]
            shown = where or "/"
            # No user but the caller and root may rename an entry of it.
            if not trusted(info.st_uid):
                raise _Refused(errno.EACCES, f"{shown} is owned by uid {info.st_uid}, neither this user nor root")
            if info.st_mode & 0o022 and not info.st_mode & stat.S_ISVTX:
                raise _Refused(errno.EACCES,
                               f"{shown} is writable by other users (mode {stat.S_IMODE(info.st_mode):04o})")
            here = f"{where}/{name}"
            flags = os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC
            try:
                try:
                    fd = os.open(name, flags, dir_fd=at)
                except FileNotFoundError:
                    try:
                        # Private, as the folders of state are, and its name
                        # on the disk before anything in it counts on it.
                        os.mkdir(name, 0o700, dir_fd=at)
                        _flush_made(at)
                    except FileExistsError:
                        pass
                    fd = os.open(name, flags, dir_fd=at)
            except OSError as exc:
                raise _Refused(exc.errno, f"{here}: {exc.strerror}") from None
            try:
                entry = os.fstat(fd)
                if stat.S_ISLNK(entry.st_mode):
                    # Only its folder's owner, its own and root can change a
                    # link in a folder that passed: followed when it is the
                    # caller's or root's.
                    if not trusted(entry.st_uid):
                        raise _Refused(errno.EACCES, f"{here} is a link owned by uid {entry.st_uid}")
                    links += 1
                    if links > _MAX_LINKS:
                        raise _Refused(errno.ELOOP, f"{here}: too many links")
                    target = os.readlink("", dir_fd=fd)
                    if not target:
                        raise _Refused(errno.ENOENT, f"{here}: {os.strerror(errno.ENOENT)}")
                    if target.startswith("/"):
                        while len(chain) > 1:
                            os.close(chain.pop()[0])
                    names[:0] = [part for part in target.split("/") if part]
                    os.close(fd)
                    continue
                if not stat.S_ISDIR(entry.st_mode):
                    raise _Refused(errno.ENOTDIR, f"{here} is not a folder")
            except BaseException:
                os.close(fd)
                raise
            chain.append((fd, entry, here))
        last, info, where = chain[-1]
        shown = where or "/"
        mode = stat.S_IMODE(info.st_mode)
        if info.st_uid != uid:
            raise _Refused(errno.EACCES, f"{shown} is owned by uid {info.st_uid}, not this user")
        if mode & 0o022:
            raise _Refused(errno.EACCES, f"{shown} is writable by other users (mode {mode:04o})")
        try:
            folder = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=last)
        except OSError as exc:
            raise _Refused(exc.errno, f"{shown}: {exc.strerror}") from None
        try:
            if os.fstatvfs(folder).f_flag & os.ST_RDONLY:
                raise _Refused(errno.EROFS, f"{shown} is on a read-only file system")
            if uid != 0 and mode & 0o300 != 0o300:
                raise _Refused(errno.EACCES, f"{shown} is not writable (mode {mode:04o})")
            if mode & 0o077:
                # Readable by others but writable by nobody else: still the
                # caller's (nothing in it can have been planted or moved),
                # made private again so that its records stay where the
                # next call looks.
                try:
                    os.fchmod(folder, mode & 0o7700)
                    private = not os.fstat(folder).st_mode & 0o077
                except OSError:
                    private = False
                if not private:
                    raise _Refused(errno.EACCES, f"{shown} is open to other users (mode {mode:04o}) and cannot be "
                                                 "made private")
        except BaseException:
            os.close(folder)
            raise
        return folder
    finally:
        for fd, *_ in chain:
            os.close(fd)


def no_state_folder_text(refused) -> str:
    """What to tell the user when no state folder can be had: the first
    candidate's errno text, every candidate (path, _Refused) and why it was
    passed over, and how to set one."""
    parts = []
    for path, exc in refused:
        # The reason names the entry at fault: the candidate itself, or a
        # folder or link on its way.
        names_it = exc.why.startswith(path) and exc.why[len(path):len(path) + 1] in (" ", ":")
        parts.append(exc.why if names_it else f"{path}: {exc.why}")
    return (f"{os.strerror(refused[0][1].errno)}; no state folder of this user's that no other user can write or "
            f"rename ({'; '.join(parts)}); set XDG_STATE_HOME to a folder of your own that no other user can write")


class StateFolder:
    """The caller's private, persistent state folder, open:
    $XDG_STATE_HOME/vorlix_mesh (an absolute XDG_STATE_HOME), else
    <home>/.local/state/vorlix_mesh, else /var/tmp/vorlix_mesh-<euid>; the
    first that no other user can rename or reach into (_open_private()) and
    where the key of the temporaries' names can be had (`key`; a folder
    without one would leave a stopped write's temporaries for good).
    PermissionError naming the first when none is, saying why each was
    passed over and how to set one.  Entries are read and written relative
    to it, never through a link."""

    def __init__(self):
        first, fallback = _state_candidates()
        foreign = _foreign_owner_uid()
        refused = []
        for path in filter(None, (first, fallback)):
            try:
                fd = _open_private(path, foreign)
            except _Refused as exc:
                refused.append((path, exc))
                continue
            try:
                self.key = _state_key(fd)
            except OSError as exc:
                os.close(fd)
                refused.append((path, _Refused(exc.errno, f"{path} cannot hold the key of the temporaries' names "
                                                          f"({os.strerror(exc.errno)})")))
                continue
            self.fd, self.path = fd, path
            return
        raise PermissionError(refused[0][1].errno, no_state_folder_text(refused), first or fallback)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        os.close(self.fd)

    def failed(self, exc: OSError, name: str) -> OSError:
        """`exc` as an error of the entry `name`, saying that it is the
        private state folder's (whose disk may not be the written file's)."""
        error = OSError(exc.errno, f"{exc.strerror} in the private state folder {self.path}",
                        os.path.join(self.path, name))
        error.in_state_folder = True
        return error

    def read(self, name: str, limit: int):
        """The bytes of the entry `name`, or None when there is none (or it
        holds more than `limit`)."""
        try:
            try:
                fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=self.fd)
            except FileNotFoundError:
                return None
            try:
                return read_whole(fd, limit) if stat.S_ISREG(os.fstat(fd).st_mode) else None
            finally:
                os.close(fd)
        except OSError as exc:
            raise self.failed(exc, name) from None

    def write(self, name: str, data: bytes, temp: str = "") -> None:
        """`data` as the entry `name`, whole and on disk when it returns:
        written as the entry `temp` (else "<name>.new"), then renamed.  One
        writer at a time holds `temp` (a lock) and a stopped writer's is
        taken over, so entries that share a temporary leave none behind once
        one of them is written again; a write that fails removes its own."""
        temp = temp or name + ".new"
        fd = -1
        try:
            while fd < 0:
                fd = os.open(temp, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=self.fd)
                if not (_flock(fd, fcntl.LOCK_EX) and still_at(self.fd, temp, fd)):
                    os.close(fd)
                    fd = -1  # renamed by the writer that held it: a new one
            try:
                write_over(fd, data)
                os.rename(temp, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
            except OSError:
                if still_at(self.fd, temp, fd):
                    os.unlink(temp, dir_fd=self.fd)
                raise
            os.fsync(self.fd)
        except OSError as exc:
            raise self.failed(exc, name) from None
        finally:
            if fd >= 0:
                os.close(fd)

    def remove(self, name: str) -> None:
        """The entry `name` gone, on disk when it returns."""
        try:
            os.unlink(name, dir_fd=self.fd)
            os.fsync(self.fd)
        except FileNotFoundError:
            pass
        except OSError as exc:
            raise self.failed(exc, name) from None


# ---------------------------------------------------------------- attributes


def _names_of(fd: int):
    try:
        return os.listxattr(fd)
    except OSError as exc:
        if exc.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            return []
        raise


def _carry_one(from_fd: int, to_fd: int, name: str) -> None:
    try:
        os.setxattr(to_fd, name, os.getxattr(from_fd, name))
    except OSError:
        pass  # removed meanwhile, or one the caller may not set


def carry_attributes(from_fd: int, to_fd: int) -> None:
    """Gives the new file `to_fd` what the old file `from_fd` has, as far as
    the caller may give it: owner and group, mode bits (set-id and sticky
    bits included), every extended attribute and the access ACL; what the
    new file has and the old one lacks (an ACL inherited from the folder)
    goes first.  The ACL comes last, after the mode, since it sets the
    group class bits itself.  A file that cannot even be examined, or a
    mode that cannot be set, is an OSError."""
    old, new = os.fstat(from_fd), os.fstat(to_fd)
    old_names = _names_of(from_fd)
    for name in _names_of(to_fd):
        if name not in old_names:
            try:
                os.removexattr(to_fd, name)
            except OSError:
                pass
    # Owner first: changing it clears the set-id bits that the mode then
    # gives back.  Where the owner cannot be given, the group may still be.
    if (old.st_uid, old.st_gid) != (new.st_uid, new.st_gid):
        try:
            os.fchown(to_fd, old.st_uid, old.st_gid)
        except PermissionError:
            try:
                os.fchown(to_fd, -1, old.st_gid)
            except PermissionError:
                pass
    for name in old_names:
        if name != ACCESS_ACL:
            _carry_one(from_fd, to_fd, name)
    os.fchmod(to_fd, stat.S_IMODE(old.st_mode))
    if ACCESS_ACL in old_names:
        _carry_one(from_fd, to_fd, ACCESS_ACL)
