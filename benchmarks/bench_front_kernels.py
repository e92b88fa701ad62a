"""Timing of the marching-front kernels on a surface of about a million nodes.

Times `smooth_node_normals_explicit` (10 sweeps over a 10-ring stencil by
default) and the three layer-band measures (`compute_layer_cell_volumes`,
`compute_layer_cell_centers`, `compute_layer_max_non_orthogonality`) on a
wavy structured quad surface, and prints nodes per second, the stencil's
memory and the bandwidth of the smoothing's gathers next to a plain
memory-bandwidth reference measured in the same run (NumPy copy and
NumPy sum over arrays far larger than the caches).

    PYTHONPATH=build/dev:src python benchmarks/bench_front_kernels.py [--side 1000] [--rings 10] [--sweeps 10]
"""
import argparse
import time

import numpy as np

import vorlix_mesh as vm


def wavy_grid(side):
    """side x side nodes on z = 0.05 sin(3x) cos(2y) over [0, 4] x [0, 4]; quads, packed."""
    u = np.linspace(0.0, 4.0, side)
    x, y = np.meshgrid(u, u)
    points = np.column_stack([x.ravel(), y.ravel(), 0.05 * np.sin(3 * x.ravel()) * np.cos(2 * y.ravel())])
    ids = np.arange(side * side, dtype=np.int64).reshape(side, side)
    quads = np.stack([ids[:-1, :-1], ids[:-1, 1:], ids[1:, 1:], ids[1:, :-1]], axis=-1).reshape(-1, 4)
    offsets = np.arange(0, 4 * quads.shape[0] + 1, 4, dtype=np.int64)
    indices = quads.ravel().copy()
    # Unique edges: horizontal then vertical grid lines.
    h = np.column_stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()])
    v = np.column_stack([ids[:-1, :].ravel(), ids[1:, :].ravel()])
    edges = np.concatenate([h, v])
    # Internal edge pairs [a, b, f0, f1]: edges shared by two quads.
    nq = side - 1
    fid = np.arange(nq * nq, dtype=np.int64).reshape(nq, nq)
    vert_inner = np.column_stack([ids[:-1, 1:-1].ravel(), ids[1:, 1:-1].ravel(),
                                  fid[:, :-1].ravel(), fid[:, 1:].ravel()])
    horz_inner = np.column_stack([ids[1:-1, :-1].ravel(), ids[1:-1, 1:].ravel(),
                                  fid[:-1, :].ravel(), fid[1:, :].ravel()])
    pairs = np.ascontiguousarray(np.concatenate([vert_inner, horz_inner]))
    return points, quads, offsets, indices, edges, pairs


