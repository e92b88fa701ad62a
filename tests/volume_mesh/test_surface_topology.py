"""Polygon area vector, global and single-face orientation, edge
connectivity, the packed face table and the internal edge pairs."""

import sys

import numpy as np
import pytest

import vorlix_mesh as vm
from conftest import DATA, ClearingId


TET = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=float)
TET_OUT = [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]


def directed_edges(face):
    return [(face[i], face[(i + 1) % len(face)]) for i in range(len(face))]


def assert_consistent(faces):
    """Every edge used by exactly two faces is walked once in each direction."""
    uses = {}
    for f, face in enumerate(faces):
        for a, b in directed_edges(face):
            uses.setdefault((min(a, b), max(a, b)), []).append((a, b))
    for key, walks in uses.items():
        if len(walks) == 2:
            assert walks[0] != walks[1], key


def reversed_faces(faces, which):
    return [face[::-1] if i in which else list(face) for i, face in enumerate(faces)]


# --- _polygon_area_vector ----------------------------------------------------------

@pytest.mark.parametrize(
    "points, expected",
    [
        ([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], [0, 0, 1]),
        ([[0, 1, 0], [1, 1, 0], [1, 0, 0], [0, 0, 0]], [0, 0, -1]),
        ([[0, 0, 5], [2, 0, 5], [0, 3, 5]], [0, 0, 3]),
        ([[1, 0, 0], [0, 1, 0], [0, 0, 1]], [0.5, 0.5, 0.5]),
        ([[3, 4, 5], [6, 7, 9]], [0, 0, 0]),
        ([[3, 4, 5]], [0, 0, 0]),
        ([], [0, 0, 0]),
        (np.zeros((0, 3)), [0, 0, 0]),
        # any array of numbers, as np.asarray(points, dtype=float64) takes it
        (np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=object), [0, 0, 0.5]),
        (np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=np.longdouble), [0, 0, 0.5]),
    ],
)
def test_polygon_area_vector(points, expected):
    got = vm._polygon_area_vector(points)
    assert type(got) is np.ndarray and got.dtype == np.float64 and got.shape == (3,)
    np.testing.assert_array_equal(got, expected)


def test_polygon_area_vector_is_the_ordered_sum_about_the_origin():
    rng = np.random.default_rng(5)
    p = rng.standard_normal((7, 3)) * 1e3 + 1e6
    acc = np.zeros(3)
    for i in range(7):
        acc = acc + np.cross(p[i], p[(i + 1) % 7])
    np.testing.assert_array_equal(vm._polygon_area_vector(points=p), 0.5 * acc)
    # integer input gives floats
    assert vm._polygon_area_vector(np.array([[0, 0, 0], [2, 0, 0], [0, 2, 0]])).dtype == np.float64


# --- orient_faces_globally --------------------------------------------------------

@pytest.mark.parametrize(
    "vertices, faces, expected",
    [
        (TET, [[0, 1, 2], [0, 1, 3], [0, 3, 2], [1, 2, 3]], [[2, 1, 0], [0, 1, 3], [0, 3, 2], [1, 2, 3]]),
        (TET, TET_OUT, TET_OUT),
        (TET, [], []),
        (TET, [[0, 1, 2]], [[0, 1, 2]]),
        (TET, [[]], [[]]),
        # the same face twice comes back wound oppositely
        (TET, [[0, 1, 2], [0, 1, 2]], [[0, 1, 2], [2, 1, 0]]),
    ],
)
def test_orient_examples(vertices, faces, expected):
    before = [list(f) for f in faces]
    got = vm.orient_faces_globally(vertices, faces)
    assert got == expected
    assert faces == before
    assert all(g is not f for g, f in zip(got, faces))


def test_orient_components_are_labelled_and_scored_separately():
    shifted = TET + 10.0
    vertices = np.vstack([TET, shifted])
    inward = [[0, 1, 2], [0, 1, 3], [0, 3, 2], [1, 2, 3]]
    faces = inward + [[i + 4 for i in f] for f in TET_OUT]
    got = vm.orient_faces_globally(vertices, faces)
    assert got[:4] == [[2, 1, 0], [0, 1, 3], [0, 3, 2], [1, 2, 3]]
    assert got[4:] == faces[4:]


