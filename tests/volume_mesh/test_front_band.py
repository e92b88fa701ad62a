"""Layer-band measures: cell volumes, cell centres and maximum non-orthogonality."""
import math

import numpy as np
import pytest

import vorlix_mesh as vm

SQUARE = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [0.0, 1.0, 0.0]])
CCW = [0, 1, 2, 3]
CW = [3, 2, 1, 0]


def table(faces):
    offsets = np.zeros(len(faces) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(f) for f in faces])
    indices = np.array([v for f in faces for v in f], dtype=np.int64)
    return offsets, indices


def tet(a, b, c):
    return (a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2])
            + a[2] * (b[0] * c[1] - b[1] * c[0])) / 6.0


def reference_volumes(lower, upper, faces):
    L, U = lower.tolist(), upper.tolist()
    out = []
    for f in faces:
        vol = 0.0
        if len(f) >= 3:
            for p in range(1, len(f) - 1):
                vol += tet(U[f[0]], U[f[p]], U[f[p + 1]])
                vol += tet(L[f[0]], L[f[p + 1]], L[f[p]])
            for p in range(len(f)):
                v1, v2 = f[p], f[(p + 1) % len(f)]
                vol += tet(L[v1], L[v2], U[v2])
                vol += tet(L[v1], U[v2], U[v1])
        out.append(vol)
    return out


def doubled_area(P, Q, R):
    return [P[1] * (Q[2] - R[2]) + Q[1] * (R[2] - P[2]) + R[1] * (P[2] - Q[2]),
            P[2] * (Q[0] - R[0]) + Q[2] * (R[0] - P[0]) + R[2] * (P[0] - Q[0]),
            P[0] * (Q[1] - R[1]) + Q[0] * (R[1] - P[1]) + R[0] * (P[1] - Q[1])]


def reference_non_orth(lower, upper, centers, pairs, faces, previous):
    L, U, C = lower.tolist(), upper.tolist(), centers.tolist()
    best = 0.0

    def term(s, d):
        nonlocal best
        sm = math.sqrt((s[0] * s[0] + s[1] * s[1]) + s[2] * s[2])
        dm = math.sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2])
        if sm > 1e-14 and dm > 1e-14:
            c = abs((s[0] * d[0] + s[1] * d[1]) + s[2] * d[2]) / (sm * dm)
            c = min(c, 1.0) if c > 0.0 else 0.0
            best = max(best, math.acos(c) * (180.0 / math.pi))

    for a, b, f0, f1 in pairs.tolist():
        w1, w2 = doubled_area(L[a], L[b], U[b]), doubled_area(L[a], U[b], U[a])
        term([0.5 * (w1[i] + w2[i]) for i in range(3)], [C[f1][i] - C[f0][i] for i in range(3)])
    if previous is not None:
        P = previous.tolist()
        for fid, f in enumerate(faces):
            if len(f) < 3:
                continue
            s = [0.0, 0.0, 0.0]
            for p in range(1, len(f) - 1):
                w = doubled_area(U[f[0]], U[f[p]], U[f[p + 1]])
                s = [s[i] + w[i] for i in range(3)]
            term([0.5 * s[i] for i in range(3)], [C[fid][i] - P[fid][i] for i in range(3)])
    return best


@pytest.mark.parametrize(
    "face, shift, move, volume, center",
    [
        (CCW, (0, 0, 1), (0, 0, 0), 1.0, (0.5, 0.5, 0.5)),  # unit square cell
        (CW, (0, 0, 1), (0, 0, 0), -1.0, (0.5, 0.5, 0.5)),  # same square listed clockwise
        (CCW, (0, 0, 1), (5, 5, 5), 1.0, (5.5, 5.5, 5.5)),  # both layers moved
        (CCW, (0.5, 0.3, 2), (0, 0, 0), 2.0, (0.75, 0.65, 1.0)),  # shear: base area times height
        (CCW, (0, 0, -0.5), (0, 0, 0), -0.5, (0.5, 0.5, -0.25)),  # pushed through the lower layer
        ([0, 1, 3], (0, 0, 1), (0, 0, 0), 0.5, (1 / 3, 1 / 3, 0.5)),  # triangle
        ([0, 1], (0, 0, 1), (0, 0, 0), 0.0, (0.5, 0.0, 0.5)),  # two nodes: mean of four points
        ([2], (0, 0, 1), (0, 0, 0), 0.0, (1.0, 1.0, 0.5)),
    ],
)
def test_cell_volume_and_centre_worked_examples(face, shift, move, volume, center):
    lower = SQUARE + np.array(move, dtype=float)
    upper = lower + np.array(shift, dtype=float)
    offsets, indices = table([face])
    vols = vm.compute_layer_cell_volumes(lower, upper, offsets, indices)
    cens = vm.compute_layer_cell_centers(lower, upper, offsets, indices)
    assert vols.shape == (1,) and cens.shape == (1, 3)
    assert vols.dtype == np.float64 and cens.dtype == np.float64
    np.testing.assert_allclose(vols[0], volume, rtol=0, atol=1e-12)
    np.testing.assert_allclose(cens[0], center, rtol=0, atol=1e-15)
    if len(face) < 3:
        assert vols[0] == 0.0


