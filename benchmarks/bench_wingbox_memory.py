"""Wingbox shell mesher: estimated peak memory against the measured peak.

Before it places its rib stations, generate_wing_fea_mesh estimates from the
counts alone how much memory the run will take beyond what it holds then,
and refuses a run that cannot fit with MemoryError. This script meshes the
shared ONERA M6 wing STL for runs of different shapes (many ribs, many
elements, many spars, with and without a wing break) and prints, side by
side with the estimate (computed by the library's own estimate through a
small native driver, bench_wingbox_memory.cpp, built here with CMake):

- the address-space growth: the process's peak address space (VmPeak) less
  what it had mapped when the estimate was made (VmSize then), which is
  what an address-space limit (ulimit -v) counts;
- the resident growth: the peak resident memory after that moment (VmHWM,
  reset then through /proc/self/clear_refs) less the resident memory then;
- whether the run completes when the address-space limit is set, at that
  moment, to what it had mapped plus the estimate: the promise the estimate
  makes to a user who runs under such a limit.

The estimate shown is the one the run checks again before its projection,
once the rib stations are placed: it counts the longest cut of the
projection table at any station, which this script finds with the module's
own station cut.

Every run is made in a fresh interpreter. The runs take a few minutes and up
to about 5 GB of memory; --quick leaves out the largest ones.

    python benchmarks/bench_wingbox_memory.py [--stl path] [--quick]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
# The shared M6 wing STL: ../shared/data beside the project checkout (a
# worktree sits one level deeper).
M6 = next((base / "shared" / "data" / "stl" / "m6_wing.stl" for base in ROOT.parents
           if (base / "shared" / "data" / "stl" / "m6_wing.stl").is_file()), None)

# (label, keyword arguments, large): the shapes whose memory grows along
# different terms of the estimate.
RUNS = [
    ("defaults", dict(), False),
    ("many elements", dict(total_elements_target=20_000_000), False),
    ("many elements, 50 ribs", dict(n_ribs=50, total_elements_target=100_000_000), True),
    ("many spars", dict(n_spars=500, total_elements_target=1_000_000), False),
    ("many spars and elements", dict(n_spars=40, total_elements_target=30_000_000), True),
    ("many ribs", dict(n_ribs=50_000), False),
    ("many ribs, break", dict(n_ribs=50_000, wing_break=0.3, wingbox_chord_start=0.3), False),
    ("many ribs and elements", dict(n_ribs=2000, total_elements_target=2_000_000), True),
    ("many ribs and elements, break", dict(n_ribs=2000, total_elements_target=2_000_000, wing_break=0.3,
                                           wingbox_chord_start=0.3), True),
    ("ribs, spars and elements", dict(n_ribs=300, n_spars=6, total_elements_target=30_000_000), True),
]


def largest_station_cut(vm, tris, table, kw):
    """The most rows `_slice_projection_triangles` keeps at any span station
    of the run with the controls `kw` (the root plane and the rib stations)."""
    y = tris[:, :, 1]
    y_root, full_span = float(y.min()), float(y.max() - y.min())
    y_tip = y_root + kw.get("wingbox_span", 0.95) * full_span
    layout = vm._resolve_rib_y_stations(y_root, y_tip, kw["n_ribs"], float(kw.get("wing_break", -1.0)), full_span)
    tol = 1e-9 * max(1.0, full_span)
    return max(len(vm._slice_projection_triangles(table, s, tol)["ax"]) for s in [y_root, *layout["rib_y"]])


def build_driver():
    BUILD.mkdir(parents=True, exist_ok=True)
    gen = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(["cmake", "-S", str(ROOT / "benchmarks"), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release", *gen],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "-j", str(os.cpu_count() or 2), "--target", "bench_wingbox_memory"],
                   check=True, stdout=subprocess.DEVNULL)
    return BUILD / "bench_wingbox_memory"


# One run in a fresh interpreter. The moment the estimate is made is the
# call of `_resolve_rib_y_stations`, which follows it at once; the profile
# hook takes the figures there and then removes itself.
CHILD = r"""
import contextlib, io, json, resource, sys
import vorlix_mesh as vm