def best_of(repeat, fn):
    best = float("inf")
    result = None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def bandwidth_reference(nbytes):
    a = np.ones(nbytes // 8, dtype=np.float64)
    b = np.empty_like(a)
    t_copy, _ = best_of(3, lambda: np.copyto(b, a))
    t_sum, _ = best_of(3, lambda: a.sum())
    return 2 * a.nbytes / t_copy, a.nbytes / t_sum


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--side", type=int, default=1000, help="grid side; nodes = side^2")
    ap.add_argument("--rings", type=int, default=10)
    ap.add_argument("--sweeps", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    points, quads, offsets, indices, edges, pairs = wavy_grid(args.side)
    n = points.shape[0]
    print(f"surface: {n} nodes, {quads.shape[0]} quads, {pairs.shape[0]} internal edges")

    t = time.perf_counter()
    faces = quads.tolist()
    normals, areas = vm.compute_face_geometry(points, faces)
    node_to_faces = [[] for _ in range(n)]
    for f, quad in enumerate(faces):
        for v in quad:
            node_to_faces[v].append(f)
    node_normals = vm.compute_node_normals(n, node_to_faces, normals, face_areas=areas)
    support = vm.compute_node_area_support(n, node_to_faces, areas)
    print(f"set-up (face geometry, node normals, support): {time.perf_counter() - t:.2f} s")

    t = time.perf_counter()
    one_ring = vm.build_node_neighbors(n, edges.tolist())
    t1 = time.perf_counter()
    k_ring = vm.build_k_ring_neighbors(one_ring, args.rings)
    t2 = time.perf_counter()
    nbr_offsets, nbr_indices = vm.build_neighbor_csr(k_ring)
    t3 = time.perf_counter()
    del k_ring
    entries = nbr_indices.shape[0]
    print(f"stencil: {args.rings}-ring, {entries} entries ({entries / n:.1f} per node); "
          f"one-ring {t1 - t:.2f} s, k-ring {t2 - t1:.2f} s, packing {t3 - t2:.2f} s")
    host_bytes = nbr_offsets.nbytes + nbr_indices.nbytes
    # The engine keeps rows as runs of consecutive ids ({first, count}, int32
    # each, with their offsets and an order of the rows) when they average
    # three ids or more per run, else as int32 ids.
    starts = np.ones(entries, dtype=bool)
    starts[1:] = np.diff(nbr_indices) != 1
    starts[nbr_offsets[:-1][nbr_offsets[:-1] < nbr_offsets[1:]]] = True
    runs = int(np.count_nonzero(starts))
    as_runs = runs > 0 and entries >= 3 * runs
    native_bytes = nbr_offsets.nbytes + (8 * runs + nbr_offsets.nbytes + 4 * n if as_runs else 4 * entries)
    print(f"stencil memory: {host_bytes / 2**20:.1f} MiB as the host's int64 offsets + indices, "
          f"{native_bytes / 2**20:.1f} MiB in the engine's native form "
          f"({f'{runs} runs of {entries / runs:.1f} ids' if as_runs else 'int32 ids'})")

    ref_copy, ref_read = bandwidth_reference(1 << 30)
    print(f"memory bandwidth reference (1 GiB, one thread): copy {ref_copy / 1e9:.1f} GB/s (read + write), "
          f"sum {ref_read / 1e9:.1f} GB/s (read)")

    t_smooth, _ = best_of(args.repeat, lambda: vm.smooth_node_normals_explicit(
        node_normals, nbr_offsets=nbr_offsets, nbr_indices=nbr_indices, node_area_support=support,
        n_sweeps=args.sweeps, relaxation=1.0))
    per_sweep = t_smooth / args.sweeps
    # Bytes a sweep gathers: every stencil entry's id (8 bytes here) and its neighbour's
    # weighted normal and weight (32 bytes), plus per node its offsets, its own normal,
    # the new normal written and the weighted copy built (8 + 24 + 24 + 32 bytes).
    gathered = entries * (8 + 32) + n * (8 + 24 + 24 + 32)
    streamed = entries * 8 + n * (8 + 24 + 24 + 32)  # what must come from memory at least
    print(f"smooth_node_normals_explicit: {args.sweeps} sweeps in {t_smooth:.3f} s, "
          f"{n * args.sweeps / t_smooth / 1e6:.2f} M node-sweeps/s, {n / t_smooth / 1e6:.3f} M nodes/s "
          f"(all sweeps), {entries / per_sweep / 1e9:.2f} G stencil entries/s")
    print(f"  gathers {gathered / per_sweep / 1e9:.1f} GB/s counted in full, memory stream "
          f"{streamed / per_sweep / 1e9:.1f} GB/s = {100 * streamed / per_sweep / ref_read:.0f} % of the read "
          f"reference")

    lower = points
    upper = np.ascontiguousarray(points + 0.01 * node_normals)
    t_vol, vols = best_of(args.repeat, lambda: vm.compute_layer_cell_volumes(lower, upper, offsets, indices))
    t_cen, cens = best_of(args.repeat, lambda: vm.compute_layer_cell_centers(lower, upper, offsets, indices))
    previous = np.ascontiguousarray(cens - 0.01 * np.array([0.0, 0.0, 1.0]))
    t_no, theta = best_of(args.repeat, lambda: vm.compute_layer_max_non_orthogonality(
        lower, upper, cens, pairs, offsets, indices, previous_centers=previous))
    nf = quads.shape[0]
    print(f"compute_layer_cell_volumes: {t_vol * 1e3:.1f} ms, {nf / t_vol / 1e6:.1f} M cells/s, "
          f"{n / t_vol / 1e6:.1f} M nodes/s (min volume {vols.min():.3e})")
    print(f"compute_layer_cell_centers: {t_cen * 1e3:.1f} ms, {nf / t_cen / 1e6:.1f} M cells/s, "
          f"{n / t_cen / 1e6:.1f} M nodes/s")
    print(f"compute_layer_max_non_orthogonality: {t_no * 1e3:.1f} ms, {n / t_no / 1e6:.1f} M nodes/s "
          f"({pairs.shape[0]} side faces + {nf} interfaces, max {theta:.3f} deg)")
    total = t_vol + t_cen + t_no
    print(f"band measures together: {total * 1e3:.1f} ms per trial, {n / total / 1e6:.1f} M nodes/s")


if __name__ == "__main__":
    main()
