"""Airfoil coordinate files: reading, NACA 4-digit generation, resampling and writing.

Files are written in the UIUC (Selig) text layout: a title line followed by one
"x y" row per point, running from the trailing edge over the upper surface
around the leading edge and back along the lower surface.  Readers accept that
layout and the Lednicer layout (a count line "n_upper n_lower", then each
surface listed from leading edge to trailing edge).
"""

from __future__ import annotations

import errno
import math
import os
import stat
import time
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
    the error's class) stays."""
    if exc.errno is None:
        return exc
    return OSError(exc.errno, exc.strerror or os.strerror(exc.errno), str(path))


def atomic_write(path: Path, fill, mode=None, replace=True, like=None) -> None:
    """Write a file at `path` through a temporary in the same folder, so that
    readers never see a partial file: `fill(handle)` writes the bytes to the
    temporary's binary handle.  The temporary (".<name>.vorlix-<12 hex>.tmp",
    locked while it exists, mode 0600 until it is complete) is flushed to
    disk, renamed over an existing file, or with `replace` false linked to
    the name, which then fails with FileExistsError when anything stands
    there, and the folder is flushed: once the call returns the file is on
    disk, and whatever stops the writer before, the name holds the previous
    file or nothing.  A new file gets the usual permissions (those of
    open(path, "w"): 0o666 less the umask, the folder's default ACL);
    `mode` sets others, and `like`, an open file, gives the file that one's
    owner, mode, ACL and extended attributes, those the caller may give.
    Temporaries that a stopped writer left in the folder are removed first.
    An OSError names `path`, never the temporary."""
    path = Path(path)
    try:
        folder = _files.Folder(path.parent)
    except OSError as exc:
        raise named(exc, path) from None
    with folder:
        folder.remove_abandoned_temporaries()
        temp = _write_temporary(path, folder, fill, mode, like)
        try:
            if replace:
                os.replace(temp.path(), path)
                temp.forget()
            else:
                os.link(temp.path(), path, follow_symlinks=False)
                temp.remove()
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


# ---------------------------------------------------------------- the user's versions

# Rewrites of one kept version followed when looking for the file's bytes
# among them.  For real profiles the rewrite settles within a few rounds on
# bytes that it reproduces; the bound only ends the search for one that does
# not, whose output is then kept once more as if it were a user's version.
MAX_REWRITE_CHAIN = 64


def _kept_copy_name(path: Path, number: int) -> Path:
    """"<name>.orig" for the first kept version of `path`, then
    "<name>.orig.1", "<name>.orig.2", ..."""
    suffix = ".orig" if number == 0 else f".orig.{number}"
    return path.with_name(path.name + suffix)


def _refuse_kept_copy(copy: Path, mode: int):
    if stat.S_ISLNK(mode):
        kind = "a symbolic link"
    elif stat.S_ISDIR(mode):
        kind = "a folder"
    else:
        kind = "a special file"
    raise FileExistsError(
        errno.EEXIST, f"the kept copy of the airfoil file is {kind}, not a regular file", str(copy)
    )