def test_band_kernels_match_reference_bit_for_bit():
    rng = np.random.default_rng(42)
    lower = rng.normal(size=(30, 3)) + [100.0, -50.0, 3.0]
    upper = lower + rng.normal(size=(30, 3)) * 0.2 + [0.0, 0.0, 1.0]
    faces = [list(rng.choice(30, size=int(k), replace=False)) for k in rng.integers(1, 7, size=40)]
    faces.append([])
    offsets, indices = table(faces)
    vols = vm.compute_layer_cell_volumes(lower, upper, offsets, indices)
    assert vols.tolist() == reference_volumes(lower, upper, faces)
    cens = vm.compute_layer_cell_centers(lower, upper, offsets, indices)
    for f, row in zip(faces, cens.tolist()):
        if not f:
            assert row == [0.0, 0.0, 0.0]
            continue
        inv = 1.0 / (2.0 * len(f))
        sums = [0.0, 0.0, 0.0]
        for v in f:
            sums = [sums[i] + (lower[v, i] + upper[v, i]) for i in range(3)]
        assert row == [s * inv for s in sums]
    pairs = np.array([[int(rng.integers(0, 30)), int(rng.integers(0, 30)), int(rng.integers(0, 41)),
                       int(rng.integers(0, 41))] for _ in range(50)], dtype=np.int64)
    previous = cens + rng.normal(size=cens.shape) * 0.1 - [0.0, 0.0, 1.0]
    for prev in (None, previous):
        got = vm.compute_layer_max_non_orthogonality(lower, upper, cens, pairs, offsets, indices,
                                                     previous_centers=prev)
        assert got == reference_non_orth(lower, upper, cens, pairs, faces, prev)


def test_band_table_edge_cases():
    one = np.array([0], dtype=np.int64)
    empty = np.zeros(0, dtype=np.int64)
    assert vm.compute_layer_cell_volumes(SQUARE, SQUARE, one, empty).shape == (0,)
    assert vm.compute_layer_cell_centers(SQUARE, SQUARE, one, empty).shape == (0, 3)
    assert vm.compute_layer_cell_volumes(SQUARE, SQUARE, empty, empty).shape == (0,)
    with pytest.raises(ValueError, match="negative dimensions"):
        vm.compute_layer_cell_centers(SQUARE, SQUARE, empty, empty)
    # Empty offsets return before the layout checks in the volume kernel ...
    assert vm.compute_layer_cell_volumes(np.asfortranarray(np.ones((3, 3))), SQUARE[:3], empty, empty).shape == (0,)
    # ... but not before the row-count check.
    with pytest.raises(ValueError, match="^lower_layer and upper_layer must have the same number of points$"):
        vm.compute_layer_cell_volumes(SQUARE, SQUARE[:3], empty, empty)
    # The centre kernel needs valid ids in both layers only.
    offsets, indices = table([[0, 1, 2]])
    cen = vm.compute_layer_cell_centers(SQUARE, SQUARE[:3] + [0, 0, 2], offsets, indices)
    np.testing.assert_allclose(cen[0], [2 / 3, 1 / 3, 1.0])
    # Equal and decreasing offsets make empty faces.
    vols = vm.compute_layer_cell_volumes(SQUARE, SQUARE + [0, 0, 1], np.array([0, 4, 4, 2]),
                                         np.array(CCW, dtype=np.int64))
    assert vols.tolist()[1:] == [0.0, 0.0]
    cens = vm.compute_layer_cell_centers(SQUARE, SQUARE + [0, 0, 1], np.array([0, 4, 4, 2]),
                                         np.array(CCW, dtype=np.int64))
    assert cens[1:].tolist() == [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]


