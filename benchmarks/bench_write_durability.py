"""What putting written files on the disk before a call returns costs: this
build against an earlier one, and against the plain write a user would do.

For each interpreter given (this one, and --against PYTHON, an interpreter
with an earlier build of vorlix_mesh installed), alternating between them
--repeat times, on the disk of --where (default: the system's temporary
folder):

- the README's volume command line (the ONERA M6 wing of examples/, 30
  layers to 10 m), wall time of the whole command, into a new folder and
  over the set it wrote (everything earlier synced before each run);
- a small polyMesh overwrite (a few hundred faces) in a loop, time per call;
- small `_write_bdf` calls (a few kilobytes): a new file each time, and the
  same file replaced, time per call.

Beside them, Path.write_text of the same bytes (what a user would write:
not on the disk when it returns), and the same followed by os.fsync of the
file and its folder (what being on the disk costs at the least). Medians;
the machine may be shared.

    python benchmarks/bench_write_durability.py [--against /path/to/old/venv/bin/python] [--repeat 5]
        [--small-only]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Times small writes in the interpreter that runs it; prints JSON.
SMALL = r"""
import json, os, sys, time
from pathlib import Path
import numpy as np
import vorlix_mesh as vm

where, rounds = Path(sys.argv[1]), int(sys.argv[2])
n = 200
points = np.arange(3.0 * n).reshape(-1, 3) / 7.0
faces = [[k % n, (k + 1) % n, (k + 2) % n] for k in range(300)]
owner = np.zeros(300, dtype=np.int64)
neighbour = np.ones(200, dtype=np.int64)
patches = {"wall": list(range(200, 300))}
nodes = (np.arange(3.0 * 60).reshape(-1, 3)).tolist()
quads = [[1, 2, 3, 4]] * 40

def per_call(f):
    f()
    t0 = time.perf_counter()
    for _ in range(rounds):
        f()
    return (time.perf_counter() - t0) / rounds

mesh = where / "polyMesh"
bdf = where / "deck.bdf"
text = None

def new_bdf():
    bdf.unlink(missing_ok=True)
    vm._write_bdf(bdf, nodes, quads, [], [], [], 0.01, [1])

def replaced_bdf():
    vm._write_bdf(bdf, nodes, quads, [], [], [], 0.01, [1])

out = {
    "polyMesh overwrite": per_call(lambda: vm.write_openfoam_polymesh(mesh, points, faces, owner, neighbour, patches)),
    "_write_bdf, new file": per_call(new_bdf),
    "_write_bdf, replaced file": per_call(replaced_bdf),
}
data = bdf.read_text()
plain = where / "plain.bdf"

def write_text():
    plain.write_text(data)

def write_text_synced():
    plain.write_text(data)
    fd = os.open(plain, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    fd = os.open(where, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)

out["Path.write_text"] = per_call(write_text)
out["Path.write_text + fsync"] = per_call(write_text_synced)
print(json.dumps(out))
"""


def readme_run(python, where):
    """(seconds into a new folder, seconds over the set that run wrote). Each
    run starts with everything earlier on the disk (os.sync), so that no run
    waits for the write-back of the one before."""
    cli = Path(python).parent / "vorlix-volume-mesh"
    out = where / "m6_case" / "constant" / "polyMesh"
    cmd = [str(cli), "-input", str(ROOT / "examples" / "m6_wing.fmt"), "-out_dir", str(out), "-L", "10",
           "-y_plus", "100", "-mach_number", "0.8395", "-reynolds_number", "11.72e6", "-ref_chord", "0.64607",
           "-N", "30", "-quiet"]
    seconds = []
    for _ in range(2):
        os.sync()
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, capture_output=True)
        seconds.append(time.perf_counter() - t0)
    return seconds


def small_run(python, where, rounds):
    """The small writes' times."""
    r = subprocess.run([python, "-c", SMALL, str(where), str(rounds)], check=True, capture_output=True, text=True)
    return json.loads(r.stdout)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--against", help="an interpreter with an earlier build of vorlix_mesh installed")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--rounds", type=int, default=200, help="small calls per timing")
    p.add_argument("--where", default=tempfile.gettempdir(), help="a folder on the disk to measure")
    p.add_argument("--small-only", action="store_true", help="skip the README command")
    args = p.parse_args()
    builds = {"this build": sys.executable}
    if args.against:
        builds["earlier build"] = args.against
    readme = {name: [] for name in builds}
    small = {name: [] for name in builds}
    for _ in range(args.repeat):
        for name, python in builds.items():
            work = Path(tempfile.mkdtemp(dir=args.where, prefix="vorlix_bench_"))
            try:
                if not args.small_only:
                    readme[name].append(readme_run(python, work))
                small[name].append(small_run(python, work, args.rounds))
            finally:
                shutil.rmtree(work)
    print(f"on {os.path.realpath(args.where)}, medians of {args.repeat} alternating runs")
    print(f"{'':28}" + "".join(f"{name:>16}" for name in builds))
    for k, what in enumerate(("README M6 command, new (s)", "README M6 command, over (s)")):
        if not args.small_only:
            print(f"{what:28}" + "".join(f"{statistics.median(r[k] for r in readme[n]):16.3f}" for n in builds))
    for key in small[next(iter(builds))][0]:
        cells = "".join(f"{statistics.median(r[key] for r in small[n]) * 1e6:16.0f}" for n in builds)
        print(f"{key + ' (us)':28}" + cells)


if __name__ == "__main__":
    main()
