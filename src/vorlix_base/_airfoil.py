"""Airfoil coordinate files: reading, NACA 4-digit generation, resampling and writing.

Files are written in the UIUC (Selig) text layout: a title line followed by one
"x y" row per point, running from the trailing edge over the upper surface
around the leading edge and back along the lower surface.  Readers accept that
layout and the Lednicer layout (a count line "n_upper n_lower", then each
surface listed from leading edge to trailing edge).
"""

from __future__ import annotations

import errno
import hashlib
import json
import math
import os
import stat
from pathlib import Path

import numpy as np

from . import _files
from ._spline import evaluate_natural_cubic_spline, fit_natural_cubic_spline

MIN_TARGET_POINTS = 5
MAX_TARGET_POINTS = 100_000
MIN_COORDINATE_ROWS = 4
# Largest local coordinate file read; real airfoil files are a few kilobytes.
MAX_LOCAL_FILE_BYTES = 16 * 1024 * 1024
MAX_TITLE_CHARS = 200


def check_target_points(target_points) -> int:
    if isinstance(target_points, bool) or not isinstance(target_points, int):
        raise TypeError(
            f"target_points must be an int, got {type(target_points).__name__}"
        )
    if not MIN_TARGET_POINTS <= target_points <= MAX_TARGET_POINTS:
        raise ValueError(
            f"target_points must be between {MIN_TARGET_POINTS} and "
            f"{MAX_TARGET_POINTS}, got {target_points}"
        )
    return target_points


# ---------------------------------------------------------------- NACA tokens


def naca4_digits(token: str):
    """Return the four digits of a NACA 4-digit token ("naca2412", "NACA 2412",
    "2412"), or None when the token is not one."""
    digits = token.lower().replace("naca", "").strip()
    if len(digits) != 4 or not all(ch.isdecimal() for ch in digits):
        return None
    return tuple(int(ch) for ch in digits)


def naca4_points(digits, n_points: int) -> np.ndarray:
    """Closed NACA 4-digit contour of `n_points` points in Selig order, unit chord."""
    m = digits[0] / 100.0
    p = digits[1] / 10.0
    t = (10 * digits[2] + digits[3]) / 100.0
    name = "naca" + "".join(str(d) for d in digits)
    if t <= 0.0:
        raise ValueError(f"NACA profile {name} has zero thickness")
    if m > 0.0 and p <= 0.0:
        raise ValueError(
            f"NACA profile {name} has camber but no position of maximum camber"
        )

    upper_segments = (n_points - 1) // 2
    lower_segments = n_points - 1 - upper_segments
    # Cosine spacing clusters points at the leading and trailing edges.
    beta = np.concatenate(
        [
            np.linspace(math.pi, 0.0, upper_segments + 1),
            np.linspace(0.0, math.pi, lower_segments + 1)[1:],
        ]
    )
    x = 0.5 * (1.0 - np.cos(beta))
    # Thickness law with the closed-trailing-edge last coefficient.
    yt = 5.0 * t * (
        0.2969 * np.sqrt(x) - 0.1260 * x - 0.3516 * x**2 + 0.2843 * x**3 - 0.1036 * x**4
    )
    yc = np.zeros_like(x)
    slope = np.zeros_like(x)
    if m > 0.0:
        fore = x < p
        aft = ~fore
        yc[fore] = m / p**2 * (2.0 * p * x[fore] - x[fore] ** 2)
        slope[fore] = 2.0 * m / p**2 * (p - x[fore])
        yc[aft] = m / (1.0 - p) ** 2 * ((1.0 - 2.0 * p) + 2.0 * p * x[aft] - x[aft] ** 2)
        slope[aft] = 2.0 * m / (1.0 - p) ** 2 * (p - x[aft])
    theta = np.arctan(slope)
    side = np.ones_like(x)
    side[upper_segments + 1 :] = -1.0  # lower surface after the leading edge
    points = np.column_stack(
        [x - side * yt * np.sin(theta), yc + side * yt * np.cos(theta)]
    )
    # The thickness law closes exactly at x = 1; pin both ends to the same point.
    points[0] = points[-1] = (1.0, 0.0)
    return points


# ---------------------------------------------------------------- parsing


def _row_values(line: str):
    """The (x, y) pair of a coordinate row, or None for any other line.

    Fields are separated by whitespace and/or commas; the first two must be
    numbers, further fields are ignored.
    """
    fields = line.replace(",", " ").split()
    if len(fields) < 2:
        return None
    try:
        return float(fields[0]), float(fields[1])
    except ValueError:
        return None