def _open_kept_copy(copy: Path):
    """Binary handle of the kept copy `copy`, or None when nothing stands
    there.  Anything else than a regular file (a link, even to a regular
    file, a folder, a device) never counts as a kept copy: FileExistsError
    naming it.  The entry is tested before it is opened, so a device is
    never opened, and the handle is tested again, so an entry swapped in
    between is refused as well."""
    try:
        info = os.lstat(copy)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(info.st_mode):
        _refuse_kept_copy(copy, info.st_mode)
    try:
        fd = os.open(copy, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as exc:
        if exc.errno != errno.ELOOP:
            raise
        _refuse_kept_copy(copy, stat.S_IFLNK)
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        _refuse_kept_copy(copy, mode)
    return os.fdopen(fd, "rb")


def _holds_bytes(handle, data: bytes) -> bool:
    """Whether the binary handle holds exactly `data`, read from the start."""
    if os.fstat(handle.fileno()).st_size != len(data):
        return False
    handle.seek(0)
    return handle.read(len(data) + 1) == data


def _rewrites(data: bytes, stem: str, n_points: int):
    """What the in-place rewrite of a file named `stem` makes of `data`, then
    of that, and so on, while new bytes come out."""
    seen = {data}
    for _ in range(MAX_REWRITE_CHAIN):
        try:
            title, points = parse_airfoil_text(decode_text(data), stem)
        except ValueError:
            return
        data = normalised_text(title, points, n_points, stem).encode("ascii")
        if data in seen:
            return
        seen.add(data)
        yield data


def _read_small(handle):
    """All bytes of `handle` when it holds no more than a coordinate file may
    (larger files are never rewritten), else None."""
    if os.fstat(handle.fileno()).st_size > MAX_LOCAL_FILE_BYTES:
        return None
    handle.seek(0)
    data = handle.read(MAX_LOCAL_FILE_BYTES + 1)
    return data if len(data) <= MAX_LOCAL_FILE_BYTES else None


def _look_at_kept_copies(path: Path, data: bytes, target_points: int, strict: bool = True):
    """What the kept copies of `path` say about `data`, the bytes of the
    file: (the number of the first free kept-copy name, whether `data` is a
    version to keep).

    `data` needs no copy when a kept copy holds the same bytes (the copies
    after it are not looked at), or when it is what the rewrite makes of a
    kept version, once or repeatedly: that is the output of an earlier call,
    not the user's.  With `strict`, an entry at one of those names that is
    no regular file is a FileExistsError naming it; else it ends the look."""
    versions = []  # kept copies that the rewrite can read
    number = 0
    while True:
        try:
            handle = _open_kept_copy(_kept_copy_name(path, number))
        except FileExistsError:
            if strict:
                raise
            return number, True
        if handle is None:
            break
        with handle:
            if _holds_bytes(handle, data):
                return number + 1, False
            version = _read_small(handle)
        if version is not None:
            versions.append(version)
        number += 1
    # A rewrite writes a title line and one line per point: a file of another
    # line count is the user's, without rewriting anything.
    if data.count(b"\n") == target_points + 1 and any(
        data in _rewrites(version, path.stem, target_points) for version in reversed(versions)
    ):
        return number, False
    return number, True


def _write_kept_copy(path: Path, data: bytes, mode: int, number: int, like=None):
    """`data` written whole as the first free kept copy of `path` from
    `number` on, with the permission bits `mode` (or the attributes of the
    open file `like`, see atomic_write); None (nothing written) when another
    call made a copy of the same bytes meanwhile."""
    while True:
        copy = _kept_copy_name(path, number)
        try:
            atomic_write(copy, lambda out: out.write(data), mode=mode, replace=False, like=like)
            return copy
        except FileExistsError:
            pass
        except OSError as exc:
            raise named(exc, path) from None
        # Another call took the name meanwhile.
        handle = _open_kept_copy(copy)
        if handle is None:
            continue
        with handle:
            if _holds_bytes(handle, data):
                return None
        number += 1


def keep_bytes(path, data: bytes, mode: int, target_points: int):
    """Keep `data`, the bytes just read from the user's file `path`, beside
    it before the file is rewritten in place to `target_points` points, so
    that every version the user put there stays on disk; return the copy
    made now, or None.

    The first version goes to "<name>.orig", later ones to "<name>.orig.1",
    "<name>.orig.2", ... (the first free number).  No copy is made when a
    kept copy already holds the same bytes, or when `data` is what the
    rewrite makes of a kept version, once or repeatedly: that is the output
    of an earlier call, not the user's.  A user's edit of such output is
    kept unless it gives the very bytes of one of those rewrites.

    Every kept copy is tested before anything is written: a link, folder or
    other entry that is no regular file at one of those names is a
    FileExistsError naming it.  A copy gets the permission bits `mode`,
    appears whole or not at all, is on disk when the call returns and never
    replaces anything; a copy another call made meanwhile is left alone (and
    counts when it holds the same bytes).  Any other OSError names `path`.
    """
    path = Path(path)
    number, needed = _look_at_kept_copies(path, data, target_points)
    return _write_kept_copy(path, data, mode, number) if needed else None


def keep_version(path, target_points: int):
    """keep_bytes with the bytes the regular file `path` holds now, for a
    rewrite that reads the file itself; a path that is no regular file gets
    no copy, a file too large for a coordinate file is a ValueError."""
    path = Path(path)
    if not path.is_file():
        return None
    with open(path, "rb") as source:
        data = _read_small(source)
        mode = stat.S_IMODE(os.fstat(source.fileno()).st_mode) & 0o777
    if data is None:
        raise ValueError(f"airfoil file is larger than {MAX_LOCAL_FILE_BYTES} bytes: {path}")
    return keep_bytes(path, data, mode, target_points)


def drop_unneeded_copy(path, copy) -> None:
    """Remove `copy`, made for a rewrite of `path` that then failed, while
    `path` still holds the same bytes: the version is still in the file, and
    the next call keeps it.  A file or copy that cannot be read or removed
    leaves the copy in place."""
    try:
        with open(path, "rb") as current, open(copy, "rb") as kept:
            if not _holds_bytes(current, kept.read()):
                return
        os.unlink(copy)
    except OSError:
        pass


def rewrite_keeping_versions(path, rewrite, target_points: int) -> None:
    """`rewrite(path, target_points=target_points)`, the in-place rewrite of
    the user's file `path`, every version the user put there kept beside it.

    The package's own ensure_airfoil_dat_format is done as rewrite_in_place
    with versions kept, so that the version kept is the one rewritten.  Any
    other
    `rewrite` reads the file itself: keep_version keeps its bytes first, and
    a copy made for a rewrite that fails is dropped again
    (drop_unneeded_copy)."""
    from . import ensure_airfoil_dat_format

    if rewrite is ensure_airfoil_dat_format:
        rewrite_in_place(path, check_target_points(target_points), keep_versions=True)
        return
    copy = keep_version(path, target_points)
    try:
        rewrite(path, target_points=target_points)
    except BaseException:
        if copy is not None:
            drop_unneeded_copy(path, copy)
        raise


# ---------------------------------------------------------------- the in-place rewrite

# Looks at a file that keeps changing while it is rewritten; then the newer
# file is left as it is.
MAX_REWRITE_LOOKS = 8

# Seconds a look waits for another call's look at the same file to end.
TURN_WAIT = 5.0

_AT_FDCWD = -100
_OPEN_ENTRY = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC


def exchange(first: Path, second: Path) -> bool:
    """Swap the directory entries `first` and `second` in one step (renameat2
    with RENAME_EXCHANGE, so that neither is ever unlinked): True when they
    were swapped, False when the C library or the file system cannot, and
    nothing changed; any other failure is an OSError."""
    return _files.exchange_at(_AT_FDCWD, first, second)


def _stamp(info: os.stat_result):
    """What tells one version of a file from another besides its bytes."""
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns)


