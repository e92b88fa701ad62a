"""STL reading and skin projection throughput.

Writes a synthetic closed wing surface of about 10^6 triangles (an
elliptic-section box wing: x chord, y span, z thickness) as binary and as
ASCII STL, then times:

- _read_stl_triangles on both files, beside numpy-stl's reader of the same
  files (the tool a user would pick instead) and, for the binary file, a
  bare numpy.fromfile of its records (the floor for any binary reader);
- a few thousand guide points projected onto both skins, by the prepared
  table route (one station cut per span station, as the wingbox generator
  does) and by the brute-force route over the whole surface for a few
  points.

numpy-stl is needed only here: install it in the benchmark's environment
(`pip install numpy-stl`), never as a test dependency.

Run from the repository root after building:
    python benchmarks/bench_stl_projection.py [--triangles N] [--points P]
"""

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np

import vorlix_mesh as vm


def wing_triangles(n_target):
    """Closed wing surface: n_c points round each section, n_s sections."""
    n_s = max(4, int(np.sqrt(n_target / 8)))
    n_c = max(8, n_target // (2 * n_s))
    th = np.linspace(0, 2 * np.pi, n_c, endpoint=False)
    ys = np.linspace(0.0, 10.0, n_s)
    chord = 2.0 - 0.1 * ys
    x = 0.5 * (1 - np.cos(th))[None, :] * chord[:, None] + 0.05 * ys[:, None]
    z = 0.06 * np.sin(th)[None, :] * chord[:, None]
    y = np.broadcast_to(ys[:, None], x.shape)
    p = np.stack([x, y, z], axis=-1)
    a = p[:-1, :]
    b = p[:-1, np.r_[1:n_c, 0]]
    c = p[1:, np.r_[1:n_c, 0]]
    d = p[1:, :]
    t1 = np.stack([a, b, c], axis=2).reshape(-1, 3, 3)
    t2 = np.stack([a, c, d], axis=2).reshape(-1, 3, 3)
    return np.concatenate([t1, t2]).astype(np.float32).astype(np.float64)


def write_binary(path, tris):
    rec = np.zeros(len(tris), dtype=np.dtype([("n", "<f4", 3), ("v", "<f4", 9), ("a", "<u2")]))
    rec["v"] = tris.reshape(-1, 9)
    with open(path, "wb") as f:
        f.write(b"binary wing".ljust(80, b"\0"))
        f.write(np.uint32(len(tris)).tobytes())
        f.write(rec.tobytes())


def write_ascii(path, tris):
    rows = tris.reshape(-1, 9).astype(np.float32)
    body = "".join(
        "facet normal 0 0 0\n outer loop\n  vertex %.8e %.8e %.8e\n  vertex %.8e %.8e %.8e\n"
        "  vertex %.8e %.8e %.8e\n endloop\nendfacet\n" % tuple(r) for r in rows.tolist())
    Path(path).write_text("solid wing\n" + body + "endsolid wing\n")


def best_of(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--triangles", type=int, default=1_000_000)
    ap.add_argument("--points", type=int, default=4000)
    args = ap.parse_args()
    try:
        from stl import mesh as stl_mesh
    except ImportError:
        stl_mesh = None
        print("numpy-stl not installed: its column is left empty (pip install numpy-stl)")

    tris = wing_triangles(args.triangles)
    n = len(tris)
    with tempfile.TemporaryDirectory() as tmp:
        bin_path, txt_path = Path(tmp) / "wing_bin.stl", Path(tmp) / "wing_txt.stl"
        write_binary(bin_path, tris)
        write_ascii(txt_path, tris)
        print(f"surface: {n} triangles; binary {bin_path.stat().st_size / 1e6:.1f} MB, "
              f"ASCII {txt_path.stat().st_size / 1e6:.1f} MB")
        print(f"{'read':<24}{'vorlix_mesh':>16}{'numpy-stl':>16}{'numpy.fromfile':>16}   (triangles/s)")
        rec = np.dtype([("n", "<f4", 3), ("v", "<f4", 9), ("a", "<u2")])
        t_fromfile, _ = best_of(lambda: np.fromfile(bin_path, dtype=rec, offset=84)["v"].astype(np.float64))
        for label, path, repeat in (("binary", bin_path, 3), ("ascii", txt_path, 1)):
            t_ours, ours = best_of(lambda: vm._read_stl_triangles(path), repeat)
            # the text holds each float32 to 9 digits, which reads back to the same float32
            assert ours.shape == (n, 3, 3) and np.array_equal(ours.astype(np.float32), tris.astype(np.float32))
            cols = [f"{n / t_ours:16.3e}"]
            if stl_mesh is not None:
                t_ref, ref = best_of(lambda: stl_mesh.Mesh.from_file(str(path)), repeat)
                assert len(ref.vectors) == n
                cols.append(f"{n / t_ref:16.3e}")
                ratio = f"   vorlix_mesh {t_ref / t_ours:.1f}x faster than numpy-stl"
            else:
                cols.append(f"{'-':>16}")
                ratio = ""
            cols.append(f"{n / t_fromfile:16.3e}" if label == "binary" else f"{'-':>16}")
            extra = f"   ({t_ours / t_fromfile:.2f}x the fromfile time)" if label == "binary" else ""
            print(f"{label:<24}{''.join(cols)}{ratio}{extra}")

        # Guide points: a chordwise row at each of a few dozen span stations,
        # between 15 % and 85 % of the local chord.
        n_st = 40
        per = max(1, args.points // n_st)
        table = vm._prepare_projection_triangles(tris)
        cp = vm._collect_triangle_vertices(tris)
        span = float(cp[:, 1].max() - cp[:, 1].min())
        stations = np.linspace(0.1, 9.5, n_st)

        def prepared_route():
            count = 0
            for y in stations:
                station = vm._slice_projection_triangles(table, y)
                le, te = vm._section_x_bounds(cp, y, span)
                z_lo, z_hi = vm._section_z_bounds(cp, y, span)
                for s in np.linspace(0.15, 0.85, per):
                    up, lo = vm._project_upper_lower_from_prepared(station, [le + s * (te - le), y, 0.0], z_lo, z_hi)
                    count += up is not None
            return count

        t_prep, found = best_of(prepared_route, 1)
        n_pts = n_st * per
        assert found == n_pts
        few = 5
        t_brute, _ = best_of(lambda: [vm._project_upper_lower(tris, [0.8, y, 0.0]) for y in stations[:few]], 1)
        print(f"{'project (table route)':<24}{n_pts / t_prep:16.3e}   projections/s "
              f"({n_pts} points, {n_st} station cuts and envelopes included)")
        print(f"{'project (brute force)':<24}{few / t_brute:16.3e}   projections/s "
              f"({n / (t_brute / few):.3e} triangles/s per projection)")


if __name__ == "__main__":
    main()
