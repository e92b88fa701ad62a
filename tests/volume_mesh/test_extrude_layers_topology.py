"""extrude_layers: prism numbering, face orientation, upper-triangular face
order, patches and the 2-D side planes."""

import numpy as np
import pytest

import vorlix_mesh as vm
from conftest import DATA
from extrude_walls import tube


SQUARE_V = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], float)
SQUARE_F = [[0, 1, 2, 3]]
TWO_V = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 1, 0], [1, 1, 0], [2, 1, 0]], float)
TWO_F = [[0, 1, 4, 3], [1, 2, 5, 4]]


def march(vertices, faces, n_layers=1, d0=0.1, **kw):
    kw.setdefault("diffuse_start", 1.0)
    return vm.extrude_layers(vertices, faces, n_layers=n_layers, d0=d0, total_distance=d0 * n_layers, **kw)


def as_lists(mesh):
    points, faces, owner, neighbour, patches, _ = mesh
    return points, faces, owner.tolist(), neighbour.tolist(), patches


CASES = {
    "square N=1": (SQUARE_V, SQUARE_F, 1, {
        "faces": [[3, 2, 1, 0], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [4, 7, 3, 0]],
        "owner": [0] * 6, "neighbour": [],
        "patches": {"innerWall": [0], "outerWall": [1], "sideWall": [2, 3, 4, 5]}}),
    "square N=2": (SQUARE_V, SQUARE_F, 2, {
        "faces": [[4, 5, 6, 7], [3, 2, 1, 0], [8, 9, 10, 11], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6],
                  [4, 7, 3, 0], [4, 5, 9, 8], [5, 6, 10, 9], [6, 7, 11, 10], [8, 11, 7, 4]],
        "owner": [0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1], "neighbour": [1],
        "patches": {"innerWall": [1], "outerWall": [2], "sideWall": list(range(3, 11))}}),
    "two squares N=1": (TWO_V, TWO_F, 1, {
        "faces": [[1, 4, 10, 7], [3, 4, 1, 0], [4, 5, 2, 1], [6, 7, 10, 9], [7, 8, 11, 10], [0, 1, 7, 6],
                  [9, 10, 4, 3], [6, 9, 3, 0], [1, 2, 8, 7], [2, 5, 11, 8], [10, 11, 5, 4]],
        "owner": [0, 0, 1, 0, 1, 0, 0, 0, 1, 1, 1], "neighbour": [1],
        "patches": {"innerWall": [1, 2], "outerWall": [3, 4], "sideWall": list(range(5, 11))}}),
    # Internal faces by (owner, neighbour): the layer-1 side face (owner 2)
    # comes after the interfaces of cells 0 and 1, not before them.
    "two squares N=2": (TWO_V, TWO_F, 2, {
        "faces": [[1, 4, 10, 7], [6, 7, 10, 9], [7, 8, 11, 10], [7, 10, 16, 13],
                  [3, 4, 1, 0], [4, 5, 2, 1], [12, 13, 16, 15], [13, 14, 17, 16],
                  [0, 1, 7, 6], [9, 10, 4, 3], [6, 9, 3, 0], [1, 2, 8, 7], [2, 5, 11, 8], [10, 11, 5, 4],
                  [6, 7, 13, 12], [15, 16, 10, 9], [12, 15, 9, 6], [7, 8, 14, 13], [8, 11, 17, 14],
                  [16, 17, 11, 10]],
        "owner": [0, 0, 1, 2, 0, 1, 2, 3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3], "neighbour": [1, 2, 3, 3],
        "patches": {"innerWall": [4, 5], "outerWall": [6, 7], "sideWall": list(range(8, 20))}}),
}


@pytest.mark.parametrize("name", list(CASES))
def test_small_meshes(name):
    v, f, n_layers, want = CASES[name]
    points, faces, owner, neighbour, patches = as_lists(march(v, f, n_layers))
    n = len(v)
    assert points.shape == (n * (n_layers + 1), 3)
    for k in range(n_layers + 1):
        assert np.array_equal(points[k * n:(k + 1) * n], v + [0, 0, 0.1 * k])
    assert faces == want["faces"]
    assert owner == want["owner"]
    assert neighbour == want["neighbour"]
    assert patches == want["patches"] and list(patches) == list(want["patches"])


def test_non_manifold_edge_gets_no_side_face():
    # Three quads on the edge (0, 1).
    v = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [1, -1, 0], [0, -1, 0], [1, 0, 1], [0, 0, 1]], float)
    f = [[0, 1, 2, 3], [1, 0, 5, 4], [0, 1, 6, 7]]
    _, faces, owner, _, _, stats = march(v, f, 1, d0=0.01, non_orth_tol=89.0)
    side = {tuple(sorted(x)) for x in faces if len(x) == 4}
    assert (0, 1, 8, 9) not in side
    # Edges with one face each get their side face: 3 faces x 3 open edges.
    assert len(faces) == 2 * 3 + 9