def _check_writable(path: Path, target: Path, info: os.stat_result) -> None:
    """A file the caller may not write, or one whose mode lets nobody write
    it (read-only even for a privileged caller), is refused: PermissionError
    naming `path`."""
    effective = os.access in os.supports_effective_ids
    if info.st_mode & 0o222 == 0 or not os.access(target, os.W_OK, effective_ids=effective):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), str(path))


def _rewritten(data: bytes, path: Path, n_points: int) -> bytes:
    """The rewrite of `data`, the bytes of the file `path`."""
    try:
        title, points = parse_airfoil_text(decode_text(data), path.stem)
    except ValueError as exc:
        raise ValueError(f"{path} is not an airfoil coordinate file: {exc}") from None
    return normalised_text(title, points, n_points, path.stem).encode("ascii")


def _put_back_abandoned_backups(folder, name: str) -> None:
    """The whole copy that a stopped in-place rewrite of the file `name` left
    beside it (".<name>.vorlix-<12 hex>.bak", not locked: its writer is
    gone) is put back into the file, which keeps its inode, and removed.
    A backup of the extension's commits (one with a journal of its own) is
    left to the extension; one that cannot be put back stays.  Never
    raises an OSError."""
    entries = folder.listing()
    journals = {parsed[1] for parsed in map(_files.parse_entry, entries) if parsed and parsed[2] == "journal"}
    for entry in entries:
        parsed = _files.parse_entry(entry)
        if parsed is None or parsed[2] != "bak" or parsed[1] in journals:
            continue
        if entry != _files.entry_name(name, parsed[1], ".bak"):
            continue
        try:
            fd = os.open(entry, _OPEN_ENTRY, dir_fd=folder.fd)
        except OSError:
            continue
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode) or not _files.try_lock(fd):
                continue
            if not _files.still_at(folder.fd, entry, fd):
                continue
            whole = _files.read_whole(fd, MAX_LOCAL_FILE_BYTES)
            if whole is None:
                continue
            file_fd = os.open(name, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder.fd)
            try:
                if not stat.S_ISREG(os.fstat(file_fd).st_mode):
                    continue
                if _files.read_whole(file_fd, len(whole)) != whole:
                    _files.write_over(file_fd, whole)
            finally:
                os.close(file_fd)
            os.unlink(entry, dir_fd=folder.fd)
            folder.sync()
        except OSError:
            pass
        finally:
            os.close(fd)


