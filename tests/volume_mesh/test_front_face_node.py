"""Face geometry, node normals and node area support."""
import math

import numpy as np
import pytest

import vorlix_mesh as vm
from conftest import ClearingId

SQUARE = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [0.0, 1.0, 0.0]])


def reference_face_geometry(points, faces):
    """The area-vector sum written out in the kernel's order of operations."""
    normals, areas = [], []
    for face in faces:
        ax = ay = az = 0.0
        n = len(face)
        for j in range(n):
            xa, ya, za = (float(c) for c in points[face[j]])
            xb, yb, zb = (float(c) for c in points[face[(j + 1) % n]])
            ax += ya * zb - za * yb
            ay += za * xb - xa * zb
            az += xa * yb - ya * xb
        ax *= 0.5
        ay *= 0.5
        az *= 0.5
        mag = math.sqrt(ax * ax + ay * ay + az * az)
        areas.append(mag)
        normals.append((ax / mag, ay / mag, az / mag) if mag > 1e-14 else (0.0, 0.0, 0.0))
    return normals, areas


@pytest.mark.parametrize(
    "face, normal, area",
    [
        ([0, 1, 2, 3], (0.0, 0.0, 1.0), 1.0),
        ([3, 2, 1, 0], (0.0, 0.0, -1.0), 1.0),
        ([0, 1, 1, 2], (0.0, 0.0, 1.0), 0.5),  # a repeated id is taken as listed
        ([0, 1, 2], (0.0, 0.0, 1.0), 0.5),
        ([], (0.0, 0.0, 0.0), 0.0),
        ([2], (0.0, 0.0, 0.0), 0.0),
        ([0, 2], (0.0, 0.0, 0.0), 0.0),
        ([1, 2], (0.0, 0.0, 0.0), 0.0),
    ],
)
def test_face_geometry_worked_examples(face, normal, area):
    points = SQUARE + np.array([3.7, -2.1, 0.9])  # off the origin: one- and two-entry faces must still cancel
    normals, areas = vm.compute_face_geometry(points, [face])
    assert normals.shape == (1, 3) and areas.shape == (1,)
    assert normals.dtype == np.float64 and areas.dtype == np.float64
    if len(face) < 3:
        assert areas[0] == 0.0  # exactly, not approximately
        assert normals[0].tolist() == [0.0, 0.0, 0.0]
    else:
        np.testing.assert_allclose(areas[0], area, rtol=0, atol=1e-12)
        np.testing.assert_allclose(normals[0], normal, atol=1e-12)


def test_face_geometry_matches_reference_on_a_warped_surface():
    rng = np.random.default_rng(5)
    points = rng.normal(size=(40, 3)) * [3.0, 1.0, 0.2] + [10.0, -4.0, 2.0]
    faces = [list(rng.choice(40, size=int(k), replace=False)) for k in rng.integers(3, 8, size=60)]
    faces.append([])
    normals, areas = vm.compute_face_geometry(points, faces)
    ref_normals, ref_areas = reference_face_geometry(points, faces)
    assert areas.tolist() == ref_areas  # same order of operations: bit for bit
    assert normals.tolist() == [list(n) for n in ref_normals]


def test_face_geometry_threshold_nan_and_id_types():
    # Area exactly 1e-14 keeps a zero normal; slightly larger gets a unit normal.
    tiny = np.array([[0.0, 0.0, 0.0], [2e-14, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 1.0 + 1e-6, 0.0]])
    normals, areas = vm.compute_face_geometry(tiny, [[0, 1, 2]])
    assert areas[0] == 1e-14 and normals[0].tolist() == [0.0, 0.0, 0.0]
    normals, areas = vm.compute_face_geometry(tiny, [[0, 1, 3]])
    assert areas[0] > 1e-14 and normals[0].tolist() == [0.0, 0.0, 1.0]
    nan_pts = SQUARE.copy()
    nan_pts[2, 0] = np.nan
    normals, areas = vm.compute_face_geometry(nan_pts, [[0, 1, 2, 3]])
    assert np.isnan(areas[0]) and normals[0].tolist() == [0.0, 0.0, 0.0]
    # NumPy integers, tuples and arrays as faces, floats truncated by int().
    a = vm.compute_face_geometry(SQUARE, [(np.int64(0), np.int32(1), 2, 3)])
    b = vm.compute_face_geometry(SQUARE, (np.array([0, 1, 2, 3]),))
    c = vm.compute_face_geometry(SQUARE, [[0.2, 1.9, 2.5, 3.0]])
    for res in (a, b, c):
        assert res[1].tolist() == [1.0] and res[0].tolist() == [[0.0, 0.0, 1.0]]
    normals, areas = vm.compute_face_geometry(SQUARE, [])
    assert normals.shape == (0, 3) and areas.shape == (0,)


