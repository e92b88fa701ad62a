"""Tests of the vorlix_base platform module.

Downloads run against an http.server on 127.0.0.1; a guard fixture makes any
attempt to reach another address fail the test.
"""

from __future__ import annotations

import errno
import ipaddress
import json
import os
import re
import shutil
import socket
import stat
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

import vorlix_base
from vorlix_base import _spline
from vorlix_mesh import _parse_uiuc_dat_points as parse_uiuc_dat_points
from conftest import (SIBLING_NAMES, dense_spline_second, naca0012_half_thickness, naca0012_surfaces, require_tools,
                      run_child, selig_text)

# ---------------------------------------------------------------- helpers


def lednicer_text(n_side=30):
    upper, lower = naca0012_surfaces(n_side)
    n = n_side + 1
    lines = ["NACA 0012 Lednicer", f"{n}.  {n}.", ""]
    lines += [f"  {x:.6f}  {y:.6f}" for x, y in upper]
    lines.append("")
    lines += [f"  {x:.6f}  {y:.6f}" for x, y in lower]
    return "\n".join(lines) + "\n"


def assert_naca0012_contour(points, n_points, tol=2e-3):
    """Selig order (trailing edge, upper surface, leading edge, lower surface,
    trailing edge) and every point on the NACA 0012 outline."""
    assert points.shape == (n_points, 2)
    np.testing.assert_allclose(points[0], (1.0, 0.0), atol=1e-6)
    np.testing.assert_allclose(points[-1], (1.0, 0.0), atol=1e-6)
    le = int(np.argmin(points[:, 0]))
    assert abs(points[le, 0]) < 1e-3
    assert np.all(points[1:le, 1] > 0.0) and np.all(points[le + 1 : -1, 1] < 0.0)
    deviation = np.abs(np.abs(points[:, 1]) - naca0012_half_thickness(points[:, 0]))
    assert deviation.max() < tol


def temp_leftovers(folder: Path):
    return [p.name for p in folder.iterdir() if p.name.endswith(".tmp")]


# ---------------------------------------------------------------- network guard


def _is_loopback(host) -> bool:
    if host in (None, "localhost"):
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


@pytest.fixture(autouse=True)
def loopback_only(monkeypatch):
    """Fail any test that tries to resolve or connect to a non-loopback address."""
    real_getaddrinfo = socket.getaddrinfo
    real_connect = socket.socket.connect

    def getaddrinfo(host, *args, **kwargs):
        if not _is_loopback(host if isinstance(host, str) or host is None else host.decode()):
            raise AssertionError(f"test tried to resolve {host!r}")
        return real_getaddrinfo(host, *args, **kwargs)

    def connect(self, address):
        if self.family in (socket.AF_INET, socket.AF_INET6) and not _is_loopback(address[0]):
            raise AssertionError(f"test tried to connect to {address!r}")
        return real_connect(self, address)

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    monkeypatch.setattr(socket.socket, "connect", connect)


# ---------------------------------------------------------------- natural cubic spline


@pytest.mark.parametrize(
    "knots, values, second, query, expected",
    [
        ((0, 2), (1, 5), (0, 0), (-1, 0, 1, 2, 3), (-1, 1, 3, 5, 7)),
        (
            (0, 1, 2),
            (0, 1, 0),
            (0, -3, 0),
            (-2, -1, 0, 0.5, 1, 1.5, 2, 3),
            (1, -1, 0, 0.6875, 1, 0.6875, 0, -1),
        ),
        ((0, 1, 3, 4), (0, 2, 2, 0), (0, -1.5, -1.5, 0), (2, 5, 3, 0), (2.75, -2, 2, 0)),
    ],
)
def test_spline_hand_solved_cases(knots, values, second, query, expected):
    fitted = _spline.fit_natural_cubic_spline(knots, values)
    np.testing.assert_allclose(fitted, second, atol=1e-12)
    got = _spline.evaluate_natural_cubic_spline(knots, values, fitted, query)
    np.testing.assert_allclose(got, expected, atol=1e-12)


