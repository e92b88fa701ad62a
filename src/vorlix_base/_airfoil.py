"""Airfoil coordinate files: reading, NACA 4-digit generation, resampling and writing.

Files are written in the UIUC (Selig) text layout: a title line followed by one
"x y" row per point, running from the trailing edge over the upper surface
around the leading edge and back along the lower surface.  Readers accept that
layout and the Lednicer layout (a count line "n_upper n_lower", then each
surface listed from leading edge to trailing edge).
"""

from __future__ import annotations

import ctypes
import errno
import math
import os
import secrets
import stat
from pathlib import Path

import numpy as np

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


def atomic_write(path: Path, fill, mode=None, replace=True) -> None:
    """Write a file at `path` through a temporary file in the same folder, so
    that readers never see a partial file: `fill(handle)` writes the bytes to
    the temporary's binary handle.  The temporary is renamed over an existing
    file, or with `replace` false linked to the name, which then fails with
    FileExistsError when anything stands there.  A new file gets the usual
    permissions (0o666 less the umask); `mode` sets others.  An OSError names
    `path`, never the temporary."""
    path = Path(path)
    temp, _ = _write_temporary(path, path, fill, mode)
    try:
        if replace:
            os.replace(temp, path)
        else:
            os.link(temp, path)
            os.unlink(temp)
    except BaseException as exc:
        _remove(temp)
        if isinstance(exc, OSError):
            raise named(exc, path) from None
        raise


def _write_temporary(path: Path, target: Path, fill, mode=None):
    """A new file beside `target`, filled by `fill(handle)` (its binary
    handle) and flushed to disk, with the permission bits `mode` (else those
    of a new file, 0o666 less the umask): (its name, its final os.stat).  An
    OSError names `path`, never the temporary."""
    temp = target.with_name(f".{target.name}.{secrets.token_hex(8)}.tmp")
    try:
        # With a mode of its own the file is private until it gets that mode:
        # a kept copy of a private file is never readable on the way.
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666 if mode is None else 0o600)
    except OSError as exc:
        raise named(exc, path) from None
    try:
        with os.fdopen(fd, "wb") as handle:
            fill(handle)
            handle.flush()
            os.fsync(handle.fileno())
            if mode is not None:
                os.fchmod(handle.fileno(), mode)
            info = os.fstat(handle.fileno())
    except BaseException as exc:
        _remove(temp)
        if isinstance(exc, OSError):
            raise named(exc, path) from None
        raise
    return temp, info


