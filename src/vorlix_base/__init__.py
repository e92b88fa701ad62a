"""Platform services for vorlix_mesh: airfoil profile staging and OpenVSP helpers.

`vorlix_mesh` imports the six public functions of this module when it is
imported.  They stage airfoil coordinate files (NACA 4-digit tokens, local
files, downloads from the public UIUC airfoil coordinate database), normalise
such files to a spline-resampled contour in the UIUC (Selig) layout, and wrap
the few OpenVSP scripting calls that the surface generators need.
"""

from __future__ import annotations

import os
import time
import urllib.parse
from pathlib import Path

from . import _airfoil, _files, _http
from ._openvsp import openvsp_raise_errors, openvsp_set_geom_parm, openvsp_set_xsec_parm

__all__ = [
    "prepare_airfoil_profile",
    "download_airfoil_from_uiuc",
    "ensure_airfoil_dat_format",
    "openvsp_raise_errors",
    "openvsp_set_geom_parm",
    "openvsp_set_xsec_parm",
    "UIUC_AIRFOIL_BASE_URL",
]

# Folder of the UIUC airfoil coordinate database; a profile named NAME is
# fetched from this address followed by NAME.dat.  Tests point it at a local
# server.  Plain http is accepted only for loopback addresses.
UIUC_AIRFOIL_BASE_URL = "https://m-selig.ae.illinois.edu/ads/coord/"

# Largest response accepted from the database; its files are a few kilobytes.
_DOWNLOAD_MAX_BYTES = 1024 * 1024
# Pause before a retry, multiplied by the number of the failed attempt.
_RETRY_DELAY_S = 1.0
_MAX_INFO_CHARS = 300


def _printable(text) -> str:
    """Escape anything that is not printable ASCII, so outside text cannot forge
    lines or terminal control sequences in messages."""
    out = []
    for ch in str(text):
        code = ord(ch)
        if 32 <= code < 127 and ch != "\\":
            out.append(ch)
        elif ch == "\\":
            out.append("\\\\")
        elif code < 256:
            out.append(f"\\x{code:02x}")
        elif code < 65536:
            out.append(f"\\u{code:04x}")
        else:
            out.append(f"\\U{code:08x}")
    text = "".join(out)
    if len(text) > _MAX_INFO_CHARS:
        text = text[: _MAX_INFO_CHARS - 3] + "..."
    return text


def _normalize_name(token: str) -> str:
    """Airfoil name of a token: stem of its last path component, lower-cased,
    blanks removed ("profiles/Clark Y.dat" gives "clarky")."""
    return Path(token.strip()).stem.lower().replace(" ", "")


def _check_name(name: str, token: str) -> str:
    if not name or name in (".", "..") or not name.isprintable():
        raise ValueError(f"profile {token!r} does not give a usable airfoil name")
    return name


def _find_existing_file(token: str, profiles_dir: Path):
    """First regular file that the token names: the token as a path (relative to
    the current folder), its file name in the profiles folder, then its stem
    plus ".dat" there, as written and lower-cased."""
    raw = Path(token.strip()).expanduser()
    candidates = []
    if raw.is_absolute():
        candidates.append(raw)
    else:
        candidates.append(Path.cwd() / raw)
        if raw.name:
            candidates.append(profiles_dir / raw.name)
    if raw.stem:
        candidates.append(profiles_dir / (raw.stem + ".dat"))
        candidates.append(profiles_dir / (raw.stem.lower() + ".dat"))
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    return None


def _is_staged_file(source: Path, staged: Path) -> bool:
    """Whether the file found for a token, `source`, is the staged file
    `staged` itself (links followed), which is then rewritten in place.
    Told by names first, so that a version renamed over it during the call
    is rewritten and kept like any other; only a source reached by another
    name (a hard link) is compared by file."""
    if os.path.realpath(source) == os.path.realpath(staged):
        return True
    try:
        return os.path.samestat(os.stat(staged), os.stat(source))
    except OSError:
        return False


def _check_timeout(timeout) -> float:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number, got {type(timeout).__name__}")
    if not timeout > 0.0 or timeout == float("inf"):
        raise ValueError(f"timeout must be a positive number of seconds, got {timeout!r}")
    return float(timeout)