def test_spline_matches_dense_solve_on_uneven_knots():
    rng = np.random.default_rng(7)
    knots = np.cumsum(rng.uniform(0.1, 2.0, size=9))
    values = rng.normal(size=9)
    np.testing.assert_allclose(
        _spline.fit_natural_cubic_spline(knots, values), dense_spline_second(knots, values), atol=1e-10
    )


@pytest.mark.parametrize("knots", [(0.0,), (0.0, 1.0, 1.0, 2.0), (2.0, 1.0)])
def test_spline_rejects_unusable_knots(knots):
    with pytest.raises(ValueError):
        _spline.fit_natural_cubic_spline(knots, np.zeros(len(knots)))


# ---------------------------------------------------------------- NACA tokens


@pytest.mark.parametrize(
    "token, stem",
    [("naca0012", "naca0012"), ("NACA 2412", "naca2412"), (" 4415 ", "naca4415"),
     ("naca２４１２", "naca2412")],
)
@pytest.mark.parametrize("target_points", [200, 57])
def test_naca_token_round_trip(tmp_path, token, stem, target_points):
    profiles = tmp_path / "case" / "deeper" / "profiles"
    result = vorlix_base.prepare_airfoil_profile(
        token, profiles_dir=str(profiles), target_points=target_points, timeout=20, retries=3
    )
    assert result == stem
    header, points = parse_uiuc_dat_points(profiles / f"{result}.dat")
    assert header.upper().startswith("NACA")
    assert points.shape == (target_points, 2)
    np.testing.assert_array_equal(points[0], (1.0, 0.0))
    np.testing.assert_array_equal(points[-1], (1.0, 0.0))
    assert points[1, 1] > points[-2, 1]  # upper surface first


def test_naca_geometry_is_the_four_digit_family(tmp_path):
    stem = vorlix_base.prepare_airfoil_profile("naca0012", profiles_dir=tmp_path)
    _, points = parse_uiuc_dat_points(tmp_path / f"{stem}.dat")
    assert_naca0012_contour(points, 200, tol=1e-7)
    assert points[:, 1].max() == pytest.approx(0.06, abs=2e-4)

    stem = vorlix_base.prepare_airfoil_profile("naca4412", profiles_dir=tmp_path)
    _, points = parse_uiuc_dat_points(tmp_path / f"{stem}.dat")
    # Positive camber: the upper surface rises further than the lower one falls.
    assert points[:, 1].max() > 0.09 and points[:, 1].min() > -0.03


@pytest.mark.parametrize("token", ["naca4012", "naca0000"])
def test_naca_tokens_without_a_usable_shape(tmp_path, token):
    with pytest.raises(ValueError, match=token):
        vorlix_base.prepare_airfoil_profile(token, profiles_dir=tmp_path)
    assert not (tmp_path / f"{token}.dat").exists()


# ---------------------------------------------------------------- staging local files


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return work


@pytest.mark.parametrize(
    "where, token, stem",
    [
        ("foils/Clark Y.DAT", "foils/Clark Y.DAT", "clarky"),
        ("foils/Clark Y.DAT", "{work}/foils/Clark Y.DAT", "clarky"),
        ("home/foils/sd7037.dat", "~/foils/sd7037.dat", "sd7037"),
        ("case/profiles/e387.dat", " E387 ", "e387"),
        ("case/profiles/e387.dat", "elsewhere/e387.dat", "e387"),
    ],
)
def test_prepare_stages_an_existing_coordinate_file(workdir, monkeypatch, where, token, stem):
    monkeypatch.setenv("HOME", str(workdir / "home"))
    source = workdir / where
    source.parent.mkdir(parents=True, exist_ok=True)
    source.write_text(selig_text(n_side=20))
    profiles = workdir / "case" / "profiles"

    result = vorlix_base.prepare_airfoil_profile(
        token.format(work=workdir), profiles_dir=str(profiles), target_points=120
    )

    assert result == stem
    header, points = parse_uiuc_dat_points(profiles / f"{stem}.dat")
    assert header == "NACA 0012 test"
    assert_naca0012_contour(points, 120)
    if source.parent != profiles:
        assert source.read_text() == selig_text(n_side=20)  # the source is only read
    else:  # the staged file itself, rewritten in place: the user's version is kept
        assert (profiles / f"{stem}.dat.orig").read_text() == selig_text(n_side=20)