def test_orient_non_manifold_edge_couples_nothing():
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1]], dtype=float)
    faces = [[0, 1, 2], [0, 1, 3], [1, 0, 4]]
    # three one-face components, each scored on its own (a lone face scores ~0)
    got = vm.orient_faces_globally(vertices, faces)
    assert all(g in (f, f[::-1]) for g, f in zip(got, faces))
    single = [vm.orient_faces_globally(vertices, [f])[0] for f in faces]
    assert got == single


def test_orient_non_orientable_strip_is_accepted():
    ring = np.array([[np.cos(t), np.sin(t), 0.3 * np.sin(2 * t)] for t in np.linspace(0, 2 * np.pi, 5, endpoint=False)])
    faces = [[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 0], [4, 0, 1]]
    got = vm.orient_faces_globally(ring, faces)
    flipped = [g != f for g, f in zip(got, faces)]
    assert flipped in ([False, True, False, False, True], [True, False, True, True, False])


@pytest.mark.parametrize("same_direction", [True, False])
def test_orient_pair_relation(same_direction):
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 1]], dtype=float)
    second = [1, 0, 3] if not same_direction else [0, 1, 3]
    got = vm.orient_faces_globally(vertices, [[0, 1, 2], second])
    assert_consistent(got)


def test_orient_accepts_numpy_ids_and_tuples():
    faces = [np.array([0, 1, 2]), (0, 1, 3), [np.int64(0), 3, 2], [1, 2, 3]]
    got = vm.orient_faces_globally(TET, faces)
    assert [list(map(int, g)) for g in got] == [[2, 1, 0], [0, 1, 3], [0, 3, 2], [1, 2, 3]]
    assert all(type(g) is list for g in got)


@pytest.mark.parametrize("faces, error", [([[0, 1, 4]], IndexError), ([[0, -1, 2]], IndexError),
                                          ([[0, 1.0, 2]], IndexError), ([[0, None, 2]], TypeError),
                                          ([5], TypeError),
                                          # every face is copied before any entry is read
                                          ([[0, "a", 2], 5], TypeError)])
def test_orient_bad_ids(faces, error):
    with pytest.raises(error):
        vm.orient_faces_globally(TET, faces)


def test_orient_calls_area_vector_by_name(monkeypatch):
    calls = []
    original = vm._polygon_area_vector

    def spy(points):
        calls.append(np.array(points).shape)
        return original(points)

    monkeypatch.setattr(vm, "_polygon_area_vector", spy)
    assert vm.orient_faces_globally(TET, TET_OUT) == TET_OUT
    assert calls == [(3, 3)] * 4
    monkeypatch.setattr(vm, "_polygon_area_vector", lambda points: -original(points))
    assert vm.orient_faces_globally(TET, TET_OUT) == [f[::-1] for f in TET_OUT]