def _check_retries(retries) -> int:
    if isinstance(retries, bool) or not isinstance(retries, int):
        raise TypeError(f"retries must be an int, got {type(retries).__name__}")
    if retries < 0:
        raise ValueError(f"retries must be >= 0, got {retries}")
    return retries


def _stage(path: Path, text: str) -> None:
    """`text` written at `path`, unless the file there holds it already: a
    repeated call changes nothing.  A link at `path` is replaced, never
    written through: the file it leads to may be anybody's."""
    data = text.encode("ascii")
    try:
        if path.is_file() and path.stat().st_size == len(data) and path.read_bytes() == data:
            return
    except OSError:
        pass
    _files.write_whole_file(path, data, replace_link=True)


def prepare_airfoil_profile(
    profile: str,
    profiles_dir="profiles",
    target_points: int = 200,
    timeout: float = 20,
    retries: int = 3,
) -> str:
    """Stage an airfoil coordinate file for `profile` in `profiles_dir` and
    return its stem.

    The file `profiles_dir`/STEM.dat is left holding a closed contour of
    `target_points` points in the UIUC (Selig) layout, which OpenVSP reads as a
    file airfoil.  `profile` may be a NACA 4-digit token ("naca0012",
    "NACA 2412", "2412"; the coordinates are generated), the path or name of an
    existing coordinate file (read, resampled and written under its normalised
    name; the source is never modified unless it already is the staged file,
    which is then rewritten in place as ensure_airfoil_dat_format does, each
    version the user put there first kept beside it as "STEM.dat.orig",
    ".orig.1", ...), or an airfoil name to download from the UIUC
    database, trying up to 1 + `retries` times with `timeout` seconds each.
    `profiles_dir` is created with its parents.  A link at STEM.dat is
    followed when the profile is the file it leads to, as
    get_airfoil_profile follows it: that file is rewritten in place and the
    link stays; a profile found elsewhere replaces the link.  A staged file that already
    holds what the call would write is left as it is; any other is written
    whole (through a temporary, or in place as ensure_airfoil_dat_format
    does) and is on disk when the call returns.  A profile that can
    be neither found nor downloaded ends the request with SystemExit, as the
    profile resolver of vorlix_mesh does.
    """
    if not isinstance(profile, str):
        raise TypeError(f"profile must be a str, got {type(profile).__name__}")
    n_points = _airfoil.check_target_points(target_points)
    timeout = _check_timeout(timeout)
    retries = _check_retries(retries)
    folder = Path(os.fspath(profiles_dir))
    folder.mkdir(parents=True, exist_ok=True)

    digits = _airfoil.naca4_digits(profile)
    if digits is not None:
        stem = "naca" + "".join(str(d) for d in digits)
        points = _airfoil.naca4_points(digits, n_points)
        title = "NACA " + stem[4:]
        _stage(folder / f"{stem}.dat", _airfoil.format_selig(title, points))
        return stem

    source = _find_existing_file(profile, folder)
    if source is not None:
        stem = _check_name(_normalize_name(source.name), profile)
        staged = folder / f"{stem}.dat"
        if _is_staged_file(source, staged):
            # The file is staged already: rewritten in place, every version
            # the user put there kept beside it.
            _airfoil.rewrite_in_place(staged, n_points, keep_versions=True)
            return stem
        title, points = _airfoil.read_airfoil_file(source)
        points = _airfoil.resample_contour(points, n_points)
        title = _airfoil.sanitize_title(title, stem)
        _stage(staged, _airfoil.format_selig(title, points))
        return stem

    stem = _check_name(_normalize_name(profile), profile)
    profile_file = folder / f"{stem}.dat"
    print(f"[geo] downloading airfoil '{profile}' into {folder} from the UIUC database")
    status, info = download_airfoil_from_uiuc(
        stem, profile_file, timeout=timeout, retries=retries
    )
    if not status:
        raise SystemExit(
            f"Error: airfoil '{profile}' is not a NACA 4-digit profile and was not "
            f"found in {folder}. UIUC download also failed. Last error: {info}"
        )
    ensure_airfoil_dat_format(profile_file, target_points=n_points)
    print(f"[geo] download completed: {info}")
    return stem


