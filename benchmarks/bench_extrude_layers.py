"""Benchmark of the layer marching engine.

Marches the ONERA M6 wing (tests/data/m6_small.fmt) and a synthetic closed
cube-sphere surface of about 10^6 quadrilaterals for 50 layers and prints,
per surface: time per layer, time per attempt, the split between normal
smoothing and the rest of the march, and peak memory.

The engine is run natively by a small C++ driver (bench_extrude_layers.cpp,
built here with CMake against the library's own sources) that implements the
engine's host interface with the native kernels: the host form of a
10^6-face result (a list of ~1.5e8 face lists) would not fit in memory, and
the driver measures the engine itself. The M6 case is also run through the
module's `extrude_layers` for the cost of the host boundary.

    python benchmarks/bench_extrude_layers.py [--faces 1000000] [--layers 50] [--skip-large]
"""
import argparse
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"


def build_driver():
    BUILD.mkdir(parents=True, exist_ok=True)
    gen = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(["cmake", "-S", str(ROOT / "benchmarks"), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release", *gen],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "-j", str(os.cpu_count() or 2)], check=True,
                   stdout=subprocess.DEVNULL)
    return BUILD / "bench_extrude_layers"


def write_surface(path, vertices, offsets, indices):
    """Raw surface file: n, F, nnz as int64, then vertices (n*3 float64),
    offsets (F+1 int64), indices (nnz int64)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<qqq", len(vertices), len(offsets) - 1, len(indices)))
        f.write(np.ascontiguousarray(vertices, dtype="<f8").tobytes())
        f.write(np.ascontiguousarray(offsets, dtype="<i8").tobytes())
        f.write(np.ascontiguousarray(indices, dtype="<i8").tobytes())


def cube_sphere(m):
    """Closed unit sphere of 6 m^2 quads (outward), points shared along the
    cube edges."""
    t = np.linspace(-1.0, 1.0, m + 1)
    u, v = np.meshgrid(t, t, indexing="ij")
    one = np.ones_like(u)
    blocks = [np.stack(p, axis=-1) for p in (
        (one, u, v), (-one, u, v), (u, one, v), (u, -one, v), (u, v, one), (u, v, -one))]
    pts = np.concatenate([b.reshape(-1, 3) for b in blocks])
    key = np.round(pts * (m * 4)).astype(np.int64)
    _, first, inverse = np.unique(key, axis=0, return_index=True, return_inverse=True)
    order = np.argsort(first)
    remap = np.empty_like(order)
    remap[order] = np.arange(len(order))
    ids = remap[inverse.ravel()]
    vertices = pts[first[order]]
    vertices /= np.linalg.norm(vertices, axis=1)[:, None]
    faces = []
    w = m + 1
    for b in range(6):
        base = b * w * w
        i, j = np.meshgrid(np.arange(m), np.arange(m), indexing="ij")
        q = np.stack([i * w + j, (i + 1) * w + j, (i + 1) * w + j + 1, i * w + j + 1], axis=-1).reshape(-1, 4)
        faces.append(ids[base + q])
    quads = np.concatenate(faces)
    # Orient every quad outward (the face normal along the position).
    p = vertices[quads]
    a = np.cross(p[:, 2] - p[:, 0], p[:, 3] - p[:, 1])
    flip = np.einsum("ij,ij->i", a, p.mean(axis=1)) < 0
    quads[flip] = quads[flip, ::-1]
    offsets = np.arange(0, 4 * len(quads) + 1, 4, dtype=np.int64)
    return vertices, offsets, quads.ravel()


def run_driver(exe, surface, layers, d0, total, extra):
    cmd = [str(exe), str(surface), str(layers), repr(d0), repr(total), *extra]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return out


def host_m6(layers, d0, total):
    import vorlix_mesh as vm

    v, f, *_ = vm.read_plot3d_surface(str(ROOT / "tests" / "data" / "m6_small.fmt"))
    t = time.perf_counter()
    res = vm.extrude_layers(v, f, n_layers=layers, d0=d0, total_distance=total, diffuse_start=0.02,
                            symmetry_axis="z")
    dt = time.perf_counter() - t
    stats = res[5]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"[m6 via vorlix_mesh.extrude_layers] faces={stats['faces']} cells={stats['cells']} "
          f"call={dt:.2f} s march={stats['runtime_march_loop_s']:.2f} s "
          f"assembly={stats['runtime_assemble_topology_s']:.2f} s host conversion="
          f"{dt - stats['runtime_extrude_s']:.2f} s peak RSS={peak:.0f} MiB")
    return v, f


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--faces", type=int, default=1_000_000)
    ap.add_argument("--layers", type=int, default=50)
    ap.add_argument("--skip-large", action="store_true")
    args = ap.parse_args()
    exe = build_driver()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        v, f = host_m6(args.layers, 1e-5, 10.0)
        offsets = np.cumsum([0] + [len(x) for x in f]).astype(np.int64)
        write_surface(tmp / "m6.bin", v, offsets, np.concatenate([np.asarray(x) for x in f]))
        print("[m6 native]", run_driver(exe, tmp / "m6.bin", args.layers, 1e-5, 10.0, ["z", "0.02"]), end="")
        if not args.skip_large:
            m = int(round((args.faces / 6) ** 0.5))
            v, off, idx = cube_sphere(m)
            write_surface(tmp / "sphere.bin", v, off, idx)
            del v, off, idx
            print(f"[cube-sphere {6 * m * m} faces native]",
                  run_driver(exe, tmp / "sphere.bin", args.layers, 1e-4, 0.5, ["-", "0.01"]), end="")


if __name__ == "__main__":
    sys.exit(main())