class _Look:
    """One look at the file `target` (the file at `path`, its links
    followed): its bytes read once through one descriptor, and the rewrite
    made from them put in place only while the file still holds them.

    Calls on one file take turns: a look holds an exclusive flock on the
    file it read from the kept copies' look until its end.  A version to
    keep is written first, whole, as a new kept copy: a file of its own that
    no program has open, so no save can ever reach it.

    The file is replaced where the new file can carry all of its attributes
    and it has no other hard links: the rewrite, written to a locked
    temporary and given the file's owner, mode, ACL and extended attributes,
    is swapped with it in one step, and the file taken away sits under the
    temporary's name.  The file read, unchanged, is removed while no
    descriptor of it is open for writing and none can be opened (a read
    lease); else a save may still come through one, and it is kept under
    the next kept-copy name.  Anything else the swap takes away (the file
    read with a save written into it, a version renamed over it) goes back
    to the name, to be read by the next look; the rewrite comes back from
    the name, where a program may have opened it in that moment, and goes
    by the same rule.  Kept-copy names only ever get entries that stay.

    Otherwise the file is rewritten in place (it keeps its inode): a whole
    backup is made, complete and on disk before it bears its name, the file
    is written and flushed, and the backup goes."""

    def __init__(self, path: Path, target: Path, folder, kept_folder, n_points: int, keep_versions: bool):
        self.path, self.target = path, target
        self.folder, self.kept_folder = folder, kept_folder
        self.n_points, self.keep_versions = n_points, keep_versions
        self.fd = -1
        self.temp = None
        self.rewrite = None  # the rewrite's os.stat once it is complete
        self.copy = None  # the kept copy of the version made in this look

    def close(self) -> None:
        if self.temp is not None:
            self.temp.close()
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    # ------------------------------------------------------------ the version

    def _read(self) -> None:
        path, target = self.path, self.target
        too_large = f"airfoil file is larger than {MAX_LOCAL_FILE_BYTES} bytes: {path}"
        try:
            # The type first, so that a device is never opened.
            if not stat.S_ISREG(os.stat(target).st_mode):
                raise ValueError(f"not a regular file: {path}")
            self.fd = os.open(target, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            info = os.fstat(self.fd)
        except OSError as exc:
            raise named(exc, path) from None
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"not a regular file: {path}")
        _check_writable(path, target, info)
        if info.st_size > MAX_LOCAL_FILE_BYTES:
            raise ValueError(too_large)
        try:
            data = _files.read_whole(self.fd, MAX_LOCAL_FILE_BYTES)
        except OSError as exc:
            raise named(exc, path) from None
        if data is None:
            raise ValueError(too_large)
        self.info, self.data = info, data
        self.stamp = _stamp(info)

    def _unchanged(self) -> bool:
        """Whether the file read still holds the version read (wherever it
        is now)."""
        try:
            return _stamp(os.fstat(self.fd)) == self.stamp and _files.read_whole(
                self.fd, len(self.data)) == self.data
        except OSError:
            return False

    def _is_file_read(self, st) -> bool:
        return st is not None and os.path.samestat(st, self.info)

    def _holds_version(self) -> bool:
        """Whether the name still leads to the file read, unchanged."""
        try:
            return self._is_file_read(os.lstat(self.target)) and self._unchanged()
        except OSError:
            return False

    def _entry(self, name: str):
        """os.lstat of the entry `name` of the file's folder, or None."""
        try:
            return os.stat(name, dir_fd=self.folder.fd, follow_symlinks=False)
        except FileNotFoundError:
            return None

    # ------------------------------------------------------------ a look

    def run(self) -> bool:
        """True when the file holds the rewrite (or already held it), False
        when it changed meanwhile: then it is left as it is, every version
        it held kept, for the next look."""
        self._read()
        self.new = _rewritten(self.data, self.path, self.n_points)
        if self.new == self.data:
            return True  # nothing to change, nothing taken away
        turn = self._take_turn()
        self.number, needed = _look_at_kept_copies(self.path, self.data, self.n_points,
                                                   strict=self.keep_versions)
        self.keep = self.keep_versions and needed
        if not turn:
            # Saved over meanwhile, or another call is at work on the file:
            # the version read is kept all the same.
            if self.keep:
                self._copy_version()
            return False
        try:
            if self.keep:
                self.copy = self._copy_version()
            if self.info.st_nlink <= 1:
                done = self._replace()
                if done is not None:
                    return done
            return self._rewrite_file()
        except BaseException:
            # The version is still in the file, and the next call keeps it.
            self._drop_copy()
            raise

    def _take_turn(self) -> bool:
        """The exclusive flock on the file read, waited for while another
        call holds it (up to TURN_WAIT seconds); True when it is held and the
        name still leads to the file read, unchanged.  Whoever holds it looks
        at the kept copies, makes and drops copies of the version and swaps
        the file away, so that no other call drops a copy that this one
        counts on, or swaps the same file."""
        deadline = time.monotonic() + TURN_WAIT
        while not _files.try_lock(self.fd):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.001)
        return self._holds_version()

    # ------------------------------------------------------------ kept copies

    def _mode(self) -> int:
        return stat.S_IMODE(self.info.st_mode) & 0o777

    def _copy_version(self):
        """The version's bytes written as a new kept copy with the file's
        attributes; the copy, or None when another call made one."""
        return _write_kept_copy(self.path, self.data, self._mode(), self.number, like=self.fd)

    def _drop_copy(self) -> None:
        """The copy made in a look that failed goes again while the file
        still holds its bytes."""
        if self.copy is not None and self._holds_version():
            try:
                os.unlink(self.copy)
                self.copy = None
            except OSError:
                pass

    def _keep_entry(self, name: str) -> None:
        """The entry `name` of the file's folder, a file taken away from the
        name, moved to the first free kept-copy name."""
        folder = self.folder
        number = self.number
        while True:
            copy = _kept_copy_name(self.path, number)
            try:
                _files.rename_noreplace(folder.fd, name, self.kept_folder.fd, copy.name)
                break
            except FileExistsError:
                number += 1
            except OSError as exc:
                if exc.errno != errno.EXDEV:
                    raise
                # The kept copies are on another file system: the bytes go there.
                fd = os.open(name, _OPEN_ENTRY, dir_fd=folder.fd)
                try:
                    data = _files.read_whole(fd, MAX_LOCAL_FILE_BYTES)
                    mode = stat.S_IMODE(os.fstat(fd).st_mode) & 0o777
                finally:
                    os.close(fd)
                if data is not None:
                    _write_kept_copy(self.path, data, mode, number)
                os.unlink(name, dir_fd=folder.fd)
                break
        self.kept_folder.sync()

    def _remove_unwritten(self, fd: int, name: str, holds) -> bool:
        """Removes the entry `name` of the file's folder, the file open
        (for reading only) as `fd`, while no descriptor of it is open for
        writing and none can be opened, and `holds()` says it still holds
        what it held: no save can come into it any more.  True when it was
        removed."""
        lease = _files.NoWriters(fd)
        try:
            if lease and holds() and _files.still_at(self.folder.fd, name, fd):
                os.unlink(name, dir_fd=self.folder.fd)
                return True
        finally:
            lease.release()
        return False

    def _let_go(self, name: str) -> None:
        """The file read, taken away unchanged to the entry `name`: removed,
        or kept while a save may still come into it."""
        if not self._remove_unwritten(self.fd, name, self._unchanged):
            self._keep_entry(name)

    def _let_go_of_rewrite(self, name: str) -> None:
        """The rewrite, back at the entry `name` from the name, where it
        stood for a moment: removed, or kept while a save may still come
        into it or came."""
        self.temp.close()  # the call's own descriptor for writing would bar the lease
        try:
            fd = os.open(name, _OPEN_ENTRY, dir_fd=self.folder.fd)
        except FileNotFoundError:
            return

        def holds():
            info = os.fstat(fd)
            return os.path.samestat(info, self.rewrite) and _stamp(info) == _stamp(self.rewrite) and \
                _files.read_whole(fd, len(self.new)) == self.new

        try:
            if self._remove_unwritten(fd, name, holds):
                return
        finally:
            os.close(fd)
        self._keep_entry(name)

    # ------------------------------------------------------------ replaced

    def _replace(self):
        """The rewrite swapped in for the file: True or False as run(), None
        when the file's attributes cannot all be carried (it is then
        rewritten in place)."""
        try:
            self.temp = _files.LockedEntry(self.folder, self.target.name)
        except OSError as exc:
            raise named(exc, self.path) from None
        with self.folder.swapping():
            return self._swap()

    def _swap(self):
        temp = self.temp
        try:
            view = memoryview(self.new)
            at = 0
            while at < len(view):
                at += os.pwrite(temp.fd, view[at:], at)
            # Mode 0600 until here: the file's own attributes come last.
            if not _files.carry_attributes(self.fd, temp.fd):
                temp.remove()
                return None
            os.fsync(temp.fd)
            self.rewrite = os.fstat(temp.fd)
            if not self._holds_version():
                temp.remove()  # saved over meanwhile; read in the next look
                return False
            swapped = exchange(Path(temp.path()), self.target)
        except BaseException as exc:
            try:
                self._settle()
            except OSError:
                pass
            if isinstance(exc, OSError):
                raise named(exc, self.path) from None
            raise
        try:
            return self._settle() if swapped else self._replace_without_swap()
        except OSError as exc:
            raise named(exc, self.path) from None

    def _settle(self) -> bool:
        """After the swap, or a swap that failed or was stopped: the file
        read goes or is kept, a version saved meanwhile goes back to the
        name, and no rewrite is left under the temporary's name.  True when
        the rewrite stands."""
        temp = self.temp
        if temp.name is None:
            return False
        name = temp.name
        if self.rewrite is None:
            temp.remove()  # nothing was swapped
            return False
        waiting = self._entry(name)
        if waiting is not None and os.path.samestat(waiting, self.rewrite):
            temp.remove()  # no swap happened: the rewrite never stood at the name
            return False
        temp.name = None  # whatever stands there now is not the rewrite
        if waiting is None:
            return True
        if self._is_file_read(waiting) and self._unchanged():
            self._let_go(name)
            self.folder.sync()
            return True
        # A version saved meanwhile was taken away: it goes back.
        try:
            swapped_back = exchange(Path(self.folder.path, name), self.target)
        except BaseException:
            self._keep_entry(name)
            raise
        if not swapped_back:
            self._keep_entry(name)  # kept beside the rewrite
            self.folder.sync()
            return True
        back = self._entry(name)
        if back is not None and os.path.samestat(back, self.rewrite):
            self._let_go_of_rewrite(name)
        elif back is not None:
            self._keep_entry(name)  # one more version saved meanwhile
        self.folder.sync()
        return False

    def _replace_without_swap(self) -> bool:
        """No swap on this file system: the look just before is the last.
        The file read keeps a second name, a temporary's, while the rewrite
        is renamed over the file, then goes as after a swap."""
        alias = _files.entry_name(self.target.name, _files.random_hex12(), ".tmp")
        try:
            _files.link_open_file(self.fd, self.folder.fd, Path(self.folder.path, alias))
        except OSError:
            alias = None
        os.replace(self.temp.path(), self.target)
        self.temp.forget()
        if alias is not None:
            if self._is_file_read(self._entry(alias)) and self._unchanged():
                self._let_go(alias)
            else:
                self._keep_entry(alias)
        self.folder.sync()
        return True

    # ------------------------------------------------------------ rewritten in place

    def _rewrite_file(self) -> bool:
        """The file itself rewritten (it keeps its inode, links and
        attributes) after a whole backup; True or False as run()."""
        try:
            backup = self._backup()
        except OSError as exc:
            raise named(exc, self.path) from None
        restored = True
        try:
            fd = os.open(self.target, os.O_WRONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
            try:
                if not self._is_file_read(os.fstat(fd)) or not self._unchanged():
                    return False
                try:
                    _files.write_over(fd, self.new)
                except BaseException:
                    restored = False
                    _files.write_over(fd, self.data)
                    restored = True
                    raise
            finally:
                os.close(fd)
            return True
        except OSError as exc:
            raise named(exc, self.path) from None
        finally:
            if restored:
                backup.remove()
                self.folder.sync()
            else:
                backup.close()  # unlocked: the next call puts it back

    def _backup(self):
        """A whole copy of the version read, on disk before it bears its
        backup name, locked while the rewrite runs."""
        backup = _files.LockedEntry(self.folder, self.target.name)
        try:
            _files.write_over(backup.fd, self.data)
            while True:
                try:
                    backup.rename(_files.entry_name(self.target.name, _files.random_hex12(), ".bak"))
                    break
                except FileExistsError:
                    pass
            self.folder.sync()
        except BaseException:
            backup.remove()
            raise
        return backup


def rewrite_in_place(path, n_points: int, keep_versions: bool) -> None:
    """Rewrite the airfoil coordinate file at `path` (a link is followed: the
    file it leads to is rewritten) as a spline-resampled contour of
    `n_points` points in the Selig layout, keeping its owner, permission
    bits, ACL and extended attributes.

    The file's bytes are read once; a file that already holds its rewrite
    is left as it is.  With `keep_versions` those bytes are kept beside it
    (keep_bytes: "<name>.orig", ".orig.1", ...; no copy of bytes already
    kept or of an earlier call's output), as a new file with the file's
    attributes that no program has open, before anything else is written.
    The rewrite goes in only while the file still holds what was read: a
    version saved meanwhile, by a rename or in place, is never replaced but
    read in turn, up to MAX_REWRITE_LOOKS times; a file that keeps changing
    is then left as it is (OSError EBUSY).  Calls on the same file take
    turns.  A file taken away from the name while a descriptor of it is
    open for writing stays on disk as a kept copy, so a save made through a
    descriptor opened before the swap is never lost.  A file with
    other hard links, or whose attributes a new file cannot all carry, is
    rewritten in place after a whole backup beside it.  See _Look.

    Whatever stops the call, the name holds the previous file or the whole
    rewrite; once the call returns, the rewrite and the kept copies are on
    disk (new data is flushed before it is put in place, the folder after).
    A call stopped by a signal or a power loss leaves at most a temporary,
    which the next call into the folder removes, or the backup of a file
    rewritten in place, which the next call on the file puts back into it
    before reading it.  A call stopped in the instant between the swap and
    its settling leaves the file taken away under the temporary's name, and
    the next call removes it with the temporaries: the version read is
    kept already, but a save that came into it in that instant is not.

    A file that does not parse raises ValueError and gets no copy; a file
    the caller may not write is a PermissionError before anything is
    written; every OSError names `path`.  A copy made for a rewrite that
    fails is removed again while the file still holds its bytes."""
    path = Path(path)
    target = path.resolve()
    try:
        folder = _files.Folder(target.parent)
    except OSError as exc:
        raise named(exc, path) from None
    with folder:
        try:
            kept_folder = _files.Folder(path.parent)
        except OSError as exc:
            raise named(exc, path) from None
        with kept_folder:
            folder.remove_abandoned_temporaries()
            _put_back_abandoned_backups(folder, target.name)
            for _ in range(MAX_REWRITE_LOOKS):
                look = _Look(path, target, folder, kept_folder, n_points, keep_versions)
                try:
                    if look.run():
                        return
                finally:
                    look.close()
    raise OSError(
        errno.EBUSY,
        f"the airfoil file changed {MAX_REWRITE_LOOKS} times while it was rewritten; "
        "it is left as it is",
        str(path),
    )