def test_2d_side_planes():
    v, f = tube(8, 0.0, 10.0)
    points, faces, owner, neighbour, patches, stats = march(v, f, 3, d0=0.05, mesh_2d=True,
                                                            symmetry_axis="z")
    assert list(patches) == ["innerWall", "outerWall", "sideWall1", "sideWall2"]
    assert len(patches["sideWall1"]) == len(patches["sideWall2"]) == 3 * 8
    assert all(points[i, 1] == 0.0 for fid in patches["sideWall1"] for i in faces[fid])
    assert all(points[i, 1] == 10.0 for fid in patches["sideWall2"] for i in faces[fid])
    # Every point keeps exactly its wall y.
    assert np.array_equal(points[:, 1], np.tile(v[:, 1], 4))
    assert stats["mesh_2d"] is True and stats["symmetry_axis"] is None
    check_closed_cells(points, faces, owner, neighbour, 3 * 8)


@pytest.mark.parametrize("y0, y1, shift, fits", [
    # The plane tolerance is 1e-8 times the largest |y| of the wall, at least 1e-8.
    (0.0, 10.0, 9e-8, True),
    (0.0, 10.0, 1.1e-7, False),
    (-0.5, 0.5, 9e-9, True),
    (-0.5, 0.5, 1.1e-8, False),
])
def test_2d_side_plane_tolerance(y0, y1, shift, fits):
    v, f = tube(8, y0, y1)
    v[8, 1] += shift  # one point of the y1 ring off its plane
    if fits:
        *_, patches, _ = march(v, f, 1, d0=0.05, mesh_2d=True)
        assert len(patches["sideWall1"]) == len(patches["sideWall2"]) == 8
    else:
        with pytest.raises(ValueError, match="2d_mesh expects every boundary edge"):
            march(v, f, 1, d0=0.05, mesh_2d=True)


def test_2d_edge_off_the_side_planes(capsys):
    with pytest.raises(ValueError) as err:
        march(TWO_V, TWO_F, 1, mesh_2d=True, verbose=True)
    assert str(err.value) == ("2d_mesh expects every boundary edge to lie on either the first or second "
                              "fixed-y symmetry plane.")
    assert capsys.readouterr().out.splitlines()[-1] == "[extrude] assembling topology layer..."


def check_closed_cells(points, faces, owner, neighbour, n_cells):
    """Every cell is closed (its outward face area vectors sum to zero), every
    face points out of its owner and the internal faces are in
    upper-triangular order."""
    n_int = len(neighbour)
    areas = np.zeros((len(faces), 3))
    centres = np.zeros((len(faces), 3))
    for i, face in enumerate(faces):
        p = points[face]
        areas[i] = 0.5 * np.cross(p, np.roll(p, -1, axis=0)).sum(axis=0)
        centres[i] = p.mean(axis=0)
    total = np.zeros((n_cells, 3))
    np.add.at(total, owner, areas)
    np.add.at(total, neighbour, -areas[:n_int])
    scale = np.abs(areas).max()
    assert np.abs(total).max() <= 1e-9 * scale
    cell_pts = [set() for _ in range(n_cells)]
    for i, face in enumerate(faces):
        cell_pts[owner[i]].update(face)
        if i < n_int:
            cell_pts[neighbour[i]].update(face)
    cell_centre = np.array([points[sorted(s)].mean(axis=0) for s in cell_pts])
    assert (np.einsum("ij,ij->i", areas, centres - cell_centre[owner]) > 0).all()
    assert (np.asarray(neighbour) > np.asarray(owner[:n_int])).all()
    keys = list(zip(owner[:n_int], neighbour))
    assert keys == sorted(keys)


def test_closed_sphere_cells():
    vertices, faces, *_ = vm.read_plot3d_surface(str(DATA / "even_sphere.fmt"))
    n_layers = 4
    points, foam_faces, owner, neighbour, patches, stats = vm.extrude_layers(
        vertices, faces, n_layers=n_layers, d0=0.01, total_distance=0.1, diffuse_start=0.02)
    n_cells = n_layers * len(faces)
    assert stats["cells"] == n_cells
    assert list(patches) == ["innerWall", "outerWall"]  # a closed wall has no side patch
    check_closed_cells(points, foam_faces, owner.tolist(), neighbour.tolist(), n_cells)
    # The march goes outward: every level lies outside the one below.
    radius = np.linalg.norm(points, axis=1).reshape(n_layers + 1, -1)
    assert (np.diff(radius, axis=0) > 0).all()