@pytest.mark.parametrize(
    "vertices, exc, text",
    [
        (SQUARE.astype(np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (SQUARE.astype(np.int64), ValueError, "Buffer dtype mismatch"),
        (SQUARE.ravel(), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (np.asfortranarray(SQUARE), ValueError, "ndarray is not C-contiguous"),
        (SQUARE.tolist(), TypeError, "expected numpy.ndarray, got list"),
        (None, TypeError, "expected numpy.ndarray, got NoneType"),
        (np.zeros((4, 2)), ValueError, "3 columns"),
    ],
)
def test_face_geometry_refuses_bad_vertices(vertices, exc, text):
    with pytest.raises(exc) as info:
        vm.compute_face_geometry(vertices, [[0, 1, 2]])
    assert text in str(info.value)


def test_face_geometry_reads_only_the_first_three_columns():
    wide = np.hstack([SQUARE, np.full((4, 2), 7.0)])
    faces = [[0, 1, 2, 3], [3, 2, 1], []]
    got = vm.compute_face_geometry(wide, faces)
    want = vm.compute_face_geometry(SQUARE, faces)
    assert got[0].tolist() == want[0].tolist() and got[1].tolist() == want[1].tolist()
    # Faces that name no point read no column at all.
    normals, areas = vm.compute_face_geometry(np.zeros((0, 0)), [[], []])
    assert normals.tolist() == [[0.0, 0.0, 0.0]] * 2 and areas.tolist() == [0.0, 0.0]


def test_face_geometry_refuses_read_only_vertices_and_bad_ids():
    ro = SQUARE.copy()
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="buffer source array is read-only"):
        vm.compute_face_geometry(ro, [[0, 1, 2]])
    for face in ([0, 1, 4], [0, -1, 2], [0, 1, 10**6]):
        with pytest.raises(IndexError):
            vm.compute_face_geometry(SQUARE, [face])
    with pytest.raises(OverflowError):
        vm.compute_face_geometry(SQUARE, [[0, 1, 2**70]])
    with pytest.raises(TypeError):
        vm.compute_face_geometry(SQUARE, [[0, 1, None]])
    with pytest.raises(TypeError):
        vm.compute_face_geometry(SQUARE, (f for f in [[0, 1, 2]]))  # no length
    with pytest.raises(TypeError):
        vm.compute_face_geometry(SQUARE, [{0, 1, 2}])  # not indexable


# --- node normals -------------------------------------------------------------

S10 = math.sqrt(10.0)


@pytest.mark.parametrize(
    "normals, areas, expected",
    [
        ([[1, 0, 0], [0, 1, 0]], None, [1 / math.sqrt(2), 1 / math.sqrt(2), 0]),
        ([[0, 0, 1], [0, 0, -1]], None, [0, 0, 1]),
        ([[1, 0, 0], [0, 1, 0]], [1.0, 3.0], [3 / S10, 1 / S10, 0]),  # inverse-area weights
        ([[0, 0, 0], [1, 0, 0]], [0.0, 1.0], [0, 0, 1]),  # length 1 / (1e14 + 1) is below 1e-14
        ([[0, 0, 0], [1, 0, 0]], [0.0, 0.5], [1, 0, 0]),  # length 2 / (1e14 + 2) is above
        ([[0, 0, 0], [0, 0, 0]], [0.0, 0.0], [0, 0, 1]),
        ([[1, 0, 0], [0, 1, 0]], [np.nan, 3.0], [1 / math.sqrt(2), 1 / math.sqrt(2), 0]),  # NaN weight sum
        ([[1, 0, 0], [0, 1, 0]], [np.inf, np.inf], [1 / math.sqrt(2), 1 / math.sqrt(2), 0]),  # zero weights
        ([[0, 1, 0], [0, 0, 1]], [1.0, 1e-20], [0, 1e-14, 1]),  # floored area: weight 1e14
    ],
)
def test_node_normal_worked_examples(normals, areas, expected):
    fn = np.array(normals, dtype=float)
    fa = None if areas is None else np.array(areas)
    out = vm.compute_node_normals(1, [[0, 1]], fn, face_areas=fa)
    assert out.shape == (1, 3) and out.dtype == np.float64
    np.testing.assert_allclose(out[0], np.array(expected) / np.linalg.norm(expected), rtol=1e-12, atol=1e-15)


def test_node_normals_repeats_empty_rows_negative_ids_and_extra_rows():
    fn = np.array([[1.0, 0, 0], [0, 1.0, 0]])
    fa = np.array([1.0, 1.0])
    out = vm.compute_node_normals(4, [[0, 0, 1], [], [-1], [1, 0], [7, 7]], fn, fa)  # row 4 is not read
    np.testing.assert_allclose(out[0], np.array([2, 1, 0]) / math.sqrt(5))  # a face listed twice counts twice
    assert out[1].tolist() == [0.0, 0.0, 1.0]
    assert out[2].tolist() == [0.0, 1.0, 0.0]  # -1 selects from the end, as an array index does
    assert vm.compute_node_normals(0, [], fn).shape == (0, 3)
    # Nothing but empty rows: the face arrays are never looked at.
    assert vm.compute_node_normals(2, [[], ()], None).tolist() == [[0, 0, 1], [0, 0, 1]]


def test_node_normals_match_a_plain_numpy_reference():
    rng = np.random.default_rng(7)
    fn = rng.normal(size=(30, 3))
    fn /= np.linalg.norm(fn, axis=1)[:, None]
    fa = rng.uniform(0.1, 2.0, size=30)
    rows = [list(rng.integers(0, 30, size=int(k))) for k in rng.integers(0, 6, size=25)]
    out = vm.compute_node_normals(25, rows, fn, face_areas=fa)
    ref = np.zeros((25, 3))
    for v, row in enumerate(rows):
        if row:
            w = 1.0 / np.maximum(fa[row], 1e-14)
            ref[v] = (fn[row] * w[:, None]).sum(axis=0) / w.sum()
    mag = np.linalg.norm(ref, axis=1)
    good = mag > 1e-14
    ref[good] /= mag[good][:, None]
    ref[~good] = [0.0, 0.0, 1.0]
    np.testing.assert_allclose(out, ref, rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda fn, fa: vm.compute_node_normals(3, [[0], [1]], fn, fa), IndexError),  # too few rows
        (lambda fn, fa: vm.compute_node_normals(1, [[2]], fn, fa), IndexError),  # face id beyond F
        (lambda fn, fa: vm.compute_node_normals(1, [[-3]], fn, fa), IndexError),  # below -F
        (lambda fn, fa: vm.compute_node_normals(-1, [], fn, fa), ValueError),
        (lambda fn, fa: vm.compute_node_normals(1, [[0]], fn.tolist(), fa), TypeError),
        (lambda fn, fa: vm.compute_node_normals(1, [[0]], fn[:, :2].copy(), fa), ValueError),
        (lambda fn, fa: vm.compute_node_normals(True, [[0]], fn, fa), TypeError),
        (lambda fn, fa: vm.compute_node_normals(np.int64(1), [[0]], fn, fa), TypeError),
        (lambda fn, fa: vm.compute_node_area_support(2, [[0]], fa), IndexError),
        (lambda fn, fa: vm.compute_node_area_support(1, [[5]], fa), IndexError),
        (lambda fn, fa: vm.compute_node_area_support(-2, [], fa), ValueError),
        (lambda fn, fa: vm.compute_node_area_support(1, [[0]], [1.0, 2.0]), TypeError),
        (lambda fn, fa: vm.compute_node_area_support(1.0, [[0]], fa), TypeError),
    ],
)
def test_node_kernels_refuse_bad_input(call, exc):
    fn = np.array([[1.0, 0, 0], [0, 1.0, 0]])
    fa = np.array([1.0, 2.0])
    with pytest.raises(exc):
        call(fn, fa)