@pytest.mark.parametrize("name", [
    "even_sphere.fmt", "m6_small.fmt",
    # made here, wound outward; all but the torus are half bodies closed by
    # the plane z = 0, whose missing cap outweighs the rest of the open
    # score on wing_body
    "bwb", "wing_body", "l_prism", "torus",
])
def test_orient_real_surfaces_from_scrambled_windings(name, tmp_path):
    if name.endswith(".fmt"):
        path = DATA / name
    else:
        from march_surfaces import SURFACES, write_plot3d

        path = write_plot3d(tmp_path / f"{name}.fmt", SURFACES[name]("small"))
    v, faces, *_ = vm.read_plot3d_surface(path)
    rng = np.random.default_rng(11)
    scrambled = reversed_faces(faces, set(rng.choice(len(faces), len(faces) // 2, replace=False).tolist()))
    results = [vm.orient_faces_globally(v, start) for start in (scrambled, [f[::-1] for f in faces])]
    got = results[0]
    assert results[1] == got
    assert_consistent(got)
    # outward: the volume enclosed with the plane z = 0 (seen from the
    # origin, on the plane) is positive
    tris = np.array([[f[0], f[k], f[k + 1]] for f in got for k in range(1, len(f) - 1)])
    assert np.einsum("ij,ij->i", v[tris[:, 0]], np.cross(v[tris[:, 1]], v[tris[:, 2]])).sum() > 0.0
    if name.endswith(".fmt"):
        # one orientation for the whole surface, the outward one of the file
        assert got == faces


def test_orient_sphere_faces_all_point_outward():
    v, faces, *_ = vm.read_plot3d_surface(DATA / "even_sphere.fmt")
    got = vm.orient_faces_globally(v, [f[::-1] for f in faces])
    for face in got:
        p = v[face]
        assert np.dot(vm._polygon_area_vector(p), p.mean(axis=0)) > 0


def test_orient_large_grid_with_alternating_rows():
    # a 300 x 300 quad grid (a shallow bowl) with every other row of quads reversed
    n = 301
    ids = np.arange(n * n).reshape(n, n)
    quads = np.stack([ids[:-1, :-1], ids[:-1, 1:], ids[1:, 1:], ids[1:, :-1]], axis=-1).reshape(-1, 4)
    faces = [q[::-1].tolist() if (k // 300) % 2 else q.tolist() for k, q in enumerate(quads)]
    x, y = np.meshgrid(np.arange(n, dtype=float), np.arange(n, dtype=float))
    v = np.stack([x.ravel(), y.ravel(), 0.001 * (x.ravel() ** 2 + y.ravel() ** 2)], axis=1)
    got = np.array(vm.orient_faces_globally(v, faces))
    normals = np.cross(v[got[:, 2]] - v[got[:, 0]], v[got[:, 3]] - v[got[:, 1]])
    assert (normals[:, 2] > 0).all() or (normals[:, 2] < 0).all()
    assert_consistent(got.tolist()[:2000])


# --- _orient_face_outward -----------------------------------------------------------

SQUARE = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], dtype=float)


@pytest.mark.parametrize(
    "center, reversed_",
    [([0.5, 0.5, -1.0], False), ([0.5, 0.5, 1.0], True), ([7.0, -3.0, 0.0], False),
     ([0.5, 0.5, np.nan], False), (np.array([[0.5], [0.5], [2.0]]), True)],
)
def test_orient_face_outward(center, reversed_):
    face = [0, 1, 2, 3]
    got = vm._orient_face_outward(face, np.asarray(center, dtype=float), SQUARE)
    if reversed_:
        assert got == [3, 2, 1, 0] and got is not face
    else:
        assert got is face
    assert face == [0, 1, 2, 3]


def test_orient_face_outward_degenerate_faces_stay():
    same = np.zeros((3, 3))
    face = [0, 1, 2]
    assert vm._orient_face_outward(face, np.ones(3), same) is face
    empty = []
    assert vm._orient_face_outward(empty, np.ones(3), same) is empty


def test_orient_face_outward_keeps_entry_objects():
    face = [np.int64(0), 1, np.int32(2), 3]
    got = vm._orient_face_outward(face, np.array([0.5, 0.5, 1.0]), SQUARE)
    assert got == [3, 2, 1, 0] and type(got[1]) is np.int32 and type(got[3]) is np.int64


@pytest.mark.parametrize("face", [(0, 1, 2), None, type("L", (list,), {})([0, 1, 2])])
def test_orient_face_outward_face_must_be_exactly_a_list(face):
    with pytest.raises(TypeError) as info:
        vm._orient_face_outward(face, np.zeros(3), SQUARE)
    assert str(info.value).startswith("Argument 'face' has incorrect type (expected list, got ")


@pytest.mark.parametrize("face, error", [([0, 1, 4], IndexError), ([0, -1, 2], IndexError), ([0, 1.0, 2], IndexError)])
def test_orient_face_outward_bad_ids(face, error):
    with pytest.raises(error):
        vm._orient_face_outward(face, np.zeros(3), SQUARE)


def test_orient_face_outward_order_of_checks(monkeypatch):
    # the rows are gathered (ids checked) first, the area vector comes next,
    # and the cell centre is used last
    with pytest.raises(IndexError):
        vm._orient_face_outward([0, 9, 2], None, SQUARE)
    calls = []
    original = vm._polygon_area_vector
    monkeypatch.setattr(vm, "_polygon_area_vector", lambda points: calls.append(len(points)) or original(points))
    with pytest.raises(ValueError) as info:
        vm._orient_face_outward([0, 1, 2], np.zeros(4), SQUARE)
    assert str(info.value) == "cell_center must hold 3 coordinates, got 4"
    assert calls == [3]
    face = [0, 1, 2, 3]
    assert vm._orient_face_outward(face, [0.5, 0.5, 1], SQUARE.astype(object)) == [3, 2, 1, 0]


def test_orient_face_outward_calls_area_vector_by_name(monkeypatch):
    original = vm._polygon_area_vector
    monkeypatch.setattr(vm, "_polygon_area_vector", lambda points: -original(points))
    face = [0, 1, 2, 3]
    assert vm._orient_face_outward(face, np.array([0.5, 0.5, -1.0]), SQUARE) == [3, 2, 1, 0]


# --- build_connectivity -------------------------------------------------------------

def test_connectivity_two_triangles():
    n2f, ue, n2e, f2e, e2f = vm.build_connectivity(4, [[0, 1, 2], [2, 1, 3]])
    assert ue == [(0, 1), (1, 2), (0, 2), (1, 3), (2, 3)]
    assert f2e == [[0, 1, 2], [1, 3, 4]]
    assert e2f == [[0], [0, 1], [0], [1], [1]]
    assert n2f == [[0], [0, 1], [0, 1], [1]]
    assert n2e == [[0, 2], [0, 1, 3], [1, 2, 4], [3, 4]]
    assert all(type(k) is tuple and all(type(i) is int for i in k) for k in ue)


@pytest.mark.parametrize(
    "n_nodes, faces, expected",
    [
        (3, [], ([[], [], []], [], [[], [], []], [], [])),
        (0, [[]], ([], [], [], [[]], [])),
        (-2, [], ([], [], [], [], [])),
        (8, [[5, 5, 6]], ([[], [], [], [], [], [0, 0], [0], []], [(5, 5), (5, 6)],
                          [[], [], [], [], [], [0, 0, 1], [1], []], [[0, 1, 1]], [[0], [0, 0]])),
        (8, [[7]], ([[]] * 7 + [[0]], [(7, 7)], [[]] * 7 + [[0, 0]], [[0]], [[0]])),
        (3, [[2, 1]], ([[], [0], [0]], [(1, 2)], [[], [0], [0]], [[0, 0]], [[0, 0]])),
        (3, [[0, 1, 0, 2]], ([[0, 0], [0], [0]], [(0, 1), (0, 2)], [[0, 1], [0], [1]], [[0, 0, 1, 1]],
                             [[0, 0], [0, 0]])),
        (3, [[0, 1, 2], [0, 2, 1]], ([[0, 1], [0, 1], [0, 1]], [(0, 1), (1, 2), (0, 2)],
                                     [[0, 2], [0, 1], [1, 2]], [[0, 1, 2], [2, 1, 0]], [[0, 1], [0, 1], [0, 1]])),
        (4, [[0, 1, 2], [1, 0, 3], [0, 1, 2]], ([[0, 1, 2], [0, 1, 2], [0, 2], [1]],
                                                [(0, 1), (1, 2), (0, 2), (0, 3), (1, 3)],
                                                [[0, 2, 3], [0, 1, 4], [1, 2], [3, 4]],
                                                [[0, 1, 2], [0, 3, 4], [0, 1, 2]],
                                                [[0, 1, 2], [0, 2], [0, 2], [1], [1]])),
    ],
)
def test_connectivity_cases(n_nodes, faces, expected):
    assert vm.build_connectivity(n_nodes, faces) == expected


def test_connectivity_accepts_numpy_entries_and_faces():
    got = vm.build_connectivity(4, [np.array([0, 1, 2]), (np.int64(2), np.int32(1), 3)])
    assert got == vm.build_connectivity(4, [[0, 1, 2], [2, 1, 3]])
    assert all(type(i) is int for k in got[1] for i in k)


@pytest.mark.parametrize(
    "n_nodes, faces, error, message",
    [
        (3, [[0, 1, 3]], IndexError, "list index out of range"),
        (0, [[0]], IndexError, "list index out of range"),
        (3, [[0, -1, 2]], IndexError, "list index out of range"),
        (3, [[0, 1.0, 2]], TypeError, "list indices must be integers or slices, not float"),
        (3, [[0, 10**30, 2]], IndexError, "cannot fit 'int' into an index-sized integer"),
        (3, [5], TypeError, "object of type 'int' has no len()"),
        (3, 5, TypeError, "'int' object is not iterable"),
        # the edges take a face's entries by position
        (3, [{0, 1, 2}], TypeError, "'set' object is not subscriptable"),
    ],
)
def test_connectivity_errors(n_nodes, faces, error, message):
    with pytest.raises(error) as info:
        vm.build_connectivity(n_nodes, faces)
    assert str(info.value) == message


@pytest.mark.parametrize("n_nodes, type_name", [(True, "bool"), (np.int64(4), "numpy.int64"), (4.0, "float"),
                                                (None, "NoneType")])
def test_connectivity_n_nodes_must_be_exactly_int(n_nodes, type_name):
    with pytest.raises(TypeError) as info:
        vm.build_connectivity(n_nodes, [])
    assert str(info.value) == f"Argument 'n_nodes' has incorrect type (expected int, got {type_name})"


@pytest.mark.parametrize("name", ["even_sphere.fmt", "m6_small.fmt"])
def test_connectivity_counts_on_real_surfaces(name):
    v, faces, *_ = vm.read_plot3d_surface(DATA / name)
    n2f, ue, n2e, f2e, e2f = vm.build_connectivity(len(v), faces)
    total = sum(map(len, faces))
    assert sum(map(len, n2f)) == sum(map(len, f2e)) == sum(map(len, e2f)) == total
    assert sum(map(len, n2e)) == 2 * len(ue)
    assert len(set(ue)) == len(ue) and all(a < b for a, b in ue)
    # edge ids in first-encounter order
    seen = {}
    for face in faces:
        for a, b in directed_edges(face):
            seen.setdefault((min(a, b), max(a, b)), len(seen))
    assert list(seen) == ue
    for e, fs in enumerate(e2f):
        assert fs == sorted(fs)
        for f in fs:
            assert e in f2e[f]


def test_connectivity_of_a_hub_node_and_a_large_grid_matches_a_walk_of_the_faces():
    # Node 0 is the smaller end of hundreds of edges (a fan of 300 triangles
    # closed by a ring of quads), beside a grid large enough to be split
    # between threads; a self edge and a repeated id too.
    fan = [[0, 1 + k, 1 + (k + 1) % 300] for k in range(300)]
    ring = [[1 + k, 1 + (k + 1) % 300, 301 + (k + 1) % 300, 301 + k] for k in range(300)]
    side = 120
    base = 601
    grid = [[base + i * side + j, base + (i + 1) * side + j, base + (i + 1) * side + j + 1, base + i * side + j + 1]
            for i in range(side - 1) for j in range(side - 1)]
    odd = [[5], [7, 7, 8], [0, 150, 0, 299]]
    faces = ring[::2] + fan + grid + odd + ring[1::2]
    n = base + side * side
    n2f, ue, n2e, f2e, e2f = vm.build_connectivity(n, faces)
    ids = {}
    walks = []
    for f, face in enumerate(faces):
        row = []
        for i, a in enumerate(face):
            b = face[(i + 1) % len(face)]
            row.append(ids.setdefault((min(a, b), max(a, b)), len(ids)))
        walks.append(row)
    assert ue == list(ids)
    assert f2e == walks
    faces_of = [[] for _ in ids]
    for f, row in enumerate(walks):
        for e in row:
            faces_of[e].append(f)
    assert e2f == faces_of
    assert n2e[0] == sorted(e for e, (a, b) in enumerate(ue) for end in (a, b) if end == 0)


# --- build_face_csr -----------------------------------------------------------------

@pytest.mark.parametrize(
    "faces, offsets, indices",
    [
        ([], [0], []),
        ([[0, 1, 2], [2, 1, 3, 4]], [0, 3, 7], [0, 1, 2, 2, 1, 3, 4]),
        ([[0, 1, 2], [], [3, 4, 5]], [0, 3, 3, 6], [0, 1, 2, 3, 4, 5]),
        (([np.int64(7), 2.7, True],), [0, 3], [7, 2, 1]),
        ([np.array([4, 5, 6])], [0, 3], [4, 5, 6]),
        ([[-3, 2**63 - 1]], [0, 2], [-3, 2**63 - 1]),
        # a face needs a length and integer indexing, nothing more
        ([{0: 5, 1: 6}], [0, 2], [5, 6]),
    ],
)
def test_face_csr(faces, offsets, indices):
    off, idx = vm.build_face_csr(faces)
    for arr, want in ((off, offsets), (idx, indices)):
        assert arr.dtype == np.int64 and arr.ndim == 1 and arr.flags.c_contiguous and arr.flags.writeable
        assert arr.tolist() == want


class GrowingFaces:
    """A face sequence whose iteration yields more than its length."""

    def __init__(self, faces, length):
        self.faces, self.length = faces, length

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.faces)


class HugeFace:
    """A face that claims 2**62 entries."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        raise IndexError(i)


class ChangingFaces:
    """A face sequence whose faces change between two iterations."""

    def __init__(self, first, second):
        self.passes = [first, second]

    def __len__(self):
        return len(self.passes[0])

    def __iter__(self):
        return iter(self.passes.pop(0))


@pytest.mark.parametrize(
    "faces, error, message",
    [
        ((f for f in [[0, 1, 2]]), TypeError, None),
        ([5], TypeError, "object of type 'int' has no len()"),
        ([["a", 1, 2]], TypeError, "an integer is required"),
        ([[2**63, 1, 2]], OverflowError, "Python int too large to convert to C long"),
        (GrowingFaces([[0, 1, 2], [3, 4, 5]], 1), IndexError, "Out of bounds on buffer access (axis 0)"),
        (ChangingFaces([[0, 1, 2]], [[0, 1, 2, 3]]), IndexError, "Out of bounds on buffer access (axis 0)"),
        (ChangingFaces([[0, 1, 2]], [[0, 1]]), IndexError, "Out of bounds on buffer access (axis 0)"),
        # lengths whose sum leaves the 64-bit range
        ([HugeFace()] * 3, MemoryError, None),
        ([HugeFace()], ValueError, None),
    ],
)
def test_face_csr_errors(faces, error, message):
    with pytest.raises(error) as info:
        vm.build_face_csr(faces)
    if message:
        assert str(info.value) == message


# --- build_internal_edge_pairs --------------------------------------------------------

@pytest.mark.parametrize(
    "unique_edges, edge_to_faces, rows",
    [
        ([(0, 1), (1, 2), (0, 2), (1, 3), (2, 3)], [[0], [0, 1], [0], [1], [1]], [[1, 2, 0, 1]]),
        ([(0, 1), (1, 2)], [[0], [0, 1, 2]], []),
        ([(0, 1)], [[]], []),
        ([(3, 8)], [[5, 5]], [[3, 8, 5, 5]]),
        ([(0, 1), (1, 2)], [(0, 4), np.array([2, 3]), [9]], [[0, 1, 0, 4], [1, 2, 2, 3]]),
        ([[np.int64(1), 2.9]], [[0.5, True]], [[1, 2, 0, 1]]),
        ([(0, 1)], [{0: 3, 1: 4}], [[0, 1, 3, 4]]),
        ([], [], []),
    ],
)
def test_internal_edge_pairs(unique_edges, edge_to_faces, rows):
    got = vm.build_internal_edge_pairs(unique_edges, edge_to_faces)
    assert got.dtype == np.int64 and got.shape == (len(rows), 4)
    assert got.tolist() == rows


@pytest.mark.parametrize(
    "unique_edges, edge_to_faces, error, message",
    [
        ([(0, 1, 2)], [[0, 1]], ValueError, "too many values to unpack (expected 2)"),
        ([(0,)], [[0, 1]], ValueError, "need more than 1 value to unpack"),
        ([()], [[0, 1]], ValueError, "need more than 0 values to unpack"),
        ([iter([0])], [[0, 1]], ValueError, "need more than 1 value to unpack"),
        ([(0, 1), (1, 2)], [[0, 1]], IndexError, None),
        ([(0, 2**64)], [[0, 1]], OverflowError, "Python int too large to convert to C long"),
        # the overflow is reported at the end, after every row was unpacked
        ([(0, 2**64), (1, 2, 3)], [[0, 1], [0, 1]], ValueError, "too many values to unpack (expected 2)"),
    ],
)
def test_internal_edge_pairs_errors(unique_edges, edge_to_faces, error, message):
    with pytest.raises(error) as info:
        vm.build_internal_edge_pairs(unique_edges, edge_to_faces)
    if message:
        assert str(info.value) == message


def test_internal_edge_pairs_on_closed_surface():
    v, faces, *_ = vm.read_plot3d_surface(DATA / "even_sphere.fmt")
    n2f, ue, n2e, f2e, e2f = vm.build_connectivity(len(v), faces)
    rows = vm.build_internal_edge_pairs(ue, e2f)
    assert rows.shape == (len(ue), 4)
    assert rows[:, :2].tolist() == [list(k) for k in ue]
    assert (rows[:, 2] < rows[:, 3]).all()
    assert rows[:, 2:].tolist() == e2f


# --- ids whose conversion changes the lists being read -------------------------------

def clearing_face():
    face = [0, 1, 2, 3] * 8
    face[1] = ClearingId(face, 1)
    return face


def clearing_faces():
    faces = [[0, 1, 2] for _ in range(40)]
    faces[1][1] = ClearingId(faces, 1)
    return faces


@pytest.mark.parametrize(
    "call",
    [
        lambda: vm.orient_faces_globally(SQUARE, [clearing_face()]),
        lambda: vm.orient_faces_globally(SQUARE, clearing_faces()),
        lambda: vm.build_connectivity(4, [clearing_face()]),
        lambda: vm.build_connectivity(4, clearing_faces()),
        lambda: vm.build_face_csr([clearing_face()]),
        lambda: vm.build_face_csr(clearing_faces()),
        lambda: vm.build_internal_edge_pairs([(0, 1)] * 40, clearing_faces()),
        lambda: vm._orient_face_outward(clearing_face(), np.zeros(3), SQUARE),
    ],
)
def test_lists_emptied_while_their_ids_are_read(call):
    # the process survives; the call either finishes or raises a host error
    try:
        call()
    except (IndexError, ValueError):
        pass


def test_orient_reads_its_own_copies():
    face = clearing_face()
    got = vm.orient_faces_globally(SQUARE, [face])
    assert face == [] and len(got[0]) == 32


@pytest.mark.parametrize("name", ["orient_faces_globally", "build_connectivity"])
def test_engine_checks_replacement_lists_emptied_while_read(monkeypatch, name):
    original = getattr(vm, name)

    def replacement(*args):
        result = original(*args)
        rows = result if name == "orient_faces_globally" else result[0]
        first = [list(x) for x in rows] + [[0]] * 40
        first[0] = [first[0][0]] * 40
        first[0][0] = ClearingId(first[0], first[0][1])
        if name == "orient_faces_globally":
            return first[:1]
        return (first[:4],) + tuple(result[1:])

    monkeypatch.setattr(vm, name, replacement)
    try:
        vm.extrude_layers(SQUARE, [[0, 1, 2, 3]], n_layers=1, d0=0.1, total_distance=0.1, diffuse_start=1.0)
    except (IndexError, ValueError, RuntimeError):
        pass