def decode_text(data: bytes) -> str:
    """Decode coordinate-file bytes; files are ASCII in practice, titles are not
    always (Latin-1 names appear), so undecodable UTF-8 falls back to Latin-1."""
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def parse_airfoil_text(text: str, default_title: str):
    """Parse coordinate-file text into (title, points in Selig order).

    The first line is the title, whatever it holds.  Raises ValueError when the
    text is not an airfoil; messages never quote the text itself.
    """
    lines = text.splitlines()
    if not lines:
        raise ValueError("airfoil file is empty")
    title = lines[0].strip() or default_title
    rows = [row for row in map(_row_values, lines[1:]) if row is not None]
    if len(rows) < MIN_COORDINATE_ROWS:
        raise ValueError(
            f"expected at least {MIN_COORDINATE_ROWS} coordinate rows, found {len(rows)}"
        )
    points = np.asarray(rows, dtype=np.float64)
    if not np.all(np.isfinite(points)):
        raise ValueError("airfoil coordinates must be finite numbers")

    first_x, first_y = points[0]
    if first_x >= 2.0 and first_y >= 2.0 and first_x.is_integer() and first_y.is_integer():
        # Lednicer layout: the first row counts the upper and lower surface points.
        n_upper, n_lower = int(first_x), int(first_y)
        surfaces = points[1:]
        if n_upper + n_lower != surfaces.shape[0]:
            raise ValueError(
                f"Lednicer point counts {n_upper} + {n_lower} do not match the "
                f"{surfaces.shape[0]} coordinate rows that follow"
            )
        # Upper surface reversed to run trailing edge -> leading edge, then the
        # lower surface; a shared leading-edge point is dropped as a repeat below.
        points = np.concatenate([surfaces[:n_upper][::-1], surfaces[n_upper:]])

    return title, _clean_contour(points)


def _clean_contour(points: np.ndarray) -> np.ndarray:
    """Drop repeated consecutive points, orient upper surface first, and check
    that the contour is a usable airfoil outline."""
    keep = np.ones(points.shape[0], dtype=bool)
    keep[1:] = np.any(np.diff(points, axis=0) != 0.0, axis=1)
    points = points[keep]
    if points.shape[0] < MIN_COORDINATE_ROWS:
        raise ValueError(
            f"expected at least {MIN_COORDINATE_ROWS} distinct coordinate rows, "
            f"found {points.shape[0]}"
        )
    x, y = points[:, 0], points[:, 1]
    chord = float(x.max() - x.min())
    if chord <= 0.0:
        raise ValueError("airfoil coordinates have no chordwise extent")
    # Shoelace area: positive when the contour runs over the upper surface first.
    area = 0.5 * float(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y))
    if abs(area) <= 1e-12 * chord * chord:
        raise ValueError("airfoil contour encloses no area")
    if area < 0.0:
        points = points[::-1].copy()
    return points


def sanitize_title(title: str, fallback: str) -> str:
    """Printable-ASCII, single-line title for a written coordinate file."""
    clean = "".join(ch if " " <= ch <= "~" else "?" for ch in title).strip()
    clean = clean[:MAX_TITLE_CHARS].strip()
    if not clean:
        clean = "".join(ch if " " <= ch <= "~" else "?" for ch in fallback).strip()
    return clean or "airfoil"


def read_airfoil_file(path: Path):
    """Read and parse a local coordinate file into (title, points)."""
    info = os.stat(path)
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(f"not a regular file: {path}")
    if info.st_size > MAX_LOCAL_FILE_BYTES:
        raise ValueError(
            f"airfoil file is larger than {MAX_LOCAL_FILE_BYTES} bytes: {path}"
        )
    with open(path, "rb") as handle:
        data = handle.read(MAX_LOCAL_FILE_BYTES + 1)
    if len(data) > MAX_LOCAL_FILE_BYTES:
        raise ValueError(
            f"airfoil file is larger than {MAX_LOCAL_FILE_BYTES} bytes: {path}"
        )
    try:
        return parse_airfoil_text(decode_text(data), path.stem)
    except ValueError as exc:
        raise ValueError(f"{path} is not an airfoil coordinate file: {exc}") from None


# ---------------------------------------------------------------- resampling