def test_prepare_accepts_a_lednicer_file(workdir):
    (workdir / "ledfoil.dat").write_text(lednicer_text())
    stem = vorlix_base.prepare_airfoil_profile("ledfoil.dat", profiles_dir="profiles")
    _, points = parse_uiuc_dat_points(workdir / "profiles" / f"{stem}.dat")
    assert_naca0012_contour(points, 200)


def test_prepare_refuses_a_named_file_that_is_no_airfoil(workdir, uiuc):
    (workdir / "notes.dat").write_text("<html><body>not an airfoil</body></html>\n")
    with pytest.raises(ValueError, match="not an airfoil"):
        vorlix_base.prepare_airfoil_profile("notes.dat", profiles_dir="profiles")
    assert list((workdir / "profiles").iterdir()) == []
    assert uiuc.requests == []


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"profile": None}, TypeError),
        ({"profile": Path("naca0012")}, TypeError),
        ({"target_points": 4}, ValueError),
        ({"target_points": 200.0}, TypeError),
        ({"target_points": True}, TypeError),
        ({"timeout": 0}, ValueError),
        ({"retries": -1}, ValueError),
        ({"profile": "   "}, ValueError),
    ],
)
def test_prepare_argument_errors(tmp_path, uiuc, kwargs, error):
    call = {"profile": "naca0012", "profiles_dir": tmp_path / "p"} | kwargs
    with pytest.raises(error):
        vorlix_base.prepare_airfoil_profile(**call)
    assert uiuc.requests == []


# ---------------------------------------------------------------- ensure_airfoil_dat_format


@pytest.mark.parametrize(
    "text",
    [
        selig_text(),
        selig_text(sep=", ", eol="\r\n"),
        selig_text(sep="\t"),
        selig_text(lower_first=True),
        lednicer_text(),
    ],
    ids=["selig", "comma-crlf", "tab", "lower-first", "lednicer"],
)
def test_ensure_rewrites_as_resampled_selig(tmp_path, text):
    path = tmp_path / "foil.dat"
    path.write_bytes(text.encode())
    vorlix_base.ensure_airfoil_dat_format(path, target_points=150)
    header, points = parse_uiuc_dat_points(path)
    assert "NACA 0012" in header
    assert_naca0012_contour(points, 150)
    assert temp_leftovers(tmp_path) == []


def test_ensure_writes_plain_ascii_and_can_run_again(tmp_path):
    path = tmp_path / "foil.dat"
    path.write_text("Caf\u00e9 \x1b[31mfoil\n" + selig_text().split("\n", 1)[1])
    vorlix_base.ensure_airfoil_dat_format(str(path))
    data = path.read_bytes()
    assert all(32 <= b < 127 or b == 10 for b in data)  # printable ASCII lines
    assert_naca0012_contour(parse_uiuc_dat_points(path)[1], 200)
    vorlix_base.ensure_airfoil_dat_format(path, target_points=80)
    assert_naca0012_contour(parse_uiuc_dat_points(path)[1], 80)


