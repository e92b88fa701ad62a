"""Tests of the vorlix_base platform module."""

from __future__ import annotations

import os
import stat
from pathlib import Path

import numpy as np
import pytest

import vorlix_base
from vorlix_base import _spline

# ---------------------------------------------------------------- helpers


def parse_uiuc_dat_points(dat_path: Path):
    """The compiled module's reader of UIUC coordinate files, rebuilt here:
    line 1 is the title (the file stem when blank); every later line whose
    first two whitespace/comma separated fields are numbers is a point."""
    lines = dat_path.read_text().splitlines()
    if not lines:
        raise ValueError(f"Airfoil file is empty: {dat_path}")
    header = lines[0].strip() or dat_path.stem
    points = []
    for line in lines[1:]:
        fields = line.strip().replace(",", " ").split()
        if len(fields) < 2:
            continue
        try:
            points.append((float(fields[0]), float(fields[1])))
        except ValueError:
            continue
    if len(points) < 4:
        raise ValueError(
            f"Expected at least 4 coordinate rows in {dat_path}, found {len(points)}"
        )
    return header, np.array(points, dtype=np.float64)


def naca0012_half_thickness(x):
    x = np.clip(np.asarray(x, dtype=np.float64), 0.0, 1.0)
    return 0.6 * (
        0.2969 * np.sqrt(x) - 0.1260 * x - 0.3516 * x**2 + 0.2843 * x**3 - 0.1036 * x**4
    )


def naca0012_surfaces(n_side=30):
    """Upper and lower surface of NACA 0012, each from leading to trailing edge."""
    x = 0.5 * (1.0 - np.cos(np.linspace(0.0, np.pi, n_side + 1)))
    yt = naca0012_half_thickness(x)
    yt[-1] = 0.0
    return np.column_stack([x, yt]), np.column_stack([x, -yt])


def selig_text(title="NACA 0012 test", n_side=30, lower_first=False, sep=" ", eol="\n"):
    upper, lower = naca0012_surfaces(n_side)
    first, second = (lower, upper) if lower_first else (upper, lower)
    points = np.vstack([first[::-1], second[1:]])
    rows = [f"{x:.6f}{sep}{y:.6f}" for x, y in points]
    return eol.join([title, *rows]) + eol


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
    n = len(knots)
    h = np.diff(knots)
    system = np.zeros((n, n))
    rhs = np.zeros(n)
    system[0, 0] = system[-1, -1] = 1.0
    for i in range(1, n - 1):
        system[i, i - 1 : i + 2] = h[i - 1], 2 * (h[i - 1] + h[i]), h[i]
        rhs[i] = 6 * ((values[i + 1] - values[i]) / h[i] - (values[i] - values[i - 1]) / h[i - 1])
    np.testing.assert_allclose(
        _spline.fit_natural_cubic_spline(knots, values), np.linalg.solve(system, rhs), atol=1e-10
    )


@pytest.mark.parametrize("knots", [(0.0,), (0.0, 1.0, 1.0, 2.0), (2.0, 1.0)])
def test_spline_rejects_unusable_knots(knots):
    with pytest.raises(ValueError):
        _spline.fit_natural_cubic_spline(knots, np.zeros(len(knots)))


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
    ],
    ids=["empty", "blank", "three-rows", "html", "nan", "no-area", "counts-mismatch", "binary"],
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


def test_failed_rename_leaves_files_as_they_were(tmp_path, monkeypatch):
    def refuse(src, dst):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(os, "replace", refuse)
    path = tmp_path / "foil.dat"
    path.write_text(selig_text())
    with pytest.raises(PermissionError):
        vorlix_base.ensure_airfoil_dat_format(path)
    assert path.read_text() == selig_text()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["foil.dat"]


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


def test_public_interface():
    for name in (
        "ensure_airfoil_dat_format",
        "openvsp_raise_errors",
        "openvsp_set_geom_parm",
        "openvsp_set_xsec_parm",
    ):
        assert callable(getattr(vorlix_base, name))