def resample_contour(points: np.ndarray, n_points: int) -> np.ndarray:
    """Spline-resample a Selig-ordered contour to `n_points` points.

    x and y are natural cubic splines of the cumulative chord length.  The
    contour is split at the leading edge (smallest x); each side gets points in
    proportion to its length, cosine-spaced so that they cluster at the leading
    and trailing edges.  End points and the leading-edge point are kept exactly.
    """
    seg = np.hypot(np.diff(points[:, 0]), np.diff(points[:, 1]))
    s = np.concatenate([[0.0], np.cumsum(seg)])
    total = s[-1]
    le = int(np.argmin(points[:, 0]))
    if 0 < le < points.shape[0] - 1:
        segments_upper = int(round((n_points - 1) * s[le] / total))
        segments_upper = min(max(segments_upper, 1), n_points - 2)
        segments_lower = n_points - 1 - segments_upper
        k_u = np.arange(segments_upper + 1) / segments_upper
        k_l = np.arange(1, segments_lower + 1) / segments_lower
        query = np.concatenate(
            [
                s[le] * 0.5 * (1.0 - np.cos(math.pi * k_u)),
                s[le] + (total - s[le]) * 0.5 * (1.0 - np.cos(math.pi * k_l)),
            ]
        )
    else:
        segments_upper = None
        k = np.arange(n_points) / (n_points - 1)
        query = total * 0.5 * (1.0 - np.cos(math.pi * k))

    out = np.empty((n_points, 2), dtype=np.float64)
    for axis in (0, 1):
        second = fit_natural_cubic_spline(s, points[:, axis])
        out[:, axis] = evaluate_natural_cubic_spline(s, points[:, axis], second, query)
    out[0] = points[0]
    out[-1] = points[-1]
    if segments_upper is not None:
        out[segments_upper] = points[le]
    return out


# ---------------------------------------------------------------- writing


def format_selig(title: str, points: np.ndarray) -> str:
    lines = [title]
    lines.extend(f"{x: .8f} {y: .8f}" for x, y in points)
    return "\n".join(lines) + "\n"


def normalised_text(title: str, points: np.ndarray, n_points: int, stem: str) -> str:
    """Text of the in-place rewrite of a parsed coordinate file named `stem`:
    the contour resampled to `n_points` points under a printable title."""
    points = resample_contour(points, n_points)
    return format_selig(sanitize_title(title, stem), points)


def atomic_write_text(path: Path, text: str, mode=None) -> None:
    """Write the ASCII `text` to `path` whole (atomic_write)."""
    data = text.encode("ascii")
    atomic_write(path, lambda handle: handle.write(data), mode=mode)


def named(exc: OSError, path) -> OSError:
    """`exc` as an error that names `path`, the file the caller asked for,
    in place of a temporary or the file a link leads to; the errno (and so
    the error's class) stays.  An error of the private state folder
    (StateFolder.failed) already names its entry, and stays as it is."""
    if exc.errno is None or getattr(exc, "in_state_folder", False):
        return exc
    return OSError(exc.errno, exc.strerror or os.strerror(exc.errno), str(path))


def _folder_of(path: Path, target: Path):
    """The folder of `target` (the file at `path`, or the file it leads to)
    open; an OSError names `path`."""
    try:
        return _files.Folder(target.parent)
    except OSError as exc:
        raise named(exc, path) from None


def atomic_write(path: Path, fill, mode=None) -> None:
    """Write a file at `path` through a temporary in the same folder, so that
    readers never see a partial file: `fill(handle)` writes the bytes to the
    temporary's binary handle.  The temporary (".<name>.vorlix-<12 hex>.tmp",
    locked while it exists, mode 0600 until it is complete) is flushed to
    disk and renamed over an existing file, and the folder is flushed: once
    the call returns the file is on disk, and whatever stops the writer
    before, the name holds the previous file or nothing.  A new file gets
    the usual permissions (those of open(path, "w"): 0o666 less the umask,
    the folder's default ACL); `mode` sets others.  Temporaries that a
    stopped writer left in the folder are removed first.  An OSError names
    `path`, never the temporary."""
    path = Path(path)
    with _folder_of(path, path) as folder:
        folder.remove_abandoned_temporaries()
        temp = _write_temporary(path, folder, fill, mode)
        try:
            os.replace(temp.path(), path)
            temp.forget()
            folder.sync()
        except BaseException as exc:
            temp.remove()
            if isinstance(exc, OSError):
                raise named(exc, path) from None
            raise