@pytest.mark.parametrize("kernel", [vm.compute_layer_cell_volumes, vm.compute_layer_cell_centers])
@pytest.mark.parametrize(
    "offsets, indices, exc",
    [
        ([0, 4], [0, 1, 2, 4], IndexError),  # id beyond the points
        ([0, 4], [0, 1, -1, 3], IndexError),  # negative id
        ([0, 5], [0, 1, 2, 3], IndexError),  # offset beyond the indices
        ([-2, 3], [0, 1, 2, 3], IndexError),  # negative offset
    ],
)
def test_band_kernels_refuse_bad_tables(kernel, offsets, indices, exc):
    with pytest.raises(exc):
        kernel(SQUARE, SQUARE + [0, 0, 1], np.array(offsets, dtype=np.int64), np.array(indices, dtype=np.int64))


@pytest.mark.parametrize("kernel", [vm.compute_layer_cell_volumes, vm.compute_layer_cell_centers])
@pytest.mark.parametrize(
    "position, value, exc, text",
    [
        (0, SQUARE.astype(np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (1, SQUARE.ravel(), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (2, np.array([0, 4], dtype=np.int32), ValueError, "Buffer dtype mismatch, expected 'long' but got 'int'"),
        (3, np.arange(8)[::2], ValueError, "ndarray is not C-contiguous"),
        (0, np.asfortranarray(SQUARE), ValueError, "ndarray is not C-contiguous"),
        (0, SQUARE.tolist(), TypeError, "Argument 'lower_layer' has incorrect type (expected numpy.ndarray, got list)"),
        (3, None, TypeError, "Argument 'face_indices' has incorrect type (expected numpy.ndarray, got NoneType)"),
        (0, np.zeros((4, 2)), ValueError, "3 columns"),
    ],
)
def test_band_kernels_refuse_bad_arrays(kernel, position, value, exc, text):
    args = [SQUARE.copy(), SQUARE + [0, 0, 1], np.array([0, 4]), np.array(CCW)]
    args[position] = value
    with pytest.raises(exc) as info:
        kernel(*args)
    assert text in str(info.value)


def test_band_measures_read_only_the_leading_columns():
    def wide(a, extra=7.0):
        return np.hstack([a, np.full((a.shape[0], 2), extra, dtype=a.dtype)])

    upper = PAIR_PTS + [1.0, 0.0, 1.0]
    offsets, indices = table(PAIR_FACES)
    for kernel in (vm.compute_layer_cell_volumes, vm.compute_layer_cell_centers):
        assert kernel(wide(PAIR_PTS), wide(upper), offsets, indices).tolist() == \
            kernel(PAIR_PTS, upper, offsets, indices).tolist()
    centers = vm.compute_layer_cell_centers(PAIR_PTS, upper, offsets, indices)
    previous = centers - [1.0, 0.0, 1.0]
    got = vm.compute_layer_max_non_orthogonality(wide(PAIR_PTS), wide(upper), wide(centers), wide(PAIR_ROW, 9),
                                                 offsets, indices, previous_centers=wide(previous))
    assert got == vm.compute_layer_max_non_orthogonality(PAIR_PTS, upper, centers, PAIR_ROW, offsets, indices,
                                                         previous_centers=previous)


def test_band_kernels_refuse_read_only_points():
    ro = SQUARE.copy()
    ro.flags.writeable = False
    for kernel in (vm.compute_layer_cell_volumes, vm.compute_layer_cell_centers):
        with pytest.raises(ValueError, match="buffer source array is read-only"):
            kernel(SQUARE, ro, np.array([0, 4]), np.array(CCW))


# --- non-orthogonality ------------------------------------------------------------

PAIR_PTS = np.array([[0.0, 0, 0], [1, 0, 0], [2, 0, 0], [0, 1, 0], [1, 1, 0], [2, 1, 0]])
PAIR_FACES = [[0, 1, 4, 3], [1, 2, 5, 4]]
PAIR_ROW = np.array([[1, 4, 0, 1]], dtype=np.int64)


def band_angle(lower, upper, faces, pairs, previous=None):
    offsets, indices = table(faces)
    centers = vm.compute_layer_cell_centers(lower, upper, offsets, indices)
    return vm.compute_layer_max_non_orthogonality(lower, upper, centers, pairs, offsets, indices,
                                                  previous_centers=previous)


@pytest.mark.parametrize(
    "shift, with_previous, expected",
    [
        ((0, 0, 1), False, 0.0),
        ((1, 0, 1), False, 45.0),  # the shared side face of the sheared pair
        ((1, 0, 1), True, 45.0),  # interface terms: 45 degrees as well
    ],
)
def test_non_orthogonality_side_by_side_squares(shift, with_previous, expected):
    upper = PAIR_PTS + np.array(shift, dtype=float)
    previous = None
    if with_previous:
        offsets, indices = table(PAIR_FACES)
        previous = vm.compute_layer_cell_centers(PAIR_PTS - np.array(shift, dtype=float), PAIR_PTS, offsets, indices)
    got = band_angle(PAIR_PTS, upper, PAIR_FACES, PAIR_ROW, previous)
    assert type(got) is float
    assert got == pytest.approx(expected, abs=1e-9)
    # The order of the two cells in a row does not matter.
    assert band_angle(PAIR_PTS, upper, PAIR_FACES, PAIR_ROW[:, [0, 1, 3, 2]], previous) == got


def test_non_orthogonality_interface_uses_the_upper_polygon():
    upper = np.array([[0.0, 0, 1], [1, 0, 2], [1, 1, 2], [0, 1, 1]])  # tilted plane z = 1 + x
    offsets, indices = table([CCW])
    centers = np.array([[0.5, 0.5, 0.75]])
    no_pairs = np.zeros((0, 4), dtype=np.int64)
    got = vm.compute_layer_max_non_orthogonality(SQUARE, upper, centers, no_pairs, offsets, indices,
                                                 previous_centers=np.array([[0.5, 0.5, -0.5]]))
    assert got == pytest.approx(45.0, abs=1e-9)
    assert vm.compute_layer_max_non_orthogonality(SQUARE, upper, centers, no_pairs, offsets, indices) == 0.0
    # Reversing the face changes the result by rounding at most.
    rev_off, rev_idx = table([CW])
    rev = vm.compute_layer_max_non_orthogonality(SQUARE, upper, centers, no_pairs, rev_off, rev_idx,
                                                 np.array([[0.5, 0.5, -0.5]]))
    assert rev == pytest.approx(got, abs=1e-12)


def test_non_orthogonality_skips_degenerate_terms():
    offsets, indices = table(PAIR_FACES)
    upper = PAIR_PTS + [1.0, 0.0, 1.0]
    same = np.array([[0.5, 0.5, 0.5], [0.5, 0.5, 0.5]])  # equal centres: |d| <= 1e-14
    assert vm.compute_layer_max_non_orthogonality(PAIR_PTS, upper, same, PAIR_ROW, offsets, indices) == 0.0
    flat = PAIR_PTS.copy()  # zero band height: side face of zero area
    centers = vm.compute_layer_cell_centers(PAIR_PTS, flat, offsets, indices)
    assert vm.compute_layer_max_non_orthogonality(PAIR_PTS, flat, centers, PAIR_ROW, offsets, indices) == 0.0
    # A face of fewer than three nodes adds no interface term; point arrays may differ in rows.
    off2, idx2 = table([[0, 1]])
    assert vm.compute_layer_max_non_orthogonality(PAIR_PTS, upper[:2], np.zeros((1, 3)), np.zeros((0, 4), np.int64),
                                                  off2, idx2, np.ones((1, 3))) == 0.0


@pytest.mark.parametrize(
    "change, exc",
    [
        ({"pairs": np.array([[1, 6, 0, 1]])}, IndexError),  # node id beyond the points
        ({"pairs": np.array([[1, 4, 0, 2]])}, IndexError),  # face id beyond the centres
        ({"pairs": np.array([[-1, 4, 0, 1]])}, IndexError),
        ({"pairs": np.array([[1, 4, 0]])}, ValueError),  # three columns
        ({"offsets": np.array([0, 4])}, ValueError),  # fewer than F + 1 offsets
        ({"previous": np.zeros((1, 3))}, ValueError),  # fewer previous centres than cells
        ({"previous": np.zeros((2, 2))}, ValueError),
        ({"indices": np.array([0, 1, 4, 3, 1, 2, 5, 9])}, IndexError),  # id beyond the upper points
        ({"previous": np.zeros((2, 3), dtype=np.float32)}, ValueError),
        ({"previous": np.asfortranarray(np.zeros((2, 3)))}, ValueError),
        ({"previous": [[0.0, 0, 0]] * 2}, TypeError),
        ({"centers": None}, TypeError),
    ],
)
def test_non_orthogonality_refusals(change, exc):
    offsets, indices = table(PAIR_FACES)
    upper = PAIR_PTS + [1.0, 0.0, 1.0]
    args = {"lower": PAIR_PTS, "upper": upper, "centers": vm.compute_layer_cell_centers(PAIR_PTS, upper, offsets, indices),
            "pairs": PAIR_ROW, "offsets": offsets, "indices": indices, "previous": np.zeros((2, 3))}
    args.update(change)
    with pytest.raises(exc):
        vm.compute_layer_max_non_orthogonality(args["lower"], args["upper"], args["centers"], args["pairs"],
                                               args["offsets"], args["indices"], previous_centers=args["previous"])
