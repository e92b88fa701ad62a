"""Speed of the airfoil profile library's numeric parts, side by side with
the tools a user would otherwise pick.

- Natural cubic spline, fit plus evaluation, on 10^3 and 10^6 uneven knots
  with twice as many sorted queries: _fit_natural_cubic_spline followed by
  _evaluate_natural_cubic_spline against SciPy's
  CubicSpline(bc_type="natural") built and called on the same data; the
  largest difference of the values, relative to the largest value, is
  printed as well.
- Coordinate-file reading: _parse_uiuc_dat_points on a 10^5-row Selig-layout
  file against np.loadtxt(skiprows=1) of the same file.

Each figure is the best of several runs. SciPy belongs to the benchmark's
environment only (pip install scipy there).

Run from the repository root after installing the package:
    python benchmarks/bench_airfoil_profile.py
"""

import tempfile
import time
from pathlib import Path

import numpy as np
from scipy.interpolate import CubicSpline

import vorlix_mesh as vm


def best_of(fn, repeat):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def spline_case(n, repeat):
    rng = np.random.default_rng(n)
    knots = np.cumsum(rng.uniform(0.2, 1.8, n))
    values = np.sin(knots / 7.0) + 0.1 * rng.normal(size=n)
    query = np.sort(rng.uniform(knots[0], knots[-1], 2 * n))

    def ours():
        second = vm._fit_natural_cubic_spline(knots, values)
        return vm._evaluate_natural_cubic_spline(knots, values, second, query)

    def scipy():
        return CubicSpline(knots, values, bc_type="natural")(query)

    t_ours, v_ours = best_of(ours, repeat)
    t_scipy, v_scipy = best_of(scipy, repeat)
    rel = np.max(np.abs(v_ours - v_scipy)) / np.max(np.abs(v_scipy))
    print(f"spline fit + evaluate, {n:>9,} knots, {2 * n:>9,} queries: "
          f"vorlix_mesh {t_ours * 1e3:9.3f} ms ({2 * n / t_ours / 1e6:7.2f} M queries/s)   "
          f"SciPy CubicSpline {t_scipy * 1e3:9.3f} ms ({2 * n / t_scipy / 1e6:7.2f} M queries/s)   "
          f"speed-up {t_scipy / t_ours:5.2f}x   max relative difference {rel:.2e}")


def reader_case(rows, repeat):
    rng = np.random.default_rng(1)
    points = rng.uniform(-1.0, 1.0, (rows, 2))
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "foil.dat"
        with open(path, "w") as fh:
            fh.write("Benchmark airfoil\n")
            np.savetxt(fh, points, fmt="%.8f")
        t_ours, (_, ours) = best_of(lambda: vm._parse_uiuc_dat_points(path), repeat)
        t_np, ref = best_of(lambda: np.loadtxt(path, skiprows=1), repeat)
    assert np.array_equal(ours, ref)
    print(f"coordinate file, {rows:>9,} rows: "
          f"vorlix_mesh {t_ours * 1e3:9.3f} ms ({rows / t_ours / 1e6:7.2f} M rows/s)   "
          f"np.loadtxt {t_np * 1e3:9.3f} ms ({rows / t_np / 1e6:7.2f} M rows/s)   "
          f"speed-up {t_np / t_ours:5.2f}x")


def main():
    spline_case(1_000, 200)
    spline_case(1_000_000, 5)
    reader_case(100_000, 5)


if __name__ == "__main__":
    main()