def _write_temporary(path: Path, folder, fill, mode=None, like=None):
    """A locked temporary beside `path` in `folder`, filled by `fill(handle)`
    (its binary handle), given the attributes of the open file `like`, else
    the permission bits `mode`, else what a new file at `path` gets, and
    flushed to disk.  An OSError names `path`."""
    try:
        temp = _files.LockedEntry(folder, path.name)
    except OSError as exc:
        raise named(exc, path) from None
    try:
        with open(temp.fd, "wb", closefd=False) as handle:
            fill(handle)
        if like is not None:
            _files.carry_attributes(like, temp.fd)
        elif mode is None:
            # What open(path, "w") would give, read off such a file.
            probe = _files.LockedEntry(folder, path.name, mode=0o666)
            try:
                _files.carry_attributes(probe.fd, temp.fd)
            finally:
                probe.remove()
        else:
            os.fchmod(temp.fd, mode)
        os.fsync(temp.fd)
    except BaseException as exc:
        temp.remove()
        if isinstance(exc, OSError):
            raise named(exc, path) from None
        raise
    return temp


# ---------------------------------------------------------------- the program's own layout


def normalised_rows(data: bytes):
    """The number of points of `data` when it is laid out exactly as this
    program writes a contour (format_selig under a title that sanitize_title
    leaves as it is), else None.  Such a file is the program's own output:
    it is never kept as a user's version, and at the requested point count
    it is left as it is.  Blank lines may follow the last row, as a rewrite
    stopped before its cut leaves them (_write_over)."""
    body = data.rstrip(b"\n")
    if body == data or not body.isascii():
        return None
    text = body.decode("ascii") + "\n"
    title, _, body = text.partition("\n")
    if not title or sanitize_title(title, "") != title:
        return None
    rows = [_row_values(line) for line in body.split("\n")[:-1]]
    if len(rows) < MIN_COORDINATE_ROWS or None in rows or format_selig(title, rows) != text:
        return None
    # The program never writes a contour it would refuse to read.
    points = np.asarray(rows, dtype=np.float64)
    try:
        if not np.all(np.isfinite(points)):
            return None
        _clean_contour(points)
    except ValueError:
        return None
    return len(rows)


# ---------------------------------------------------------------- the user's versions

# Largest record of the state folder read: a few hundred bytes per kept copy.
_MAX_RECORD_BYTES = 3 * MAX_LOCAL_FILE_BYTES


def _sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def _folder_identity(folder) -> str:
    """What the open `folder` is wherever it is reached from (renamed, moved
    within its disk, through a link or a bind mount): its file system, told
    by its f_fsid (the same through every mount of it, and after a restart),
    else, where the file system gives none, by its device number; its
    inode, and its file handle where the file system gives one (an inode
    number is used again for the next folder made once this one is removed;
    the handle's generation is not)."""
    info = os.fstat(folder.fd)
    try:
        fsid = os.fstatvfs(folder.fd).f_fsid
    except OSError:
        fsid = 0
    handle = _files.file_handle(folder.fd)
    return ((f"fsid:{fsid:x}" if fsid else f"dev:{info.st_dev:x}") + f":ino:{info.st_ino}"
            + (f":handle:{handle}" if handle else ""))


def _records(folder, name: str):
    """The caller's records about the file `name` of the open `folder` in
    its state folder: (stem of their names, what a record of them says
    about the file).  They belong to the folder, not to its path: the stem,
    "airfoil-<hash>", hashes the folder's identity and the name, and a
    record is the file's where it tells both (the folder's path in it is
    only told, never compared)."""
    identity = {"folder_id": _folder_identity(folder), "name": name}
    where = identity["folder_id"].encode() + b"\0" + os.fsencode(name)
    return f"airfoil-{hashlib.sha256(where).hexdigest()[:32]}", identity


def _earlier_records(folder, name: str):
    """The stem and identity of the records that the previous release kept
    about the file `name` of the open `folder`: named by the folder's path,
    found only while the folder is at that path.  They are read where the
    file has none of the present kind, and go once settled or written again
    under the present name (_drop_earlier)."""
    path = os.path.realpath(folder.path)
    where = os.fsencode(path) + b"\0" + os.fsencode(name)
    identity = {"folder": path, "folder_ino": os.fstat(folder.fd).st_ino, "name": name}
    return f"airfoil-{hashlib.sha256(where).hexdigest()[:32]}", identity


def _drop_earlier(state, entry: str) -> None:
    """The previous release's record `entry` gone (settled, or written again
    under the present name), and the temporary of its records that a
    stopped writer of that release may have left (one being written is
    locked, and stays)."""
    state.remove(entry)
    _files.remove_if_unlocked(state.fd, entry.rpartition(".")[0] + ".new")