@pytest.mark.parametrize(
    "rows, normals, areas, expected",
    [
        # Each face array is indexed on its own: longer or shorter areas are fine while the ids fit both.
        ([[0, 1]], [[1, 0, 0], [0, 1, 0]], [1.0, 3.0, 99.0], [3, 1, 0]),
        ([[0]], [[1, 0, 0], [0, 1, 0]], [1.0], [1, 0, 0]),
        # -1 is the last normal but the last of the (longer) areas: weights 1 and 1/3.
        ([[0, -1]], [[1, 0, 0], [0, 1, 0]], [1.0, 99.0, 3.0], [3, 1, 0]),
        ([[0, 1]], [[1, 0, 0], [0, 1, 0]], [1.0], IndexError("index 1 is out of bounds for axis 0 with size 1")),
        ([[0, -2]], [[1, 0, 0], [0, 1, 0]], [1.0], IndexError("index -2 is out of bounds for axis 0 with size 1")),
        # Node after node: a row's errors come before the next row is read ...
        ([[5]], [[1, 0, 0]], [1.0], IndexError("index 5 is out of bounds for axis 0 with size 1")),
        ([[0]], "not an array", [1.0], TypeError("face_normals")),
        # ... and the normals are indexed before the areas are looked at.
        ([[5], [0]], [[1, 0, 0]], "not an array", IndexError("index 5 is out of bounds")),
        ([[0], [0]], [[1, 0, 0]], "not an array", TypeError("face_areas")),
    ],
)
def test_node_normals_index_each_face_array_as_an_array_index(rows, normals, areas, expected):
    fn = np.array(normals, dtype=float) if isinstance(normals, list) else normals
    fa = np.array(areas) if isinstance(areas, list) else areas
    n = 2  # row 1 is missing where only one row is given
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            vm.compute_node_normals(n, rows, fn, face_areas=fa)
        assert str(expected) in str(info.value)
    else:
        out = vm.compute_node_normals(len(rows), rows, fn, face_areas=fa)
        np.testing.assert_allclose(out[0], np.array(expected) / np.linalg.norm(expected), rtol=1e-15)


