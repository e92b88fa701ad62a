"""Wingbox shell mesher: stage times, writer speed and peak memory.

Meshes the shared ONERA M6 wing STL and a synthetic tapered wing STL of
about 10^6 triangles with 3,000 and 300,000 target elements. For every run
it prints the time of each stage, best of three (the module's functions report call and
return events to the host's profile hook, which this script times), the
bulk-data and Tecplot writers' MB/s next to the polyMesh writer's MB/s on a
mesh of the same node count, and the run's peak memory (each run in a
fresh interpreter, whose import alone takes about 40 MB). Beside them it times the tools a user would otherwise
write these files with: pyNastran's BDF writer and meshio's Tecplot writer,
fed the same mesh (skipped with a note when not installed).

    python benchmarks/bench_wingbox_mesh.py [--triangles 1000000] [--stl path]
"""
import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
# The shared M6 wing STL: ../shared/data beside the project checkout (a
# worktree sits one level deeper).
M6 = next((base / "shared" / "data" / "stl" / "m6_wing.stl" for base in ROOT.parents
           if (base / "shared" / "data" / "stl" / "m6_wing.stl").is_file()), None)


def write_tapered_wing(path, triangles):
    """Upper and lower skins of a tapered wing, span 10, as a binary STL of
    about `triangles` triangles."""
    n = max(2, int(round((triangles / 4) ** 0.5)) + 1)
    y = np.linspace(0.0, 10.0, n)
    s = np.linspace(0.0, 1.0, n)
    le = 0.5 * y / 9.5
    x = le[:, None] + s[None, :] * ((2.0 - le) - le)[:, None]
    half = 0.02 + 0.1 * np.sin(np.pi * s)[None, :] * np.ones_like(x)
    tris = []
    for sign in (1.0, -1.0):
        p = np.stack([x, np.broadcast_to(y[:, None], x.shape), sign * half], axis=-1)
        a, b, c, d = p[:-1, :-1], p[:-1, 1:], p[1:, 1:], p[1:, :-1]
        tris += [np.stack([a, b, c], axis=2).reshape(-1, 3, 3), np.stack([a, c, d], axis=2).reshape(-1, 3, 3)]
    tris = np.concatenate(tris)
    rec = np.zeros(len(tris), dtype=[("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attr", "<u2")])
    rec["corners"] = tris
    path.write_bytes(b"\0" * 80 + np.uint32(len(tris)).tobytes() + rec.tobytes())
    return len(tris)


# ---- one run, in a fresh interpreter -------------------------------------------

CHILD = r"""
import io, json, sys, time, contextlib
from pathlib import Path
import numpy as np
import vorlix_mesh as vm

stl, target, out = sys.argv[1], int(sys.argv[2]), Path(sys.argv[3])
stages, stack = {}, []
names = {"_read_stl_triangles": "read STL", "_prepare_projection_triangles": "projection table",
         "_collect_triangle_vertices": "control points", "_section_x_bounds": "section envelopes",
         "_section_z_bounds": "section envelopes", "_slice_projection_triangles": "station cuts",
         "_project_upper_lower_from_prepared": "guide projections", "_project_upper_lower": "guide projections",
         "_write_bdf": "write bdf", "_write_tecplot_dat": "write dat", "generate_wing_fea_mesh": "total"}

def hook(frame, event, arg):
    if event not in ("c_call", "c_return", "c_exception") and frame.f_code.co_name in names:
        if event == "call":
            stack.append(time.perf_counter())
        elif event == "return" and stack:
            name = names[frame.f_code.co_name]
            stages[name] = stages.get(name, 0.0) + time.perf_counter() - stack.pop()

# Best of three profiled runs, stage by stage.
best = {}
for _ in range(3):
    stages.clear()
    sys.setprofile(hook)
    with contextlib.redirect_stdout(io.StringIO()):
        r = vm.generate_wing_fea_mesh(stl, total_elements_target=target, output_bdf=out / "w.bdf",
                                      output_dat=out / "w.dat")
    sys.setprofile(None)
    stages["mesh build (rest)"] = stages["total"] - sum(v for k, v in stages.items() if k != "total")
    best = {k: min(v, best.get(k, v)) for k, v in stages.items()}
stages = best
sizes = {k: (out / f"w.{k}").stat().st_size for k in ("bdf", "dat")}

# The plain run without the profile hook, for the total.
t0 = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    vm.generate_wing_fea_mesh(stl, total_elements_target=target, output_bdf=out / "w.bdf", output_dat=out / "w.dat")
plain = time.perf_counter() - t0
# VmHWM: the high-water mark of this process image (ru_maxrss would carry the
# parent's peak over the fork).
peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM")) / 1024

# The polyMesh writer on the same node count, as a speed reference.
nodes = np.loadtxt(out / "w.dat", skiprows=3, max_rows=r["num_nodes"])
poly_s = float("inf")
for _ in range(3):
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        vm.write_openfoam_polymesh(out / "poly", nodes, [], np.zeros(0, np.int64), np.zeros(0, np.int64), {})
    poly_s = min(poly_s, time.perf_counter() - t0)
poly_mb = (out / "poly" / "points").stat().st_size / 1e6
print(json.dumps(dict(stages=stages, plain=plain, sizes=sizes, nodes=r["num_nodes"], elements=r["num_elements"],
                      poly_s=poly_s, poly_mb=poly_mb, peak_mb=peak)))
"""