class _KeptCopies:
    """The copies kept of the user's file `name` in `folder`, as the
    caller's own record lists them: (copy name, inode, size, sha256, file
    handle; the previous release listed no handle).  Only a copy listed
    here, still the same file (the same handle, where the disk gives one:
    a file planted once the copy is gone may get its inode number) and
    holding the same bytes, stands for a kept version; whatever else stands
    beside the file (another user's copy, a file planted under a kept
    copy's name) never does."""

    def __init__(self, state, folder, name: str):
        self.state, self.folder = state, folder
        stem, self.identity = _records(folder, name)
        self.entry, self.temp = stem + ".kept", stem + ".new"
        self.copies = self._listed(self.entry, self.identity)
        if self.copies is None:
            # A record of the previous release, where the file has none of
            # its own: written again under its present name, whole and on
            # disk, before it goes, so its listing holds wherever the
            # folder is reached from next.
            stem, identity = _earlier_records(folder, name)
            self.copies = self._listed(stem + ".kept", identity)
            if self.copies is not None:
                self._write(self.copies)
                _drop_earlier(state, stem + ".kept")
        self.copies = self.copies or []

    def _listed(self, entry: str, identity: dict):
        """The copies that the record `entry` lists, where it is a record
        of the file `identity` tells; else None."""
        try:
            record = json.loads(self.state.read(entry, _MAX_RECORD_BYTES) or b"{}")
            if all(record.get(key) == value for key, value in identity.items()):
                return [tuple(copy) for copy in record["copies"]]
        except (ValueError, KeyError, TypeError):
            pass  # no record of this folder's file
        return None

    def _entry(self, copy: str):
        try:
            return os.stat(copy, dir_fd=self.folder.fd, follow_symlinks=False)
        except OSError:
            return None

    def _same(self, copy, ino, size, sha=None, handle="") -> bool:
        info = self._entry(copy)
        return (info is not None and stat.S_ISREG(info.st_mode) and (info.st_ino, info.st_size) == (ino, size)
                and (not handle or _files.file_handle(self.folder.fd, copy) == handle))

    def holds(self, data: bytes) -> bool:
        """Whether a listed copy holds `data`: only a copy of the same size
        and hash in the record is opened and read."""
        digest = _sha256(data)
        for listed in self.copies:
            copy, ino, size, sha = listed[:4]
            if (sha, size) != (digest, len(data)) or not self._same(*listed):
                continue
            try:
                fd = os.open(copy, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=self.folder.fd)
            except OSError:
                continue
            try:
                if (os.fstat(fd).st_ino == ino and (len(listed) < 5 or _files.file_handle(fd) == listed[4])
                        and _sha256(_files.read_whole(fd, size) or b"") == digest):
                    return True
            finally:
                os.close(fd)
        return False

    def add(self, copy: str, info: os.stat_result, digest: str, handle: str) -> None:
        """`copy` listed; copies that are gone or replaced since are dropped."""
        copies = [c for c in self.copies if self._same(*c)] + [(copy, info.st_ino, info.st_size, digest, handle)]
        self._write(copies)
        self.copies = copies

    def _write(self, copies) -> None:
        record = dict(self.identity, folder=self.folder.path, copies=copies)
        self.state.write(self.entry, json.dumps(record).encode(), self.temp)


def _keep(path: Path, folder, name: str, data: bytes, like: int, state):
    """`data`, a version of the user's file `name` in the open `folder` (the
    file at `path`) read through the open file `like`, kept beside it as
    "<name>.orig", else the first free "<name>.orig.N": a new file with the
    attributes of `like`, whole and on disk, that never replaces anything;
    nothing when a copy of the caller's own record holds it already.  The
    copy, a locked temporary until then, is listed in the record before it
    is linked to its name, so a version is kept once whatever stops the
    call (a stop before the link leaves a listing that matches nothing, and
    a temporary that the next writing call removes).  Returns the copy's
    name, or None."""
    kept = _KeptCopies(state, folder, name)
    if kept.holds(data):
        return None
    try:
        temp = _write_temporary(Path(folder.path, name), folder, lambda out: out.write(data), like=like)
        try:
            info, taken, number = os.fstat(temp.fd), set(folder.listing()), 0
            while True:
                copy = name + (".orig" if number == 0 else f".orig.{number}")
                number += 1
                if copy in taken:
                    continue
                kept.add(copy, info, _sha256(data), _files.file_handle(temp.fd))
                try:
                    os.link(temp.name, copy, src_dir_fd=folder.fd, dst_dir_fd=folder.fd, follow_symlinks=False)
                    break
                except FileExistsError:
                    continue
            temp.remove()
            folder.sync()
        finally:
            temp.remove()
    except OSError as exc:
        if getattr(exc, "in_state_folder", False):
            raise
        raise OSError(exc.errno, f"{exc.strerror}: no copy of the airfoil file's version can be kept "
                                 f"in {folder.path}", str(path)) from None
    return copy