@pytest.mark.parametrize(
    "content",
    [
        b"",
        b"\n",
        b"title\n1.0 0.0\n0.0 0.0\n1.0 0.0\n",
        b"<!DOCTYPE html>\n<html><body><p>404 Not Found</p></body></html>\n",
        b"title\nnan 0.1\n0.5 0.1\n0.0 0.0\n0.5 -0.1\n1.0 0.0\n",
        b"flat\n1.0 0.0\n0.5 0.0\n0.0 0.0\n0.5 0.0\n1.0 0.0\n",
        b"lednicer\n3. 3.\n0 0\n0.5 0.1\n1 0\n0 0\n0.5 -0.1\n",
        b"\x00\x01\x02\xff\xfe" * 50,
        # The program's own layout at the count asked for, holding no airfoil.
        b"flat\n" + b"".join(b"% .8f % .8f\n" % (abs(1 - k / 99.5), 0.0) for k in range(200)),
        b"nan\n" + b" nan  nan\n" * 200,
    ],
    ids=["empty", "blank", "three-rows", "html", "nan", "no-area", "counts-mismatch", "binary",
         "layout-no-area", "layout-nan"],
)
def test_ensure_refuses_non_airfoils_and_leaves_them(tmp_path, content):
    path = tmp_path / "bad.dat"
    path.write_bytes(content)
    with pytest.raises(ValueError):
        vorlix_base.ensure_airfoil_dat_format(path, target_points=200)
    assert path.read_bytes() == content
    assert temp_leftovers(tmp_path) == []


def test_ensure_keeps_permissions_and_rewrites_through_links(tmp_path):
    target = tmp_path / "store" / "foil.dat"
    target.parent.mkdir()
    target.write_text(selig_text())
    os.chmod(target, 0o640)
    link = tmp_path / "link.dat"
    link.symlink_to(target)

    vorlix_base.ensure_airfoil_dat_format(link, target_points=80)

    assert link.is_symlink()
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert parse_uiuc_dat_points(target)[1].shape == (80, 2)


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o644])
def test_a_staged_file_keeps_its_mode_and_hard_links(tmp_path, mode):
    """A staged profile written again whole keeps the mode and the hard
    links of the file it replaces, whatever the umask lets a new file have."""
    path = tmp_path / "naca0012.dat"
    path.write_text("an older profile\n")
    path.chmod(mode)
    os.link(path, tmp_path / "linked.dat")
    previous = os.umask(0)
    try:
        vorlix_base.prepare_airfoil_profile("naca0012", profiles_dir=tmp_path)
    finally:
        os.umask(previous)
    assert stat.S_IMODE(path.stat().st_mode) == mode
    assert os.path.samefile(path, tmp_path / "linked.dat")
    assert parse_uiuc_dat_points(tmp_path / "linked.dat")[1].shape == (200, 2)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["linked.dat", "naca0012.dat"]


def test_failed_rename_leaves_files_as_they_were(tmp_path, uiuc):
    """A staged file whose new version cannot be renamed into place (every
    rename refused: EPERM) is left as it was, with a PermissionError naming
    it, and nothing beside it; a download then reports that it cannot write
    the file."""
    strace, = require_tools("strace")
    path = tmp_path / "naca0012.dat"
    path.write_text(selig_text())
    refuse = ["-e", "trace=rename,renameat,renameat2", "-e", "inject=rename,renameat,renameat2:error=EPERM"]
    code = (f"import vorlix_base\ntry:\n    vorlix_base.prepare_airfoil_profile('naca0012', profiles_dir={str(tmp_path)!r})\n"
            "except PermissionError as exc:\n    print(exc.filename)\n")
    r = run_child([strace, "-f", "-qq", "-o", "/dev/null", *refuse, sys.executable, "-c", code])
    assert (r.returncode, r.stdout) == (0, f"{path}\n"), r.stderr
    assert path.read_text() == selig_text()
    code = (f"import vorlix_base\nvorlix_base.UIUC_AIRFOIL_BASE_URL = {uiuc.base!r}\n"
            f"print(vorlix_base.download_airfoil_from_uiuc('other', {str(tmp_path / 'other.dat')!r}))\n")
    uiuc.serve("other.dat", selig_text().encode())
    r = run_child([strace, "-f", "-qq", "-o", "/dev/null", *refuse, sys.executable, "-c", code])
    assert r.returncode == 0 and r.stdout.startswith("(False, 'cannot write"), r.stdout + r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["naca0012.dat"]


