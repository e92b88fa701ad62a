"""What staging an airfoil file costs a script that calls it often: this
build against an earlier one (--against PYTHON, an interpreter with that
build installed), beside Path.write_text of the same bytes (what a script
would do that writes the file itself, keeping nothing).

For each build, in a fresh folder holding tests/data/airfoils/e387.dat:
- a repeat call on a file that holds the rewrite already (a second
  prepare_airfoil_profile of the same profile), time per call, and that
  time over the time of numpy.loadtxt reading the same file (in the same
  run, so that the ratio holds on a busy machine);
- the first call after the user saved a new version (the 200-point output
  saved again by another tool), with N versions kept already (made by real
  calls, one edit each), for each N of --kept.

Medians of --repeat runs; the machine may be shared.

    python benchmarks/bench_airfoil_rewrite.py [--against /path/to/old/venv/bin/python] [--kept 2 30 100]
"""
import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

RUN = r"""
import json, os, sys, time, statistics
from pathlib import Path
import numpy as np
import vorlix_mesh as vm

source, where, repeat = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3])
kept_counts = [int(k) for k in sys.argv[4].split(",")]
text = source.read_text()
out = {}

def edited(k):
    # A user's version: the program's 200-point output saved again by
    # another tool (six decimals), one point moved a little.
    rows = [line.split() for line in output.splitlines()[1:]]
    rows[k % len(rows)][1] = str(float(rows[k % len(rows)][1]) + 1e-5)
    return f"E387 edit {k}\n" + "".join(f"{float(x):.6f} {float(y):.6f}\n" for x, y in rows)

def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start

folder = where / "repeat"
folder.mkdir()
(folder / "e387.dat").write_text(text)
vm.prepare_airfoil_profile("e387", profiles_dir=str(folder))
output = (folder / "e387.dat").read_text()
repeat_times, loadtxt_times = [], []
for _ in range(repeat):  # interleaved: both see the machine as it is
    repeat_times.append(timed(lambda: vm.prepare_airfoil_profile("e387", profiles_dir=str(folder))))
    loadtxt_times.append(timed(lambda: np.loadtxt(folder / "e387.dat", skiprows=1)))
out["repeat call (ms)"] = 1e3 * statistics.median(repeat_times)
out["numpy.loadtxt of the file (ms)"] = 1e3 * statistics.median(loadtxt_times)
out["repeat call / numpy.loadtxt"] = statistics.median(repeat_times) / statistics.median(loadtxt_times)
for n in kept_counts:
    times = []
    for r in range(repeat):
        folder = where / f"kept{n}-{r}"
        folder.mkdir()
        path = folder / "e387.dat"
        for k in range(n):
            path.write_text(edited(k))
            vm.prepare_airfoil_profile("e387", profiles_dir=str(folder))
        path.write_text(edited(n))
        times.append(timed(lambda: vm.prepare_airfoil_profile("e387", profiles_dir=str(folder))))
    out[f"first call after an edit, {n} kept (ms)"] = 1e3 * statistics.median(times)
folder = where / "plain"
folder.mkdir()
data = text
out["Path.write_text (ms)"] = 1e3 * statistics.median(
    timed(lambda: (folder / "e387.dat").write_text(data)) for _ in range(repeat))
print(json.dumps(out))
"""


def measure(python, repeat, kept):
    with tempfile.TemporaryDirectory() as where:
        r = subprocess.run([python, "-c", RUN, str(ROOT / "tests" / "data" / "airfoils" / "e387.dat"), where,
                            str(repeat), ",".join(map(str, kept))], capture_output=True, text=True, check=True)
    return json.loads(r.stdout)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--against", help="an interpreter with an earlier build of vorlix_mesh installed")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--kept", type=int, nargs="+", default=[2, 30, 100])
    args = p.parse_args()
    builds = {"this build": sys.executable}
    if args.against:
        builds["earlier build"] = args.against
    results = {name: measure(python, args.repeat, args.kept) for name, python in builds.items()}
    print(f"medians of {args.repeat} runs")
    print(f"{'':44}" + "".join(f"{name:>15}" for name in results))
    for key in next(iter(results.values())):
        print(f"{key:44}" + "".join(f"{results[name][key]:15.2f}" for name in results))


if __name__ == "__main__":
    main()