def keep_version(path):
    """The bytes that the regular file `path` holds now kept beside the file
    it leads to, as _keep does, before a rewrite that reads the file itself;
    the program's own output gets no copy, nor does a path that is no
    regular file; a file too large for a coordinate file is a ValueError."""
    path = Path(path)
    if not path.is_file():
        return None
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        data = _files.read_whole(fd, MAX_LOCAL_FILE_BYTES)
        if data is None:
            raise ValueError(f"airfoil file is larger than {MAX_LOCAL_FILE_BYTES} bytes: {path}")
        if normalised_rows(data) is not None:
            return None
        target = path.resolve()
        with _folder_of(path, target) as folder, _files.StateFolder() as state:
            copy = _keep(path, folder, target.name, data, fd, state)
        return copy and target.with_name(copy)
    finally:
        os.close(fd)


def drop_unneeded_copy(path, copy) -> None:
    """Remove `copy`, made for a rewrite of `path` that then failed, while
    `path` still holds the same bytes: the version is still in the file, and
    the next call keeps it.  A file or copy that cannot be read or removed
    leaves the copy in place."""
    try:
        if Path(path).read_bytes() == Path(copy).read_bytes():
            os.unlink(copy)
    except OSError:
        pass


def rewrite_keeping_versions(path, rewrite, target_points: int) -> None:
    """`rewrite(path, target_points=target_points)`, the in-place rewrite of
    the user's file `path`, every version the user put there kept beside it.

    The package's own ensure_airfoil_dat_format is done as rewrite_in_place
    with versions kept, so that the version kept is the one rewritten.  Any
    other `rewrite` reads the file itself: keep_version keeps its bytes
    first, and a copy made for a rewrite that fails is dropped again
    (drop_unneeded_copy)."""
    from . import ensure_airfoil_dat_format

    if rewrite is ensure_airfoil_dat_format:
        rewrite_in_place(path, check_target_points(target_points), keep_versions=True)
        return
    copy = keep_version(path)
    try:
        rewrite(path, target_points=target_points)
    except BaseException:
        if copy is not None:
            drop_unneeded_copy(path, copy)
        raise


# ---------------------------------------------------------------- the in-place rewrite

# Looks at a file that is replaced again and again while it is rewritten;
# then the newer file is left as it is.
MAX_REWRITE_LOOKS = 8

# Seconds a call waits for its turn in the file's folder.
TURN_WAIT = 20.0

# Seconds the call waits for the file to be open nowhere else, as long as it
# waits for its turn in the folder.
ALONE_WAIT = TURN_WAIT


def _rewritten(data: bytes, path: Path, n_points: int) -> bytes:
    """The rewrite of `data`, the bytes of the file `path`."""
    try:
        title, points = parse_airfoil_text(decode_text(data), path.stem)
    except ValueError as exc:
        raise ValueError(f"{path} is not an airfoil coordinate file: {exc}") from None
    return normalised_text(title, points, n_points, path.stem).encode("ascii")