@pytest.mark.parametrize("target_points, error", [(4, ValueError), (100.0, TypeError), (None, TypeError)])
def test_ensure_argument_errors(tmp_path, target_points, error):
    path = tmp_path / "foil.dat"
    path.write_text(selig_text())
    with pytest.raises(error):
        vorlix_base.ensure_airfoil_dat_format(path, target_points=target_points)
    assert path.read_text() == selig_text()


def test_ensure_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        vorlix_base.ensure_airfoil_dat_format(tmp_path / "absent.dat")


# ---------------------------------------------------------------- writes inside a user namespace


# Run as the user `uid` inside a user namespace of its own that maps only
# that user (as `unshare -r` makes it: root's folders show the overflow
# uid): the volume writer, the wingbox writer and airfoil staging, each
# printing "ok" or its error.  Everything is imported first: the
# interpreter's own files may be out of the user's reach, and a process
# must be single-threaded to enter a user namespace.
IN_A_USER_NAMESPACE = """
    import ctypes, encodings.utf_8_sig, json, os, sys
    from pathlib import Path
    import numpy as np
    import vorlix_base
    import vorlix_mesh as vm
    home = Path({home!r})
    uid = {uid}
    if os.geteuid() != uid:
        os.setgroups([])
        os.setresgid(uid, uid, uid)
        os.setresuid(uid, uid, uid)
    gid = os.getegid()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(4, 1, 0, 0, 0)  # dumpable again after the switch: the maps below are its own to write
    if libc.unshare(0x10000000) != 0:  # CLONE_NEWUSER
        print(json.dumps(["unshare", os.strerror(ctypes.get_errno())]))
        sys.exit(0)
    for name, text in (("setgroups", "deny"), ("uid_map", f"0 {{uid}} 1"), ("gid_map", f"0 {{gid}} 1")):
        with open(f"/proc/self/{{name}}", "w") as f:
            f.write(text)

    def said(call):
        try:
            call()
            return "ok"
        except OSError as e:
            return f"{{type(e).__name__}}: {{e}}"

    print(json.dumps(["uid_map", open("/proc/self/uid_map").read().split()]))
    print(json.dumps(["root's /", os.stat("/").st_uid]))
    print(json.dumps(["volume", said(lambda: vm.write_openfoam_polymesh(
        str(home / "case" / "polyMesh"), np.zeros((3, 3)), [[0, 1, 2]], [0], [], {{"wall": [0]}}))]))
    print(json.dumps(["wingbox", said(lambda: vm.generate_wing_fea_mesh(
        str(home / "wing" / "w.stl"), n_ribs=2, n_spars=2, total_elements_target=20))]))
    print(json.dumps(["airfoil", said(lambda: vorlix_base.prepare_airfoil_profile(
        str(home / "profiles" / "foil.dat"), profiles_dir=str(home / "profiles")))]))
"""


