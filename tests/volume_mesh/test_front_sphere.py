"""The front kernels together on a real closed surface (the six-block unit sphere)."""

import numpy as np
import pytest

import vorlix_mesh as vm
from conftest import DATA

DATA = DATA / "even_sphere.fmt"


@pytest.fixture(scope="module")
def sphere():
    """Points, outward quads, node-to-face rows and unique edges of the sphere surface."""
    tokens = DATA.read_text().split()
    nblocks = int(tokens[0])
    dims = [tuple(int(t) for t in tokens[1 + 3 * b:4 + 3 * b]) for b in range(nblocks)]
    pos = 1 + 3 * nblocks
    points, faces = [], []
    for ni, nj, nk in dims:
        count = ni * nj * nk
        xyz = np.array(tokens[pos:pos + 3 * count], dtype=float).reshape(3, count).T
        pos += 3 * count
        base = len(points)
        points.extend(xyz.tolist())
        for j in range(nj - 1):
            for i in range(ni - 1):
                a = base + j * ni + i
                faces.append([a, a + 1, a + ni + 1, a + ni])
    points = np.array(points)
    # Merge the points the blocks share along their seams.
    _, first, inverse = np.unique(np.round(points, 9), axis=0, return_index=True, return_inverse=True)
    order = np.argsort(first)
    remap = np.empty_like(order)
    remap[order] = np.arange(order.size)
    points = points[first[order]]
    faces = [[int(remap[inverse.ravel()[v]]) for v in f] for f in faces]
    # Turn every face outward (the centroid points away from the centre of the sphere).
    normals, _ = vm.compute_face_geometry(points, faces)
    faces = [f if normals[k] @ points[f].mean(axis=0) > 0 else f[::-1] for k, f in enumerate(faces)]
    node_to_faces = [[] for _ in range(len(points))]
    edges, seen = [], set()
    for k, f in enumerate(faces):
        for i, v in enumerate(f):
            node_to_faces[v].append(k)
            key = (min(v, f[(i + 1) % 4]), max(v, f[(i + 1) % 4]))
            if key not in seen:
                seen.add(key)
                edges.append(key)
    return points, faces, node_to_faces, edges


def test_sphere_front_kernels_work_together(sphere):
    points, faces, node_to_faces, edges = sphere
    n = len(points)
    assert n == 98 and len(faces) == 96 and len(edges) == 192  # closed: V - E + F = 2

    normals, areas = vm.compute_face_geometry(points, faces)
    assert 0.9 * 4 * np.pi < areas.sum() < 4 * np.pi
    node_normals = vm.compute_node_normals(n, node_to_faces, normals, face_areas=areas)
    radial = points / np.linalg.norm(points, axis=1)[:, None]
    assert np.einsum("ij,ij->i", node_normals, radial).min() > 0.97
    support = vm.compute_node_area_support(n, node_to_faces, areas)
    assert support.sum() == pytest.approx(4 * areas.sum())  # every quad counted at its four corners

    offsets, indices = vm.build_neighbor_csr(vm.build_k_ring_neighbors(vm.build_node_neighbors(n, edges), 2))
    sizes = np.diff(offsets)
    # Cubed sphere: the 8 corners are 3-valent (2-ring of 3 + 6 nodes), their 24 neighbours miss one
    # node of the regular 2-ring (11), every other node has the regular 12.
    assert (sizes == 9).sum() == 8 and (sizes == 11).sum() == 24 and (sizes == 12).sum() == n - 32
    smoothed = vm.smooth_node_normals_explicit(node_normals, offsets, indices, support, 5, 1.0)
    np.testing.assert_allclose(np.linalg.norm(smoothed, axis=1), 1.0, rtol=1e-14)
    assert np.einsum("ij,ij->i", smoothed, radial).min() > 0.97

    face_offsets = np.arange(0, 4 * len(faces) + 1, 4, dtype=np.int64)
    face_indices = np.array(faces, dtype=np.int64).ravel()
    upper = points + 0.1 * smoothed
    volumes = vm.compute_layer_cell_volumes(points, upper, face_offsets, face_indices)
    assert volumes.min() > 0
    # The band's cells fill the shell between the two closed surfaces.
    inner = sum(np.linalg.det(points[[f[0], f[1], f[2]]]) + np.linalg.det(points[[f[0], f[2], f[3]]])
                for f in faces) / 6
    outer = sum(np.linalg.det(upper[[f[0], f[1], f[2]]]) + np.linalg.det(upper[[f[0], f[2], f[3]]])
                for f in faces) / 6
    assert volumes.sum() == pytest.approx(outer - inner, rel=1e-9)
    centers = vm.compute_layer_cell_centers(points, upper, face_offsets, face_indices)
    edge_faces = {}
    for k, f in enumerate(faces):
        for i in range(4):
            edge_faces.setdefault((min(f[i], f[(i + 1) % 4]), max(f[i], f[(i + 1) % 4])), []).append(k)
    pairs = np.array([[a, b, *fs] for (a, b), fs in edge_faces.items()], dtype=np.int64)
    assert pairs.shape == (192, 4)
    theta = vm.compute_layer_max_non_orthogonality(points, upper, centers, pairs, face_offsets, face_indices)
    assert 0.0 < theta < 30.0
    previous = vm.compute_layer_cell_centers(points - 0.1 * smoothed, points, face_offsets, face_indices)
    assert vm.compute_layer_max_non_orthogonality(points, upper, centers, pairs, face_offsets, face_indices,
                                                  previous_centers=previous) >= theta
    # Turned inward, every cell is inverted.
    inward = vm.compute_layer_cell_volumes(points, points - 0.1 * smoothed, face_offsets, face_indices)
    assert inward.max() < 0
