"""The volume road on several threads: the same bytes, numbers, lines and errors as on one."""
import multiprocessing
import re

import numpy as np
import pytest

import vorlix_mesh
from conftest import DATA, POLYMESH_FILES, polymesh_bytes


def timings_masked(text):
    return re.sub(r"\d+\.\d+ s\b", "X s", text)


def run_m6(tmp_path, monkeypatch, capsys, threads, **kw):
    monkeypatch.setenv("OMP_NUM_THREADS", str(threads))
    out = tmp_path / f"t{threads}"
    result = vorlix_mesh.extrude_volume_mesh(
        input=str(DATA / "m6_small.fmt"), out_dir=str(out), L=0.5, N=12, d0=4.23e-4, sym_axis="z", **kw
    )
    printed = capsys.readouterr().out.replace(str(out), "OUT")
    stats = {k: v for k, v in result["stats"].items() if not k.startswith("runtime_")}
    return polymesh_bytes(out), stats, timings_masked(printed)


@pytest.mark.parametrize("kw", [{}, {"mesh_2d": False, "hyperbolic_sweeps": 3, "neighbor_rings": 4}])
def test_m6_same_files_stats_and_lines_for_any_thread_count(tmp_path, monkeypatch, capsys, kw):
    # One thread runs every loop on the calling thread: the serial road.
    serial = run_m6(tmp_path, monkeypatch, capsys, 1, **kw)
    for threads in (4, 3):
        files, stats, printed = run_m6(tmp_path, monkeypatch, capsys, threads, **kw)
        for name in POLYMESH_FILES:
            assert files[name] == serial[0][name], name
        assert stats == serial[1]
        assert printed == serial[2]


def band(n_side, lift):
    """A flat n_side x n_side quad grid and the same grid lifted by `lift`."""
    t = np.linspace(0.0, 1.0, n_side)
    x, y = np.meshgrid(t, t, indexing="ij")
    lower = np.stack([x.ravel(), y.ravel(), np.zeros(x.size)], axis=1)
    upper = lower + np.array([0.0, 0.0, lift])
    i, j = np.meshgrid(np.arange(n_side - 1), np.arange(n_side - 1), indexing="ij")
    v0 = (i * n_side + j).ravel()
    quads = np.stack([v0, v0 + n_side, v0 + n_side + 1, v0 + 1], axis=1).astype(np.int64)
    offsets = np.arange(0, 4 * len(quads) + 1, 4, dtype=np.int64)
    return lower, upper, offsets, quads.ravel().copy()


def test_band_kernels_equal_on_one_and_many_threads(monkeypatch):
    lower, upper, offsets, ids = band(120, 0.01)
    upper[:, :2] += np.random.default_rng(5).normal(scale=1e-3, size=(len(upper), 2))
    faces = ids.reshape(-1, 4).tolist()
    results = []
    for threads in ("1", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        volumes = vorlix_mesh.compute_layer_cell_volumes(lower, upper, offsets, ids)
        centers = vorlix_mesh.compute_layer_cell_centers(lower, upper, offsets, ids)
        normals, areas = vorlix_mesh.compute_face_geometry(upper, faces)
        results.append((volumes.tobytes(), centers.tobytes(), normals.tobytes(), areas.tobytes()))
    assert results[0] == results[1]


@pytest.mark.parametrize("threads", ["1", "5"])
def test_first_bad_id_is_reported_whatever_the_thread_count(monkeypatch, threads):
    # Two bad ids far apart: a serial loop meets the one in the lower face first.
    monkeypatch.setenv("OMP_NUM_THREADS", threads)
    lower, upper, offsets, ids = band(120, 0.01)
    ids[4 * 9000 + 2] = 10**9
    ids[4 * 13000] = 777777
    with pytest.raises(IndexError, match="1000000000"):
        vorlix_mesh.compute_layer_cell_volumes(lower, upper, offsets, ids)


def test_k_ring_rows_equal_on_one_and_many_threads(monkeypatch):
    # 40,000 nodes: more than one wave of node blocks on a few threads.
    lower, _, offsets, ids = band(200, 0.0)
    conn = vorlix_mesh.build_connectivity(len(lower), ids.reshape(-1, 4).tolist())
    one_ring = vorlix_mesh.build_node_neighbors(len(lower), conn[1])
    rings = []
    for threads in ("1", "3"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        rows = vorlix_mesh.build_k_ring_neighbors(one_ring, 3)
        rings.append([np.asarray(r).tolist() for r in rows])
    assert rings[0] == rings[1]


def _child_volumes(queue):
    lower, upper, offsets, ids = band(120, 0.02)
    queue.put(float(vorlix_mesh.compute_layer_cell_volumes(lower, upper, offsets, ids).sum()))


def test_forked_child_runs_threaded_loops(monkeypatch):
    # The parent's helper threads do not exist in a forked child: its loops
    # must still finish.
    monkeypatch.setenv("OMP_NUM_THREADS", "4")
    lower, upper, offsets, ids = band(120, 0.02)
    expected = float(vorlix_mesh.compute_layer_cell_volumes(lower, upper, offsets, ids).sum())
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_child_volumes, args=(queue,))
    child.start()
    child.join(60)
    if child.is_alive():
        child.kill()
        pytest.fail("the forked child hung in a threaded loop")
    assert child.exitcode == 0
    assert queue.get(timeout=5) == expected