def test_writes_inside_a_user_namespace(tmp_path):
    """Inside an unprivileged user namespace that leaves root unmapped (a
    rootless container; `unshare -r`), every folder of root's shows the
    overflow uid, and a home made under the usual umask of user private
    groups (002) has a group-writable ~/.local.  The three writers that
    keep something beside their files while they write all work there, make
    nothing in the home or in /var/tmp, and leave nothing beside what they
    wrote but the airfoil's kept version.  Run as a user of its own where
    the test runs as root, else as the user."""
    from conftest import run_python
    sys.path.insert(0, str(Path(__file__).parent.parent / "binding"))
    try:
        from test_interrupts import tiny_wing_stl
    finally:
        sys.path.pop(0)

    uid = os.geteuid()
    top = Path(tempfile.mkdtemp(prefix="vorlix_userns_"))
    try:
        top.chmod(0o755)
        home = top / "home"
        for folder in (home, home / ".local", home / "case", home / "wing", home / "profiles"):
            folder.mkdir()
            folder.chmod(0o775)
        (home / "wing" / "w.stl").write_text(tiny_wing_stl())
        (home / "profiles" / "foil.dat").write_text(selig_text())
        if uid == 0:
            # A user of its own: no account, a uid no other test uses.
            uid = 54421 + os.getpid() % 1000
            for p in [home, *home.rglob("*")]:
                os.chown(p, uid, uid)
        before = os.path.exists(f"/var/tmp/vorlix_mesh-{uid}")
        env = {"HOME": str(home), "XDG_STATE_HOME": "", "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
        r = run_python(IN_A_USER_NAMESPACE.format(home=str(home), uid=uid), env_extra=env, cwd=str(top))
        assert r.returncode == 0, r.stderr
        said = dict(json.loads(line) for line in r.stdout.splitlines() if line.startswith('["'))
        if "unshare" in said:
            pytest.skip(f"no unprivileged user namespace here: unshare(CLONE_NEWUSER) failed: {said['unshare']}")
        assert said["uid_map"] == ["0", str(uid), "1"] and said["root's /"] != 0
        writers = ("volume", "wingbox", "airfoil")
        assert {k: said[k] for k in writers} == dict.fromkeys(writers, "ok")
        assert os.listdir(home / ".local") == []
        assert os.path.exists(f"/var/tmp/vorlix_mesh-{uid}") == before
        assert sorted(os.listdir(home / "case" / "polyMesh")) == ["boundary", "faces", "neighbour", "owner", "points"]
        assert sorted(os.listdir(home / "wing")) == ["w.stl", "wingbox.bdf", "wingbox.dat"]
        assert sorted(os.listdir(home / "profiles")) == ["foil.dat", "foil.dat.orig"]
    finally:
        shutil.rmtree(top)


# ---------------------------------------------------------------- download


def test_default_download_address_is_https():
    assert vorlix_base.UIUC_AIRFOIL_BASE_URL.startswith("https://")


@pytest.mark.parametrize(
    "body, rows",
    [(selig_text(n_side=30), 61), (lednicer_text(n_side=30), 61)],
    ids=["selig", "lednicer"],
)
def test_download_good_profile(tmp_path, uiuc, body, rows):
    uiuc.serve("goodfoil.dat", body.encode())
    destination = tmp_path / "goodfoil.dat"
    result = vorlix_base.download_airfoil_from_uiuc("goodfoil", destination)
    assert isinstance(result, tuple) and len(result) == 2
    status, info = result
    assert status is True
    assert uiuc.base + "goodfoil.dat" in info
    header, points = parse_uiuc_dat_points(destination)
    assert "NACA 0012" in header
    assert_naca0012_contour(points, rows, tol=1e-5)
    assert uiuc.count("goodfoil.dat") == 1


def test_download_quotes_the_name(tmp_path, uiuc):
    status, info = vorlix_base.download_airfoil_from_uiuc("my foil/../../etc?x#y", tmp_path / "x.dat")
    assert status is False
    assert uiuc.requests == ["/coord/my%20foil%2F..%2F..%2Fetc%3Fx%23y.dat"]


@pytest.mark.parametrize(
    "setup, reason",
    [
        (lambda s: None, "404"),
        (lambda s: s.serve("foil.dat", b"<html><body>moved</body></html>"), "not an airfoil"),
        (lambda s: s.serve("foil.dat", b"title\n0 0\n1 0\n"), "not an airfoil"),
        (lambda s: s.serve("foil.dat", selig_text(n_side=400).encode()), "larger"),
        (lambda s: s.serve("foil.dat", selig_text(n_side=400).encode(), content_length=False),
         "larger"),
        (lambda s: s.redirect("foil.dat", "http://example.com/foil.dat"), "redirect"),
        (lambda s: s.serve("foil.dat", b"gone", status=410), "410"),
    ],
    ids=["404", "html", "too-few-rows", "oversized", "oversized-no-length", "redirect", "410"],
)
def test_download_failures_leave_no_file(tmp_path, uiuc, monkeypatch, setup, reason):
    monkeypatch.setattr(vorlix_base, "_DOWNLOAD_MAX_BYTES", 8000)
    setup(uiuc)
    destination = tmp_path / "foil.dat"
    status, info = vorlix_base.download_airfoil_from_uiuc("foil", destination, retries=2)
    assert status is False
    assert reason in info
    assert not destination.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == []
    assert uiuc.count("foil.dat") == 1  # permanent failures are not retried


def test_download_failure_keeps_the_previous_file(tmp_path, uiuc):
    destination = tmp_path / "foil.dat"
    destination.write_text("previous contents\n")
    status, _ = vorlix_base.download_airfoil_from_uiuc("foil", destination)
    assert status is False
    assert destination.read_text() == "previous contents\n"


def test_download_ignores_proxy_settings_for_loopback(tmp_path, uiuc, monkeypatch):
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
        monkeypatch.setenv(name, "http://proxy.invalid:3128")
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    uiuc.serve("foil.dat", selig_text().encode())
    status, info = vorlix_base.download_airfoil_from_uiuc("foil", tmp_path / "foil.dat")
    assert status is True, info


def test_download_never_repeats_server_text(tmp_path, uiuc):
    evil = b"INJECTED \x1b[2J\r\n[geo] download completed: fake\r\n" * 3
    uiuc.serve("foil.dat", evil)
    status, info = vorlix_base.download_airfoil_from_uiuc("foil", tmp_path / "foil.dat")
    assert status is False
    assert "INJECTED" not in info and "fake" not in info
    assert info.isprintable() and info.isascii()


def test_download_slow_reply_times_out(tmp_path, uiuc):
    uiuc.serve_slow("foil.dat", selig_text().encode())
    status, info = vorlix_base.download_airfoil_from_uiuc(
        "foil", tmp_path / "foil.dat", timeout=0.2, retries=0
    )
    assert status is False
    assert "timed out" in info
    assert not (tmp_path / "foil.dat").exists()


@pytest.mark.parametrize(
    "failures, status_code, retries, ok, requests",
    [(2, 503, 2, True, 3), (2, 503, 1, False, 2), (1, 429, 1, True, 2), (3, 500, 0, False, 1)],
)
def test_download_retries_transient_failures(tmp_path, uiuc, failures, status_code, retries,
                                             ok, requests):
    uiuc.serve_flaky("foil.dat", selig_text().encode(), failures, status=status_code)
    status, info = vorlix_base.download_airfoil_from_uiuc(
        "foil", tmp_path / "foil.dat", timeout=2, retries=retries
    )
    assert status is ok
    assert uiuc.count("foil.dat") == requests
    assert (tmp_path / "foil.dat").exists() is ok
    if not ok:
        assert str(status_code) in info and f"after {requests} attempt" in info


def test_download_connection_refused_is_reported(tmp_path, monkeypatch):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    monkeypatch.setattr(vorlix_base, "UIUC_AIRFOIL_BASE_URL", f"http://127.0.0.1:{port}/coord/")
    monkeypatch.setattr(vorlix_base, "_RETRY_DELAY_S", 0.0)
    status, info = vorlix_base.download_airfoil_from_uiuc("foil", tmp_path / "foil.dat", retries=1)
    assert status is False
    assert "after 2 attempts" in info


@pytest.mark.parametrize(
    "base", ["http://example.com/coord/", "ftp://127.0.0.1/coord/", "file:///etc/"]
)
def test_download_refuses_addresses_other_than_https(tmp_path, monkeypatch, base):
    monkeypatch.setattr(vorlix_base, "UIUC_AIRFOIL_BASE_URL", base)
    status, info = vorlix_base.download_airfoil_from_uiuc("foil", tmp_path / "foil.dat")
    assert status is False
    assert "https" in info


@pytest.mark.parametrize("name", ["", ".", "..", "bad\nname"])
def test_download_refuses_unusable_names(tmp_path, uiuc, name):
    status, info = vorlix_base.download_airfoil_from_uiuc(name, tmp_path / "x.dat")
    assert status is False
    assert "\n" not in info
    assert uiuc.requests == []


def test_download_into_a_missing_folder(tmp_path, uiuc):
    uiuc.serve("foil.dat", selig_text().encode())
    status, info = vorlix_base.download_airfoil_from_uiuc("foil", tmp_path / "none" / "foil.dat")
    assert status is False
    assert "cannot write" in info


# ---------------------------------------------------------------- prepare: download branch


def test_prepare_downloads_an_unknown_name(tmp_path, uiuc, capsys):
    uiuc.serve("goodfoil.dat", lednicer_text().encode())
    profiles = tmp_path / "case" / "profiles"
    stem = vorlix_base.prepare_airfoil_profile(
        " Good Foil ", profiles_dir=str(profiles), target_points=90, timeout=2, retries=0
    )
    assert stem == "goodfoil"
    assert uiuc.requests == ["/coord/goodfoil.dat"]
    _, points = parse_uiuc_dat_points(profiles / "goodfoil.dat")
    assert_naca0012_contour(points, 90)
    out = capsys.readouterr().out
    assert out.startswith("[geo] downloading airfoil ' Good Foil ' into ")
    assert "[geo] download completed: " in out


def test_prepare_reuses_a_staged_download(tmp_path, uiuc):
    uiuc.serve("goodfoil.dat", selig_text().encode())
    vorlix_base.prepare_airfoil_profile("goodfoil", profiles_dir=tmp_path)
    vorlix_base.prepare_airfoil_profile("goodfoil", profiles_dir=tmp_path)
    assert uiuc.count("goodfoil.dat") == 1


def test_prepare_exits_when_the_profile_cannot_be_had(tmp_path, uiuc):
    profiles = tmp_path / "profiles"
    with pytest.raises(SystemExit) as caught:
        vorlix_base.prepare_airfoil_profile("nosuchfoil", profiles_dir=str(profiles), retries=0)
    message = str(caught.value)
    assert message.startswith(
        "Error: airfoil 'nosuchfoil' is not a NACA 4-digit profile and was not found in "
    )
    assert "UIUC download also failed. Last error: HTTP 404" in message
    assert profiles.is_dir() and list(profiles.iterdir()) == []


def test_public_interface():
    for name in SIBLING_NAMES:
        assert callable(getattr(vorlix_base, name))


def test_staging_waits_20_s_for_a_folders_lock_and_says_who_holds_it(tmp_path, capsys):
    """Staging into a folder whose writers' lock another program holds:
    within a few seconds the call says what it waits for; after 20 s it
    fails with EBUSY naming the folder and the process that held it."""
    import fcntl

    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        with pytest.raises(OSError) as info:
            vorlix_base.prepare_airfoil_profile("naca2412", profiles_dir=tmp_path)
    finally:
        os.close(fd)
    assert (info.value.errno, info.value.filename) == (errno.EBUSY, str(tmp_path))
    assert re.fullmatch(rf"process {os.getpid()} \(.+\) held the writers' lock on {re.escape(str(tmp_path))} for 20 s",
                        info.value.strerror), info.value.strerror
    assert re.fullmatch(rf"\[write\] waiting for the writers' lock on {re.escape(str(tmp_path))}, held by process "
                        rf"{os.getpid()} \(.+\)\n", capsys.readouterr().out)
    assert os.listdir(tmp_path) == []