def test_ids_that_empty_the_lists_being_read():
    face = [0, None, 2, 3]
    face[1] = ClearingId(face, 1)
    with pytest.raises(IndexError, match="list index out of range"):
        vm.compute_face_geometry(SQUARE, [face])
    faces = [[0, None, 2], [0, 1, 2]]
    faces[0][1] = ClearingId(faces, 1)
    normals, areas = vm.compute_face_geometry(SQUARE, faces)  # the second face is gone: it stays empty
    assert areas.tolist() == [0.5, 0.0]
    row = [0, None, 0]
    row[1] = ClearingId(row, 0)
    with pytest.raises(IndexError, match="list index out of range"):
        vm.compute_node_normals(1, [row], np.eye(3))
    rows = [[0, None], [0]]
    rows[0][1] = ClearingId(rows, 0)
    with pytest.raises(IndexError, match="list index out of range"):
        vm.compute_node_area_support(2, rows, np.ones(1))


def test_node_area_support():
    fa = np.array([0.5, 2.0, 0.25])
    out = vm.compute_node_area_support(4, [[0, 1], [], [2, 2], [-1, 0]], fa)
    assert out.dtype == np.float64
    assert out.tolist() == [2.5, 0.0, 0.5, 0.75]
    assert vm.compute_node_area_support(0, [], fa).shape == (0,)