def download_airfoil_from_uiuc(airfoil_name: str, profile_file, *, timeout=20, retries=3):
    """Download `airfoil_name` from the UIUC airfoil coordinate database into
    `profile_file` and return (status, information text).

    The address is `UIUC_AIRFOIL_BASE_URL` followed by the quoted name plus
    ".dat".  The reply is treated as untrusted: its size is bounded, it must
    parse as an airfoil (a title line and at least four numeric x, y rows,
    Selig or Lednicer layout) and it is written whole, as a Selig-layout file
    with a printable title (on disk when it returns).  Timeouts, connection failures and HTTP 5xx/429 replies are
    tried again up to `retries` more times.  Failures return (False, reason) and leave
    `profile_file` as it was; no text from the server reaches the reason.
    """
    if not isinstance(airfoil_name, str):
        raise TypeError(f"airfoil_name must be a str, got {type(airfoil_name).__name__}")
    destination = Path(os.fspath(profile_file))
    timeout = _check_timeout(timeout)
    retries = _check_retries(retries)

    if not airfoil_name or airfoil_name in (".", "..") or not airfoil_name.isprintable():
        return False, f"invalid airfoil name {_printable(repr(airfoil_name))}"
    base = str(UIUC_AIRFOIL_BASE_URL)
    if not base.endswith("/"):
        base += "/"
    url = base + urllib.parse.quote(airfoil_name + ".dat", safe="")
    shown_url = _printable(url)
    if not _http.url_allowed(url):
        return False, f"refusing to download from {shown_url}: only https is allowed"

    attempts = retries + 1
    body = None
    reason = ""
    for attempt in range(1, attempts + 1):
        try:
            body = _http.fetch(url, timeout=timeout, max_bytes=_DOWNLOAD_MAX_BYTES)
            break
        except _http.FetchError as exc:
            reason = _printable(exc.reason)
            if not exc.transient:
                return False, f"{reason} from {shown_url}"
            if attempt < attempts and _RETRY_DELAY_S > 0:
                time.sleep(_RETRY_DELAY_S * attempt)
    if body is None:
        tries = "attempt" if attempts == 1 else "attempts"
        return False, f"{reason} from {shown_url} after {attempts} {tries}"

    try:
        title, points = _airfoil.parse_airfoil_text(_airfoil.decode_text(body), airfoil_name)
    except ValueError as exc:
        return False, f"reply from {shown_url} is not an airfoil coordinate file ({exc})"
    title = _airfoil.sanitize_title(title, airfoil_name)
    try:
        text = _airfoil.format_selig(title, points).encode("ascii")
        _files.write_whole_file(destination, text, replace_link=True)
    except OSError as exc:
        detail = exc.strerror or type(exc).__name__
        return False, _printable(f"cannot write {destination}: {detail}")
    return True, f"{shown_url} ({points.shape[0]} points)"


def ensure_airfoil_dat_format(dat_path, target_points: int = 200) -> None:
    """Rewrite the airfoil coordinate file at `dat_path` in place as a
    spline-resampled contour of `target_points` points in the UIUC (Selig)
    layout.

    Selig and Lednicer layouts are accepted.  A file that does not parse as an
    airfoil raises ValueError and is left untouched, and so is a file the
    caller may not write or whose mode lets nobody write it (PermissionError
    naming it).  A file that already holds this program's layout at
    `target_points` points is left as it is, bytes and inode.  The file is
    written in place (a link is followed): it keeps its inode, hard links,
    owner, permissions, ACL and extended attributes, and is on disk when the
    call returns.  The rewrite goes in only while the file still holds what
    was read: a version saved meanwhile is read in turn, and a file that
    keeps changing is left as it is (OSError EBUSY).  No copy of the file is
    kept.  Readers never stop the call; a program that has the file open for
    writing is waited for, up to 20 s (then OSError EBUSY saying to close it
    and call again).  A stop leaves the version or the rewrite (then followed
    by blank lines), and the next call mends it, keeping a version saved
    since (the README tells how).  Every OSError names `dat_path`.
    """
    n_points = _airfoil.check_target_points(target_points)
    _airfoil.rewrite_in_place(Path(os.fspath(dat_path)), n_points, keep_versions=False)
