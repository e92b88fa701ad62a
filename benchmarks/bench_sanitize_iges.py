"""Throughput of the IGES repair copy (sanitize_iges) against the plain
Python loop a user would write for the same repair.

Writes synthetic IGES files of 80-column records (start, global, directory
entries and parameter data, a third of the parameter records holding empty
parameters, as OpenVSP writes them), repairs each with both and checks that
the copies are identical.

Run from the repository root after installing:
    python benchmarks/bench_sanitize_iges.py [--records N]
"""

import argparse
import tempfile
import time
from pathlib import Path

import vorlix_mesh as vm


def python_repair(src: Path, dst: Path) -> None:
    out = []
    for line in src.read_text().splitlines():
        if len(line) >= 80 and line[72] == "P":
            data = line[:72]
            while ",," in data:
                data = data.replace(",,", ",0.0,")
            line = data.ljust(72) + line[72:]
        out.append(line)
    dst.write_text("\n".join(out) + "\n")


def write_iges(path: Path, n_records: int) -> None:
    lines = ["OpenVSP IGES export".ljust(72) + "S      1",
             "1H,,1H;,4Hwing,9Hwing.iges;".ljust(72) + "G      1"]
    n_dir = max(2, n_records // 10)
    for i in range(n_dir):
        lines.append(f"     128{i * 2 + 1:8d}       0       0       0       0       0       000000000".ljust(72)
                     + f"D{i + 1:7d}")
    for i in range(n_records - n_dir):
        if i % 3 == 0:
            data = f"128,1,1,3,3,0,0,1,0,0,,,{i * 0.001:.6f},0.25,,0.5,1.0,1.0;"
        else:
            data = f"{i * 0.0137:.9E},{-i * 0.0021:.9E},{i * 1e-5:.9E},1.0,"
        lines.append(data[:64].ljust(64) + f"{2 * (i % n_dir) + 1:8d}" + f"P{i + 1:7d}")
    lines.append("S      1G      1D" + f"{n_dir:7d}P{n_records - n_dir:7d}".ljust(56) + "T      1")
    path.write_text("\n".join(lines) + "\n")


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, nargs="*", default=[10_000, 100_000, 1_000_000])
    args = parser.parse_args()
    print(f"{'records':>10} {'MB':>8} {'sanitize_iges s':>16} {'Python loop s':>14} {'speed-up':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        for n in args.records:
            src = tmp / "wing.iges"
            write_iges(src, n)
            ours = best_of(lambda: vm.sanitize_iges(src), 3)
            theirs = best_of(lambda: python_repair(src, tmp / "python.iges"), 3)
            assert (tmp / "wing_pygeo.iges").read_bytes() == (tmp / "python.iges").read_bytes()
            mb = src.stat().st_size / 1e6
            print(f"{n:>10} {mb:>8.1f} {ours:>16.3f} {theirs:>14.3f} {theirs / ours:>8.1f}x")


if __name__ == "__main__":
    main()