def _open_for_rewrite(path: Path, target: Path):
    """The regular file `target` (the file at `path`) open for reading and
    writing, and its os.stat.  Its type is tested before it is opened, so a
    device is never opened.  A file the caller may not write, or whose mode
    lets nobody write it, is a PermissionError naming `path`."""
    try:
        if not stat.S_ISREG(os.stat(target).st_mode):
            raise ValueError(f"not a regular file: {path}")
        fd = os.open(target, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as exc:
        raise named(exc, path) from None
    info = os.fstat(fd)
    problem = None
    if not stat.S_ISREG(info.st_mode):
        problem = ValueError(f"not a regular file: {path}")
    elif info.st_mode & 0o222 == 0:
        problem = PermissionError(errno.EACCES, "Permission denied: the file's mode lets nobody write it", str(path))
    elif info.st_size > MAX_LOCAL_FILE_BYTES:
        problem = ValueError(f"airfoil file is larger than {MAX_LOCAL_FILE_BYTES} bytes: {path}")
    if problem is not None:
        os.close(fd)
        raise problem
    return fd, info


def _leads_to(target: Path, info: os.stat_result) -> bool:
    try:
        return os.path.samestat(os.lstat(target), info)
    except OSError:
        return False


def _alone(fd: int, path: Path):
    """The file `fd` (at `path`) open nowhere else, where a lease says so
    (_files.Alone), waited for up to ALONE_WAIT seconds; a file another
    program kept open all that time is left as it is: OSError EBUSY."""
    alone = _files.Alone(fd, ALONE_WAIT)
    if alone.busy:
        raise OSError(errno.EBUSY, f"the file is open in another program (for {ALONE_WAIT:g} s); "
                                   "it is left as it is", str(path))
    return alone


def _write_over(fd: int, data: bytes) -> None:
    """`data` over the open file `fd` as _files.write_over writes it, but
    padded with newlines to a longer file's length and on disk so before
    the cut: a stop in between leaves `data` followed by blank lines, which
    every reader takes for the same profile, never old rows after new ones."""
    padded = data.ljust(os.fstat(fd).st_size, b"\n")
    _files.write_over(fd, padded)
    if len(padded) > len(data):
        os.ftruncate(fd, len(data))
        os.fsync(fd)


def _put_back(fd: int, old: bytes) -> None:
    """The version `old` back in the open file `fd` over a write of its
    rewrite: written over it, cut to its length, on disk."""
    _files.write_over(fd, old)


# The pieces that a stopped write leaves whole: a disk writes a sector (512
# bytes, or a multiple) whole, and a stop (SIGKILL) ends a write at a page
# boundary, a multiple of it.
_PIECE = 512


def _torn(data: bytes, old: bytes, padded: bytes) -> bool:
    """Whether `data` is what the write of `padded` (_write_over's) over
    `old`, or of `old` back over that (_put_back), can leave stopped midway
    or cut by a power loss: a length it passes through, and every 512-byte
    piece whole from one of the two texts (`old` followed by zeros, as a
    file that grew reads after a power loss) or zeros.  A save, however
    small the edit, leaves a piece that neither text holds there: it is the
    user's, as is one that cut the old text short."""
    if not len(old) <= len(data) <= len(padded):
        return False
    was = old.ljust(len(padded), b"\0")
    for at in range(0, len(data), _PIECE):
        piece = data[at:at + _PIECE]
        if piece != was[at:at + len(piece)] and piece != padded[at:at + len(piece)] and piece.count(0) != len(piece):
            return False
    return True


def _recover(state, entry: str, identity: dict, fd: int, path: Path, folder) -> None:
    """Mends what a stopped rewrite left in the open file `fd` (at `path`,
    in the open `folder`), by the caller's record `entry` (which goes): the version it held goes
    back while the file holds what a write of the record's rewrite over it
    (or of the version back) can leave torn (_torn), and a whole but padded
    rewrite is cut; both with the file open nowhere else (_alone) and under
    held signals.  Anything else (a save made since) and a record of
    another file (folder, file or bytes not the record's) are left as they
    are.  Where the file has no record of its own, the previous release's
    (_earlier_records) is taken in its place."""
    raw, drop = state.read(entry, _MAX_RECORD_BYTES), state.remove
    if raw is None:
        stem, identity = _earlier_records(folder, identity["name"])
        entry, drop = stem + ".rewrite", lambda entry: _drop_earlier(state, entry)
        raw = state.read(entry, _MAX_RECORD_BYTES)
        if raw is None:
            return
    head, _, rest = raw.partition(b"\n")
    try:
        record = json.loads(head)
        old, new = rest[: record["old_size"]], rest[record["old_size"]:]
        ours = (all(record[key] == value for key, value in identity.items())
                and record["ino"] == os.fstat(fd).st_ino
                and (_sha256(old), _sha256(new)) == (record["old_sha256"], record["new_sha256"]))
    except (ValueError, KeyError, TypeError):
        ours = False
    padded = new.ljust(len(old), b"\n") if ours else b""

    def mend():
        now = _files.read_whole(fd, MAX_LOCAL_FILE_BYTES)
        if now == padded != new:
            return lambda: _write_over(fd, new)
        if now is not None and now not in (old, new) and _torn(now, old, padded):
            return lambda: _put_back(fd, old)
        return None

    if not (ours and mend()):
        drop(entry)
        return
    with _alone(fd, path):
        write = mend()  # what the file holds once it is open nowhere else
        with _files.HeldSignals():
            if write is not None:
                write()
            drop(entry)


def _look(path: Path, target: Path, folder, state, n_points: int, keep_versions: bool) -> bool:
    """One reading of the file and its rewrite; True when the file holds
    the rewrite (or held it already), False when another file was put at
    the name meanwhile, to be read in turn."""
    fd, info = _open_for_rewrite(path, target)
    try:
        stem, identity = _records(folder, target.name)
        entry = stem + ".rewrite"
        _recover(state, entry, identity, fd, path, folder)
        # Read with the file open nowhere else where a lease says so at
        # once: then what is read is a whole save, never one half written.
        with _files.Alone(fd, 0.0) as alone:
            data = _files.read_whole(fd, MAX_LOCAL_FILE_BYTES)
            whole = not alone.busy
        if data is None:
            raise ValueError(f"airfoil file is larger than {MAX_LOCAL_FILE_BYTES} bytes: {path}")
        rows = normalised_rows(data)
        if rows == n_points:
            return True
        try:
            new, unreadable = _rewritten(data, path, n_points), None
        except ValueError as exc:
            new, unreadable = None, exc  # maybe a save half written: told once the file is alone
        with _alone(fd, path):
            # From here on nobody else opens the file where the lease holds:
            # it keeps what it holds until the write.
            keep = keep_versions and rows is None and unreadable is None
            if _files.read_whole(fd, len(data)) != data:
                # Saved over in place meanwhile: the version read is kept
                # where it was whole, and the file read again.
                if keep and whole:
                    _keep(path, folder, target.name, data, fd, state)
                return False
            if not _leads_to(target, info):
                if keep:
                    _keep(path, folder, target.name, data, fd, state)
                return False  # another file put at the name meanwhile: read in turn
            if unreadable is not None:
                raise unreadable
            folder.remove_abandoned_temporaries(turn_held=True)
            if keep:
                _keep(path, folder, target.name, data, fd, state)
            # The version and its rewrite in the caller's record, on disk before
            # the file is written: the next call mends a write stopped midway.
            head = dict(identity, folder=folder.path, ino=info.st_ino, old_size=len(data),
                        old_sha256=_sha256(data), new_sha256=_sha256(new))
            state.write(entry, json.dumps(head).encode() + b"\n" + data + new, stem + ".new")
            written = False
            try:
                if not (_leads_to(target, info) and _files.read_whole(fd, len(data)) == data):
                    return False  # saved over meanwhile
                # Only SIGKILL or a power loss stops the write before its
                # cut is on disk; a stop asked for meanwhile comes after it,
                # the file holding the rewrite (or, when the write failed,
                # the version back) and the record gone.
                with _files.HeldSignals():
                    try:
                        _write_over(fd, new)
                    except BaseException:
                        written = True  # a put-back that fails leaves the record, for the next call
                        _put_back(fd, data)
                        state.remove(entry)
                        raise
                    written = True
                    state.remove(entry)
            finally:
                if not written:
                    state.remove(entry)
        return _leads_to(target, info)
    except OSError as exc:
        raise named(exc, path) from None
    finally:
        os.close(fd)


def rewrite_in_place(path, n_points: int, keep_versions: bool) -> None:
    """Rewrite the airfoil coordinate file at `path` (a link is followed: the
    file it leads to is rewritten, and its versions are kept beside it) as
    a spline-resampled contour of `n_points` points in the Selig layout.
    The file is written in place: it keeps its inode, links, owner, mode,
    ACL and extended attributes.

    Calls take turns with every writer of the file's folder (an exclusive
    flock on the folder).  The file is read once; one that already holds
    the program's layout at `n_points` points is left as it is.  Else the
    call waits, up to ALONE_WAIT seconds, for the file to be open nowhere
    else where a lease can say so (_alone: OSError EBUSY when it stays
    open), and with `keep_versions` keeps a user's version (anything but
    the program's own output) first (_keep).  Before the file is written,
    its version and the rewrite go to a record in the caller's private
    state folder; the write goes in only while the name still leads to the
    file read and the file holds what was read, padded before its cut
    (_write_over), with the signals that could stop it held
    (_files.HeldSignals) until the cut is on disk and the record gone.
    The next call on a file whose call stopped (SIGKILL, a power loss)
    mends it by the record (_recover).  A file put at the name meanwhile
    is read in turn, up to MAX_REWRITE_LOOKS times (then OSError EBUSY).

    A file that does not parse raises ValueError, one the caller may not
    write PermissionError, before anything is written; every OSError names
    `path`, but one of the private state folder, which names its entry."""
    path = Path(path)
    target = path.resolve()
    with _folder_of(path, target) as folder, _files.StateFolder() as state:
        if not folder.take_turn(TURN_WAIT):
            raise OSError(errno.EBUSY, f"another program held the writers' lock on {folder.path} "
                                       f"for {TURN_WAIT:g} s", str(path))
        for _ in range(MAX_REWRITE_LOOKS):
            if _look(path, target, folder, state, n_points, keep_versions):
                return
    raise OSError(
        errno.EBUSY,
        f"the airfoil file changed {MAX_REWRITE_LOOKS} times while it was rewritten; "
        "it is left as it is",
        str(path),
    )