# The same mesh through the tools a user would reach for.
OTHERS = r"""
import json, sys, time
from pathlib import Path
import numpy as np

out = Path(sys.argv[1])
lines = (out / "w.bdf").read_text().split("\n")
grids = [l.split(",") for l in lines if l.startswith("GRID")]
quads = [l.split(",") for l in lines if l.startswith("CQUAD4")]
xyz = np.array([[float(v) for v in g[3:6]] for g in grids])
cells = np.array([[int(v) for v in q[3:7]] for q in quads])
res = {}
try:
    from pyNastran.bdf.bdf import BDF
    model = BDF(debug=None)
    t0 = time.perf_counter()
    model.sol = 101
    model.add_mat1(1, 7.0e10, None, 0.33, rho=2700.0)
    for pid in (1, 2, 3, 4):
        model.add_pshell(pid, mid1=1, t=0.01)
    for k, p in enumerate(xyz, 1):
        model.add_grid(k, p)
    for e, (q, c) in enumerate(zip(quads, cells), 1):
        model.add_cquad4(e, int(q[2]), c)
    model.write_bdf(str(out / "pynastran.bdf"))
    res["pyNastran"] = [time.perf_counter() - t0, (out / "pynastran.bdf").stat().st_size / 1e6]
except ImportError:
    pass
try:
    import meshio
    t0 = time.perf_counter()
    meshio.write(out / "meshio.dat", meshio.Mesh(xyz, [("quad", cells - 1)]), file_format="tecplot")
    res["meshio"] = [time.perf_counter() - t0, (out / "meshio.dat").stat().st_size / 1e6]
except ImportError:
    pass
print(json.dumps(res))
"""


def run_case(label, stl, target):
    with tempfile.TemporaryDirectory() as tmp:
        child = subprocess.run([sys.executable, "-c", CHILD, str(stl), str(target), tmp], capture_output=True,
                               text=True, check=True)
        m = json.loads(child.stdout)
        others = json.loads(subprocess.run([sys.executable, "-c", OTHERS, tmp], capture_output=True, text=True,
                                           check=True).stdout)
    st = m["stages"]
    print(f"\n{label}, target {target:,}: {m['nodes']:,} nodes, {m['elements']:,} quadrilaterals")
    print(f"  total {m['plain']:.3f} s (with the profile hook {st['total']:.3f} s), peak memory {m['peak_mb']:.0f} MB")
    for name, t in st.items():
        if name != "total":
            print(f"    {name:20s} {t:8.3f} s")
    bdf_mb, dat_mb = m["sizes"]["bdf"] / 1e6, m["sizes"]["dat"] / 1e6
    print(f"  {'writer':28s} {'MB':>8s} {'s':>8s} {'MB/s':>8s}")
    rows = [("vorlix_mesh _write_bdf", bdf_mb, st["write bdf"]), ("vorlix_mesh _write_tecplot_dat", dat_mb,
                                                                  st["write dat"]),
            ("vorlix_mesh polyMesh points", m["poly_mb"], m["poly_s"])]
    for tool, (t, mb) in others.items():
        rows.append((f"{tool} ({'BDF' if tool == 'pyNastran' else 'Tecplot'})", mb, t))
    for name, mb, t in rows:
        print(f"  {name:28s} {mb:8.2f} {t:8.3f} {mb / t if t > 0 else float('inf'):8.0f}")
    if not others:
        print("  (pyNastran and meshio are not installed: no comparison)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--triangles", type=int, default=1_000_000)
    ap.add_argument("--stl", type=Path, default=M6)
    args = ap.parse_args()
    if args.stl is None:
        ap.error("the shared M6 wing STL was not found: give --stl")
    with tempfile.TemporaryDirectory() as tmp:
        big = Path(tmp) / "synthetic_wing.stl"
        t0 = time.perf_counter()
        n = write_tapered_wing(big, args.triangles)
        print(f"synthetic wing: {n:,} triangles written in {time.perf_counter() - t0:.2f} s")
        for label, stl in ((f"M6 wing ({args.stl.name})", args.stl), (f"synthetic wing, {n:,} triangles", big)):
            for target in (3000, 300000):
                run_case(label, stl, target)


if __name__ == "__main__":
    main()
