"""k-ring stencils with ring counts far beyond what a surface needs.

On the 98-point sphere (tests/data/even_sphere.fmt) every node
reaches the whole surface within a few rings; a ring count of 10, 100 or
10^5 must cost about the same, since a node's expansion stops at the first
ring that adds no node. Prints, per ring count, the time of
`build_k_ring_neighbors` next to a plain-Python breadth-first search over
sets (the loop a user would write, with the same early stop) and, when
SciPy is installed, `scipy.sparse.csgraph.shortest_path` with the ring
count as its limit.

    python benchmarks/bench_k_ring_saturation.py [--repeat 20]
"""
import argparse
import time
from pathlib import Path

import numpy as np

import vorlix_mesh as vm

SPHERE = Path(__file__).resolve().parents[1] / "tests" / "data" / "even_sphere.fmt"


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def python_k_ring(one_ring, k):
    rows = [r.tolist() for r in one_ring]
    out = []
    for nid, row in enumerate(rows):
        visited = {nid, *row}
        frontier = set(row)
        expanded = set(row)
        for _ in range(k - 1):
            nxt = {nb for node in frontier for nb in rows[node] if nb not in visited}
            if not nxt:
                break
            expanded |= nxt
            visited |= nxt
            frontier = nxt
        expanded.discard(nid)
        out.append(np.array(sorted(expanded), dtype=np.int64))
    return out


def scipy_k_ring(one_ring, k):
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import shortest_path

    n = len(one_ring)
    rows = np.repeat(np.arange(n), [len(r) for r in one_ring])
    graph = csr_matrix((np.ones(rows.size), (rows, np.concatenate(one_ring))), shape=(n, n))
    dist = shortest_path(graph, unweighted=True, limit=k)
    return [np.flatnonzero((d > 0) & np.isfinite(d)) for d in dist]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    vertices, faces, *_ = vm.read_plot3d_surface(SPHERE)
    conn = vm.build_connectivity(len(vertices), faces)
    one_ring = vm.build_node_neighbors(len(vertices), conn[1])
    try:
        import scipy  # noqa: F401
        have_scipy = True
    except ImportError:
        have_scipy = False
    print(f"sphere: {len(vertices)} nodes, {len(faces)} faces")
    for k in (10, 100, 10**5):
        t_vm, ours = best_of(args.repeat, lambda: vm.build_k_ring_neighbors(one_ring, k))
        t_py, ref = best_of(max(1, args.repeat // 10), lambda: python_k_ring(one_ring, k))
        assert all(np.array_equal(a, b) for a, b in zip(ours, ref))
        line = (f"rings={k:>6}: build_k_ring_neighbors {t_vm * 1e3:8.3f} ms, "
                f"Python sets {t_py * 1e3:8.3f} ms")
        if have_scipy:
            t_sp, sp = best_of(max(1, args.repeat // 10), lambda: scipy_k_ring(one_ring, k))
            assert all(np.array_equal(a, b) for a, b in zip(ours, sp))
            line += f", SciPy shortest_path {t_sp * 1e3:8.3f} ms"
        print(line + f"  ({sum(len(r) for r in ours) / len(ours):.1f} neighbours per node)")


if __name__ == "__main__":
    main()