def _remove(entry: Path) -> None:
    try:
        os.unlink(entry)
    except FileNotFoundError:
        pass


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
    appears whole or not at all and never replaces anything; a copy another
    call made meanwhile is left alone (and counts when it holds the same
    bytes).  Any other OSError names `path`.
    """
    path = Path(path)
    versions = []  # kept copies that the rewrite can read
    number = 0
    while (handle := _open_kept_copy(_kept_copy_name(path, number))) is not None:
        with handle:
            if _holds_bytes(handle, data):
                return None
            version = _read_small(handle)
        if version is not None:
            versions.append(version)
        number += 1
    # A rewrite writes a title line and one line per point: a file of another
    # line count is the user's, without rewriting anything.
    if data.count(b"\n") == target_points + 1 and any(
        data in _rewrites(version, path.stem, target_points) for version in reversed(versions)
    ):
        return None

    while True:
        copy = _kept_copy_name(path, number)
        try:
            atomic_write(copy, lambda out: out.write(data), mode=mode, replace=False)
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


def _keep_entry(path: Path, entry: Path) -> None:
    """Move the file at `entry` to the first free kept-copy name of `path`
    (by a link, so that the copy is the very file, whatever is still written
    into it)."""
    number = 0
    while True:
        try:
            os.link(entry, _kept_copy_name(path, number))
            break
        except FileExistsError:
            number += 1
    os.unlink(entry)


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
    other `rewrite` reads the file itself: keep_version keeps its bytes
    first, and a copy made for a rewrite that fails is dropped again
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

_AT_FDCWD = -100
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


def exchange(first: Path, second: Path) -> bool:
    """Swap the directory entries `first` and `second` in one step (renameat2
    with RENAME_EXCHANGE, so that neither is ever unlinked): True when they
    were swapped, False when the C library or the file system cannot, and
    nothing changed; any other failure is an OSError."""
    if _renameat2 is None:
        return False
    if _renameat2(_AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second), _RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), str(second))


def _stamp(info: os.stat_result):
    """What tells one version of a file from another besides its bytes."""
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns)


def _holds(entry: Path, version) -> bool:
    """Whether the directory entry `entry` (a link at it is not followed) is
    the file of `version` = (stamp, bytes), unchanged.  An entry that cannot
    be read does not hold it."""
    stamp, data = version
    try:
        if _stamp(os.lstat(entry)) != stamp:
            return False
        fd = os.open(entry, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    with os.fdopen(fd, "rb") as handle:
        return _stamp(os.fstat(handle.fileno())) == stamp and handle.read(len(data) + 1) == data


def _check_writable(path: Path, target: Path, info: os.stat_result) -> None:
    """A file the caller may not write, or one whose mode lets nobody write
    it (read-only even for a privileged caller), is refused: PermissionError
    naming `path`."""
    effective = os.access in os.supports_effective_ids
    if info.st_mode & 0o222 == 0 or not os.access(target, os.W_OK, effective_ids=effective):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), str(path))


def _read_version(path: Path, target: Path):
    """Read the regular file `target`, the file at `path` with its links
    followed, once: (bytes, stamp, permission bits).  The stamp is taken
    before the bytes are read, so a write that lands meanwhile shows as a
    change when the file is looked at again."""
    try:
        info = os.stat(target)
    except OSError as exc:
        raise named(exc, path) from None
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(f"not a regular file: {path}")
    _check_writable(path, target, info)
    too_large = f"airfoil file is larger than {MAX_LOCAL_FILE_BYTES} bytes: {path}"
    if info.st_size > MAX_LOCAL_FILE_BYTES:
        raise ValueError(too_large)
    try:
        fd = os.open(target, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as exc:
        raise named(exc, path) from None
    with os.fdopen(fd, "rb") as handle:
        info = os.fstat(handle.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"not a regular file: {path}")
        data = handle.read(MAX_LOCAL_FILE_BYTES + 1)
    if len(data) > MAX_LOCAL_FILE_BYTES:
        raise ValueError(too_large)
    return data, _stamp(info), stat.S_IMODE(info.st_mode)


def _rewritten(data: bytes, path: Path, n_points: int) -> bytes:
    """The rewrite of `data`, the bytes of the file `path`."""
    try:
        title, points = parse_airfoil_text(decode_text(data), path.stem)
    except ValueError as exc:
        raise ValueError(f"{path} is not an airfoil coordinate file: {exc}") from None
    return normalised_text(title, points, n_points, path.stem).encode("ascii")


def _settle(path: Path, target: Path, temp: Path, version, written) -> bool:
    """After `temp` (holding the rewrite, `written`) and `target` were
    swapped, or a swap failed or was interrupted, leave no version at the
    temporary's name: True when the rewrite stands at `target`.

    What the swap took from `target` is removed only when it is `version`,
    the file the rewrite was made from, unchanged (its bytes are kept or were
    an earlier call's output).  Anything else is a version saved meanwhile:
    it is swapped back, and what that swap takes from `target` is removed
    only when it is the rewrite, unchanged; else it is one more version
    saved meanwhile, moved to a kept copy."""
    if _holds(temp, written):
        _remove(temp)  # no swap happened
        return False
    if _holds(temp, version):
        _remove(temp)
        return True
    if not os.path.lexists(temp):
        return True  # renamed over `target` where no swap is possible
    try:
        exchange(temp, target)
        if _holds(temp, written):
            _remove(temp)
            return False
    except OSError as exc:
        _keep_entry(path, temp)
        raise named(exc, path) from None
    _keep_entry(path, temp)
    return False


def _put_in_place(path: Path, target: Path, version, new: bytes, mode: int) -> bool:
    """Put `new` at `target` when it still holds `version`; True when done,
    False when the file changed meanwhile (it is then left as it is)."""
    temp, info = _write_temporary(path, target, lambda handle: handle.write(new), mode)
    written = (_stamp(info), new)
    try:
        if not _holds(target, version):
            _remove(temp)
            return False
        if not exchange(temp, target):
            # No swap on this file system: the look just above is the last.
            os.replace(temp, target)
            return True
    except BaseException as exc:
        _settle(path, target, temp, version, written)
        if isinstance(exc, OSError):
            raise named(exc, path) from None
        raise
    try:
        return _settle(path, target, temp, version, written)
    except OSError as exc:
        raise named(exc, path) from None


def rewrite_in_place(path, n_points: int, keep_versions: bool) -> None:
    """Rewrite the airfoil coordinate file at `path` (a link is followed: the
    file it leads to is rewritten) as a spline-resampled contour of
    `n_points` points in the Selig layout, keeping its permission bits.

    The file's bytes are read once; with `keep_versions` exactly those bytes
    are kept beside it (keep_bytes) before the rewrite made from them goes
    in place, and only while the file still holds them: a version saved
    meanwhile, by a rename or in place, is never replaced but read in turn,
    up to MAX_REWRITE_LOOKS times; a file that keeps changing is then left as
    it is (OSError EBUSY).  Where the file system swaps entries in one step
    the version taken from the path is looked at once more after the swap
    and put back when it changed.

    A file that does not parse raises ValueError and gets no copy; a file
    the caller may not write is a PermissionError before anything is read or
    written; every OSError names `path`.  A copy made for a rewrite that
    fails is removed again while the file still holds its bytes."""
    path = Path(path)
    target = path.resolve()
    for _ in range(MAX_REWRITE_LOOKS):
        data, stamp, mode = _read_version(path, target)
        new = _rewritten(data, path, n_points)
        version = (stamp, data)
        copy = keep_bytes(path, data, mode & 0o777, n_points) if keep_versions else None
        try:
            if _put_in_place(path, target, version, new, mode):
                return
        except BaseException:
            # The version is still in the file, and the next call keeps it.
            if copy is not None and _holds(target, version):
                try:
                    _remove(copy)
                except OSError:
                    pass
            raise
    raise OSError(
        errno.EBUSY,
        f"the airfoil file changed {MAX_REWRITE_LOOKS} times while it was rewritten; "
        "it is left as it is",
        str(path),
    )
