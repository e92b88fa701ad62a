"""Throughput and peak memory of the Plot3D reader and the global face
orientation.

Writes a synthetic closed multi-block surface (a cube sphere of six blocks,
about 10^6 quadrilaterals at full size) and times, each in a fresh process
so that the peak resident memory belongs to that step alone:

- read_plot3d_surface on the synthetic surface at 1/16, 1/4 and full size
  (the faces per second should stay about constant: reading is linear);
- NumPy's own parse of the same coordinate text (np.fromstring with a blank
  separator, and np.loadtxt at the smallest size) as a reference;
- orient_faces_globally on the surface read back, with half of its faces
  reversed;
- both functions on the ONERA M6 wing of tests/data.

Run from the repository root after building:
    PYTHONPATH=build/dev:src python benchmarks/bench_plot3d_surface.py [--faces N]
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
M6 = ROOT / "tests" / "data" / "m6_small.fmt"


def cube_sphere_blocks(n):
    """Six n x n blocks covering the unit sphere; neighbouring blocks share
    their boundary points exactly."""
    import numpy as np

    t = np.tan(np.linspace(-np.pi / 4, np.pi / 4, n))
    a, b = np.meshgrid(t, t, indexing="xy")  # a varies fastest
    one = np.ones_like(a)
    faces = [
        (one, a, b), (-one, b, a), (b, one, a), (a, -one, b), (a, b, one), (b, a, -one),
    ]
    blocks = []
    for x, y, z in faces:
        r = np.sqrt(x * x + y * y + z * z)
        blocks.append(np.stack([(x / r).ravel(), (y / r).ravel(), (z / r).ravel()]))
    return blocks


def write_surface(path, n):
    blocks = cube_sphere_blocks(n)
    with open(path, "w") as fh:
        fh.write(f"{len(blocks)}\n")
        for _ in blocks:
            fh.write(f"{n} {n} 1\n")
        import numpy as np

        for xyz in blocks:
            flat = xyz.ravel()
            rows = len(flat) // 3 * 3
            np.savetxt(fh, flat[:rows].reshape(-1, 3), fmt="%.16e")
            if rows < len(flat):
                np.savetxt(fh, flat[rows:].reshape(1, -1), fmt="%.16e")
    return 6 * (n - 1) ** 2


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run_step(step, path):
    """One measurement in this (fresh) process; prints a JSON line."""
    import numpy as np

    import vorlix_mesh as vm

    base = peak_rss_mb()
    out = {"step": step, "file": str(path)}
    if step == "read":
        t0 = time.perf_counter()
        v, f, *counts = vm.read_plot3d_surface(path)
        out["seconds"] = time.perf_counter() - t0
        out["faces"] = len(f)
        out["vertices"] = len(v)
    elif step == "orient":
        v, f, *counts = vm.read_plot3d_surface(path)
        f = [face[::-1] if i % 2 else face for i, face in enumerate(f)]
        base = peak_rss_mb()
        t0 = time.perf_counter()
        g = vm.orient_faces_globally(v, f)
        out["seconds"] = time.perf_counter() - t0
        out["faces"] = len(g)
    elif step in ("fromstring", "loadtxt"):
        text = Path(path).read_text()
        tokens = text.split(None, 1 + 3 * int(text.split(None, 1)[0]))
        body = tokens[-1]
        base = peak_rss_mb()
        t0 = time.perf_counter()
        if step == "fromstring":
            values = np.fromstring(body, sep=" ")
        else:
            import io

            values = np.loadtxt(io.StringIO(body.replace("\n", " ").replace(" ", "\n")))
        out["seconds"] = time.perf_counter() - t0
        out["values"] = int(values.size)
    out["peak_mb"] = peak_rss_mb()
    out["base_mb"] = base
    print(json.dumps(out))


def measure(step, path):
    env = dict(os.environ)
    r = subprocess.run([sys.executable, __file__, "--step", step, "--file", str(path)], capture_output=True,
                       text=True, env=env, check=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--faces", type=int, default=1_000_000, help="faces of the full-size synthetic surface")
    ap.add_argument("--step")
    ap.add_argument("--file")
    args = ap.parse_args()
    if args.step:
        run_step(args.step, args.file)
        return

    full_n = int(round((args.faces / 6) ** 0.5)) + 1
    sizes = sorted({max(3, (full_n - 1) // 4 + 1), max(3, (full_n - 1) // 2 + 1), full_n})
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for n in sizes:
            p = Path(tmp) / f"cube_sphere_{n}.fmt"
            nf = write_surface(p, n)
            files.append((p, nf))
            print(f"[bench] wrote {p.name}: {nf} faces, {p.stat().st_size / 1e6:.1f} MB")

        print("peak MB: the process's peak resident memory; base MB: the same just before the timed step")
        print(f"{'case':44s} {'seconds':>9s} {'per second':>12s} {'peak MB':>9s} {'base MB':>9s}")

        def line(label, r, count, unit):
            rate = count / r["seconds"] if r["seconds"] > 0 else float("inf")
            print(f"{label:44s} {r['seconds']:9.3f} {rate:12.0f} {r['peak_mb']:9.1f} {r['base_mb']:9.1f}  {unit}")

        def reference(label, p):
            ref = measure("fromstring", p)
            line(label, ref, ref["values"] / 3, "points")

        for p, nf in files:
            r = measure("read", p)
            line(f"read_plot3d_surface  {nf} faces", r, r["faces"], "faces")
            reference("  np.fromstring of the same coordinates", p)
        ref = measure("loadtxt", files[0][0])
        line("  np.loadtxt, smallest surface", ref, ref["values"] / 3, "points")
        for p, nf in files[-1:]:
            r = measure("orient", p)
            line(f"orient_faces_globally {nf} faces", r, r["faces"], "faces")
        r = measure("read", M6)
        line("read_plot3d_surface  M6 wing", r, r["faces"], "faces")
        reference("  np.fromstring of the same coordinates", M6)
        r = measure("orient", M6)
        line("orient_faces_globally M6 wing", r, r["faces"], "faces")


if __name__ == "__main__":
    main()