stl, kw, out, limit = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def status():
    return {k: int(v.split()[0]) * 1024 for k, _, v in (l.partition(":") for l in open("/proc/self/status"))
            if k in ("VmPeak", "VmSize", "VmHWM", "VmRSS")}

at_check = {}

def hook(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "_resolve_rib_y_stations":
        sys.setprofile(None)
        at_check.update(status())
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # restart the resident high-water mark
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (at_check["VmSize"] + limit, resource.RLIM_INFINITY))

sys.setprofile(hook)
try:
    with contextlib.redirect_stdout(io.StringIO()):
        r = vm.generate_wing_fea_mesh(stl, output_bdf=out + "/w.bdf", output_dat=out + "/w.dat", **kw)
    outcome = dict(nodes=r["num_nodes"], elements=r["num_elements"])
except MemoryError as e:
    outcome = dict(memory_error=str(e))
sys.setprofile(None)
print(json.dumps(dict(at_check=at_check, end=status(), **outcome)))
"""


def child(stl, kw, limit=0):
    with tempfile.TemporaryDirectory() as tmp:
        proc = subprocess.run([sys.executable, "-c", CHILD, str(stl), json.dumps(kw), tmp, str(limit)],
                              capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(proc.stderr)
    return json.loads(proc.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--stl", type=Path, default=M6)
    ap.add_argument("--quick", action="store_true", help="leave out the runs of more than about 1 GB")
    args = ap.parse_args()
    if args.stl is None:
        ap.error("the shared M6 wing STL was not found: give --stl")
    import numpy as np
    import vorlix_mesh as vm

    tris = vm._read_stl_triangles(args.stl)
    max_abs, n_triangles = float(np.abs(tris).max()), len(tris)
    table = vm._prepare_projection_triangles(tris)
    driver = build_driver()
    print(f"{args.stl.name}: {n_triangles:,} triangles; memory in MB beyond what the run holds when it estimates")
    head = (f"{'run':31s} {'nodes':>11s} {'elements':>11s} {'estimate':>9s} {'addr peak':>9s} {'rss peak':>9s} "
            f"{'est/peak':>8s}  under limit")
    print(head)
    print("-" * len(head))
    worst = None
    for label, kw, large in RUNS:
        if large and args.quick:
            continue
        full = {**dict(n_ribs=10, n_spars=2, total_elements_target=3000), **kw}
        fields = subprocess.run([str(driver), str(full["n_ribs"]), str(full["n_spars"]),
                                 str(full["total_elements_target"]), repr(max_abs),
                                 str(largest_station_cut(vm, tris, table, full))],
                                capture_output=True, text=True, check=True).stdout.split()
        estimate = int(fields[5])
        m = child(args.stl, kw)
        c, e = m["at_check"], m["end"]
        # VmPeak cannot be restarted: when it did not rise after the estimate,
        # the growth is at most the peak then less the size then.
        exact = e["VmPeak"] > c["VmPeak"]
        addr = e["VmPeak"] - c["VmSize"]
        rss = e["VmHWM"] - c["VmRSS"]
        limited = child(args.stl, kw, limit=estimate)
        fits = "completes" if "memory_error" not in limited else "MemoryError: " + limited["memory_error"][:40]
        ratio = estimate / max(addr, rss)
        worst = ratio if worst is None else min(worst, ratio)
        print(f"{label:31s} {m['nodes']:11,d} {m['elements']:11,d} {estimate / 1e6:9.0f} "
              f"{'' if exact else '<='}{addr / 1e6:7.0f} {rss / 1e6:9.0f} {ratio:8.2f}  {fits}")
    print(f"\nsmallest estimate / measured peak: {worst:.2f} (below 1.00 the estimate would run low)")


if __name__ == "__main__":
    main()
