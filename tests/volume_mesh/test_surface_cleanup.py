"""Face collapse, vertex deduplication, the collapsed-edge fan merger and
its open-chain ordering."""

import sys

import numpy as np
import pytest

import vorlix_mesh as vm
from conftest import ClearingId


def pts(*rows):
    return np.array(rows, dtype=float)


# --- _collapse_degenerate_face ---------------------------------------------------

LINE = pts([0, 0, 0], [1, 0, 0], [1 + 1e-9, 0, 0], [2, 0, 0], [1 + 1e-8, 0, 0])


@pytest.mark.parametrize(
    "face, vertices, tol, expected",
    [
        ([0, 1, 2, 3], LINE, 1e-8, [0, 1, 3]),          # 1e-9 from a kept point
        ([0, 1, 4, 3], LINE, 1e-8, [0, 1, 3]),          # exactly tol: inclusive
        ([0, 1, 4, 3], LINE, 0.99e-8, [0, 1, 4, 3]),
        ([3, 2, 1, 0], LINE, 1e-8, [3, 2, 0]),          # the first of a group in face order stays
        # no chaining: |AB| = |BC| = 0.6 tol, |AC| = 1.2 tol
        ([0, 1, 2], pts([0, 0, 0], [0.6, 0, 0], [1.2, 0, 0]), 1.0, [0, 2]),
        ([0, 1, 2, 3], pts([5, 5, 5], [5, 5, 5], [5, 5, 5], [5, 5, 5]), 1e-8, [0]),
        ([], LINE, 1e-8, []),
        ([0, 1, 2, 0], pts([0, 0, 0], [1, 0, 0], [0, 1, 0]), -1.0, [0, 1, 2]),  # closing repeat
        ([0, 0, 1], pts([0, 0, 0], [1, 0, 0]), -1.0, [0, 0, 1]),
        ([1, 1, 2, 2, 1], pts([0, 0, 0], [1, 0, 0], [0, 1, 0]), 0.0, [1, 2]),
        ([0, 1, 2], pts([np.nan, 0, 0], [np.nan, 0, 0], [1, 1, 1]), 1e-8, [0, 1, 2]),
        # inf - inf is NaN: never within tol; inf - 1 is inf: within an infinite tol
        ([0, 1, 2], pts([np.inf, 0, 0], [np.inf, 0, 0], [1, 1, 1]), np.inf, [0, 1]),
        ([0, 1, 2], pts([0, 0, 0], [1e300, 0, 0], [-1e300, 0, 0]), np.inf, [0]),
    ],
)
def test_collapse(face, vertices, tol, expected):
    got = vm._collapse_degenerate_face(face, vertices, tol)
    assert got == expected
    assert all(type(i) is int for i in got)


def test_collapse_accepts_any_iterable_and_row_widths():
    v2 = pts([0, 0], [1e-9, 0], [1, 0])
    assert vm._collapse_degenerate_face(iter([0, 1, 2]), v2) == [0, 2]
    assert vm._collapse_degenerate_face((np.int64(2), np.int32(0)), [[0, 0, 0], [1, 1, 1], [0, 0, 0]]) == [2]
    assert vm._collapse_degenerate_face(face=[1, 0], vertices=pts([0, 0, 0], [0, 0, 0]), tol=0) == [1]
    # rows (0, 1, 2) and (3, 4, 5) are sqrt(27) = 5.196... apart
    assert vm._collapse_degenerate_face([0, 1], np.arange(6.0).reshape(2, 3), 5.19) == [0, 1]
    assert vm._collapse_degenerate_face([0, 1], np.arange(6.0).reshape(2, 3), 5.2) == [0]
    assert vm._collapse_degenerate_face([], None) == []  # the points are not read for an empty face


@pytest.mark.parametrize(
    "face, error",
    [([0, 3], IndexError), ([0, -1], IndexError), ([0, 1.0], IndexError), ([0, "1"], IndexError),
     ([0, 10**30], IndexError)],
)
def test_collapse_refuses_bad_ids(face, error):
    with pytest.raises(error):
        vm._collapse_degenerate_face(face, pts([0, 0, 0], [1, 0, 0], [2, 0, 0]))


def test_collapse_tol_binding():
    assert vm._collapse_degenerate_face([0, 1], pts([0, 0, 0], [1, 0, 0]), 1) == [0]  # int -> float
    with pytest.raises(TypeError):
        vm._collapse_degenerate_face([0, 1], pts([0, 0, 0], [1, 0, 0]), "1e-8")


# --- _unique_vertices ------------------------------------------------------------

@pytest.mark.parametrize(
    "vertices, faces, tol, points, new_faces",
    [
        (pts([1, 2, 3], [1, 2, 3], [4, 5, 6]), [[0, 1, 2]], 1e-8, pts([1, 2, 3], [4, 5, 6]), []),
        # keys straddle a rounding boundary at exactly tol apart: kept apart
        (pts([0.25, 0, 0], [0.75, 0, 0]), [], 0.5, pts([0.25, 0, 0], [0.75, 0, 0]), []),
        # 2.5 rounds to 2: same key, within tol: merged into the first row
        (pts([0.75, 0, 0], [1.25, 0, 0]), [], 0.5, pts([0.75, 0, 0]), []),
        # 1e-12 apart but on both sides of a rounding boundary
        (pts([0.5e-8 - 5e-13, 0, 0], [0.5e-8 + 5e-13, 0, 0]), [], 1e-8,
         pts([0.5e-8 - 5e-13, 0, 0], [0.5e-8 + 5e-13, 0, 0]), []),
        # no chaining: one key, |ab| = |bc| = 0.64 tol, |ac| = 1.27 tol; c is compared with a only
        (pts([-0.45, -0.45, 0], [0, 0, 0], [0.45, 0.45, 0]), [], 1.0, pts([-0.45, -0.45, 0], [0.45, 0.45, 0]),
         []),
        # tol 0: exact equality; negative or NaN tol: nothing merges
        (pts([1, 1, 1], [1, 1, 1], [-0.0, 0, 0], [0, 0, 0]), [], 0.0, pts([1, 1, 1], [-0.0, 0, 0]), []),
        (pts([1, 1, 1], [1, 1, 1]), [], -1.0, pts([1, 1, 1], [1, 1, 1]), []),
        (pts([1, 1, 1], [1, 1, 1]), [], float("nan"), pts([1, 1, 1], [1, 1, 1]), []),
        # face remapping
        (pts([0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [1, 0, 0]), [[0, 1, 2, 3]], 1e-8,
         pts([0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]), [[0, 1, 2, 3]]),
        (pts([0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [1, 0, 0]), [[0, 4, 1, 2], [0, 1, 4, 1], [1, 4, 3]],
         1e-8, pts([0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]), [[0, 1, 2]]),
    ],
)
def test_unique_vertices(vertices, faces, tol, points, new_faces):
    got_points, got_faces = vm._unique_vertices(vertices, faces, tol)
    np.testing.assert_array_equal(got_points, points)
    assert np.array_equal(np.signbit(got_points), np.signbit(points))
    assert got_points.dtype == np.float64
    assert got_faces == new_faces


@pytest.mark.parametrize(
    "mapped, expected",
    [
        ([3, 3, 5, 7, 3], [3, 5, 7]),
        ([1, 2, 1, 2], None),
        ([0, 1, 2, 1, 3], [0, 1, 2, 3]),
        ([4, 4, 4, 5, 6, 6, 4], [4, 5, 6]),
        ([0, 1, 2, 3, 4, 5, 2, 6], [0, 1, 2, 3, 4, 5, 6]),
        (list(range(40)) + [5, 7] + list(range(40, 60)), list(range(60))),  # a long face
    ],
)
def test_unique_vertices_face_remap(mapped, expected):
    n = max(mapped) + 1
    vertices = np.array([[float(i), 0.0, 0.0] for i in range(n)])
    _, faces = vm._unique_vertices(vertices, [mapped])
    assert faces == ([] if expected is None else [expected])


def reference_unique(vertices, faces, tol):
    """Straightforward dictionary version, for comparison on random input."""
    inv = 1.0 / tol if tol > 0 else 1e12
    bucket, new, old_to_new = {}, [], []
    for p in vertices:
        key = tuple(np.rint(p * inv).astype(np.int64))
        found = next((nid for nid in bucket.get(key, []) if np.linalg.norm(p - new[nid]) <= tol), -1)
        if found == -1:
            found = len(new)
            new.append(p.copy())
            bucket.setdefault(key, []).append(found)
        old_to_new.append(found)
    out = []
    for face in faces:
        compact = []
        for x in (old_to_new[e] for e in face):
            if not compact or compact[-1] != x:
                compact.append(x)
        if len(compact) > 1 and compact[0] == compact[-1]:
            compact.pop()
        unique = list(dict.fromkeys(compact))
        if len(unique) >= 3:
            out.append(unique)
    return np.array(new), out


@pytest.mark.parametrize("seed, tol", [(0, 1e-8), (1, 1e-8), (2, 0.25), (3, 1.0)])
def test_unique_vertices_matches_reference_on_crowded_points(seed, tol):
    rng = np.random.default_rng(seed)
    # points on a lattice of half the tolerance, with jitter: many near
    # neighbours on both sides of rounding boundaries
    vertices = rng.integers(-6, 6, (3000, 3)) * (0.5 * tol) + rng.uniform(-0.3, 0.3, (3000, 3)) * tol
    faces = [list(rng.integers(0, 3000, rng.integers(3, 7))) for _ in range(1500)]
    points, new_faces = vm._unique_vertices(vertices, faces, tol)
    ref_points, ref_faces = reference_unique(vertices, faces, tol)
    np.testing.assert_array_equal(points, ref_points)
    assert new_faces == ref_faces
    assert all(type(i) is int for face in new_faces for i in face)


def test_unique_vertices_empty_input_gives_one_dimensional_array():
    points, faces = vm._unique_vertices(np.zeros((0, 3)), [])
    assert points.shape == (0,) and points.dtype == np.float64 and faces == []


@pytest.mark.parametrize("faces, error", [([[0, 1, 5]], IndexError), ([[0, -1, 2]], IndexError),
                                          ([[0, 1.5, 2]], IndexError), ([3], TypeError)])
def test_unique_vertices_refuses_bad_faces(faces, error):
    with pytest.raises(error):
        vm._unique_vertices(pts([0, 0, 0], [1, 0, 0], [0, 1, 0]), faces)


def test_unique_vertices_large_and_nonfinite_coordinates():
    big = 2.0**70
    vertices = pts([big, 0, 0], [big, 0, 0], [big * (1 + 2**-52), 0, 0], [np.inf, 0, 0], [np.inf, 0, 0],
                   [np.nan, 1, 1], [np.nan, 1, 1], [-1e300, 1e300, 0], [-1e300, 1e300, 0])
    points, _ = vm._unique_vertices(vertices, [])
    expected = pts([big, 0, 0], [big * (1 + 2**-52), 0, 0], [np.inf, 0, 0], [np.inf, 0, 0],
                   [np.nan, 1, 1], [np.nan, 1, 1], [-1e300, 1e300, 0])
    assert np.array_equal(points, expected, equal_nan=True)


@pytest.mark.parametrize("value, tol", [(np.nan, 1e-8), (np.inf, 1e-8), (1.0, -1.0), (1.0, float("nan"))])
def test_unique_vertices_stays_linear_when_nothing_can_merge(value, tol):
    # 60000 identical rows that can never merge: a bucket search per row would
    # take minutes here.
    vertices = np.full((60000, 3), value)
    points, _ = vm._unique_vertices(vertices, [], tol)
    assert points.shape == (60000, 3)


def test_unique_vertices_tol_zero_merges_exact_copies_fast():
    vertices = np.repeat(np.arange(3000.0).reshape(-1, 1), 3, axis=1).repeat(20, axis=0)
    points, _ = vm._unique_vertices(vertices, [], 0)
    np.testing.assert_array_equal(points[:, 0], np.arange(3000.0))


# --- _merge_collapsed_triangle_components -----------------------------------------

QUADS_AND_FAN = [[10, 11, 12, 13], [0, 1, 2], [0, 2, 3], [14, 15, 16, 17], [0, 3, 4], [0, 4, 5]]


def distinct_points(n):
    return np.array([[float(i), float(i * i % 7), float(i % 3)] for i in range(n)])


@pytest.mark.parametrize(
    "faces, target, expected, counts",
    [
        (QUADS_AND_FAN, 2, [[10, 11, 12, 13], [0, 1, 2, 3], [0, 3, 4, 5], [14, 15, 16, 17]], (1, 2)),
        (QUADS_AND_FAN, 1, [[10, 11, 12, 13], [0, 1, 2, 3, 4, 5], [14, 15, 16, 17]], (1, 1)),
        (QUADS_AND_FAN, 3, [[10, 11, 12, 13], [0, 1, 2, 3], [0, 3, 4], [0, 4, 5], [14, 15, 16, 17]], (1, 3)),
        (QUADS_AND_FAN, 4, QUADS_AND_FAN, (0, 0)),
        (QUADS_AND_FAN, 10**40, QUADS_AND_FAN, (0, 0)),
        (QUADS_AND_FAN, 0, QUADS_AND_FAN, (0, 0)),
        (QUADS_AND_FAN, -10**40, QUADS_AND_FAN, (0, 0)),
        ([[0, 1, 2], [0, 2, 3], [0, 3, 4]], 2, [[0, 1, 2, 3], [0, 3, 4]], (1, 2)),
        ([[0, 1, 2], [0, 2, 3], [0, 3, 4], [0, 4, 5], [0, 5, 6]], 2, [[0, 1, 2, 3, 4], [0, 4, 5, 6]], (1, 2)),
        ([[0, 1, 2], [0, 2, 3], [0, 3, 4], [0, 4, 5], [0, 5, 6]], 3,
         [[0, 1, 2, 3], [0, 3, 4, 5], [0, 5, 6]], (1, 3)),
        # closed fan: the outer edges form a loop
        ([[0, 1, 2], [0, 2, 3], [0, 3, 4], [0, 4, 1]], 1, [[0, 1, 2], [0, 2, 3], [0, 3, 4], [0, 4, 1]], (0, 0)),
        ([[0, 1, 2]], 1, [[0, 1, 2]], (0, 0)),
        # apex tie: nodes 2 and 5 both occur twice, the smaller id wins
        ([[5, 7, 2], [5, 2, 9]], 1, [[2, 7, 5, 9]], (1, 1)),
        ([[5, 7, 2], [5, 2, 9]], 2, [[5, 7, 2], [5, 2, 9]], (0, 0)),
        # the chain starts at its end with the smaller id, whatever the winding
        ([[0, 9, 4], [0, 4, 7]], 1, [[0, 7, 4, 9]], (1, 1)),
        # two fans sharing an edge: no node in all four triangles
        ([[0, 1, 2], [0, 2, 3], [3, 2, 20], [3, 20, 21]], 1, [[0, 1, 2], [0, 2, 3], [3, 2, 20], [3, 20, 21]], (0, 0)),
        # two fans sharing only their apex are two components
        ([[0, 1, 2], [0, 2, 3], [0, 5, 6], [0, 6, 7]], 1, [[0, 1, 2, 3], [0, 5, 6, 7]], (2, 2)),
        # polygons stand at the place of the fan's lowest triangle, other faces keep their order
        ([[0, 3, 4], [9, 9, 9, 9], [0, 1, 2], [0, 2, 3]], 1, [[0, 1, 2, 3, 4], [9, 9, 9, 9]], (1, 1)),
        # a triangle with a repeated id has no two outer nodes
        ([[0, 0, 1], [0, 1, 2]], 1, [[0, 0, 1], [0, 1, 2]], (0, 0)),
        ([[10, 11, 12, 13]], 1, [[10, 11, 12, 13]], (0, 0)),
        ([], 1, [], (0, 0)),
    ],
)
def test_merge(faces, target, expected, counts):
    before = [list(f) for f in faces]
    merged, n_comp, n_poly = vm._merge_collapsed_triangle_components(distinct_points(30), faces, target)
    assert merged == expected and (n_comp, n_poly) == counts
    assert type(n_comp) is int and type(n_poly) is int
    assert faces == before
    for out in merged:
        assert all(out is not f for f in faces)  # every face is a new list


@pytest.mark.parametrize(
    "coincide, target, expected, counts",
    [
        ({1: 0, 2: 0}, 1, [[0, 1, 2], [0, 2, 3]], (0, 0)),   # polygon collapses to [0, 3]
        ({2: 1}, 1, [[0, 1, 3]], (1, 1)),                       # polygon becomes a triangle
    ],
)
def test_merge_recollapses_new_polygons(coincide, target, expected, counts):
    v = distinct_points(5)
    for a, b in coincide.items():
        v[a] = v[b]
    assert vm._merge_collapsed_triangle_components(v, [[0, 1, 2], [0, 2, 3]], target) == (expected, *counts)


def test_merge_drops_the_whole_fan_when_a_later_polygon_collapses():
    v = distinct_points(5)
    v[3] = v[0]
    faces = [[0, 1, 2], [0, 2, 3], [0, 3, 4]]
    assert vm._merge_collapsed_triangle_components(v, faces, 2) == (faces, 0, 0)


def test_merge_recollapse_uses_1e_12():
    v = distinct_points(4)
    v[2] = v[1] + [1e-11, 0, 0]
    assert vm._merge_collapsed_triangle_components(v, [[0, 1, 2], [0, 2, 3]], 1)[0] == [[0, 1, 2, 3]]
    v[2] = v[1] + [1e-13, 0, 0]
    assert vm._merge_collapsed_triangle_components(v, [[0, 1, 2], [0, 2, 3]], 1)[0] == [[0, 1, 3]]


def test_merge_copies_unmerged_faces_entry_for_entry():
    faces = [(np.int64(7), 8, 9, 10), [np.int32(0), 1, 2], [0, 2, 3], np.array([20, 21, 22])]
    merged, n_comp, n_poly = vm._merge_collapsed_triangle_components(distinct_points(25), faces, 1)
    assert merged[0] == [7, 8, 9, 10] and type(merged[0]) is list and type(merged[0][0]) is np.int64
    assert merged[1] == [0, 1, 2, 3] and all(type(i) is int for i in merged[1])
    assert type(merged[2]) is list and merged[2] == [20, 21, 22]
    assert (n_comp, n_poly) == (1, 1)


def test_merge_of_many_fans_and_isolated_triangles():
    # 2000 fans of 6 triangles around their own apex, with isolated triangles between them
    faces, expected = [], []
    base = 0
    for k in range(2000):
        apex = base
        fan = [[apex, base + 1 + i, base + 2 + i] for i in range(6)]
        faces += fan[:3] + [[base + 100, base + 101, base + 102]] + fan[3:]
        expected += [[apex] + list(range(base + 1, base + 5)), [apex] + list(range(base + 4, base + 8)),
                     [base + 100, base + 101, base + 102]]
        base += 200
    v = np.arange(3 * base, dtype=float).reshape(-1, 3)
    merged, n_comp, n_poly = vm._merge_collapsed_triangle_components(v, faces, 2)
    assert merged == expected and (n_comp, n_poly) == (2000, 4000)


@pytest.mark.parametrize(
    "faces, error",
    [
        # every face's length is taken before any triangle entry is read
        ([[0, "a", 2], 5], TypeError),
        ([[0, "a", 2]], ValueError),
        ([{0, 1, 2}], TypeError),  # a triangle's entries are taken by position
        (None, TypeError),
    ],
)
def test_merge_errors(faces, error):
    with pytest.raises(error):
        vm._merge_collapsed_triangle_components(distinct_points(3), faces, 1)


def test_merge_survives_ids_that_empty_their_lists(monkeypatch):
    faces = [[0, 1, 2], [0, 2, 3]] + [[0, 3, 1]] * 40
    faces.insert(2, [0, ClearingId(faces, 1), 4])
    merged, n_comp, n_poly = vm._merge_collapsed_triangle_components(distinct_points(5), faces, 1)
    assert faces == [] and len(merged) >= 3

    def chain(edges):
        nodes = [1, 2, 3] + [0] * 40
        nodes[1] = ClearingId(nodes, 2)
        return nodes

    monkeypatch.setattr(vm, "_order_open_boundary_chain", chain)
    result = vm._merge_collapsed_triangle_components(distinct_points(5), [[0, 1, 2], [0, 2, 3]], 1)
    assert result[1:] in ((0, 0), (1, 1))


def test_merge_binding():
    with pytest.raises(TypeError) as info:
        vm._merge_collapsed_triangle_components(distinct_points(3), [[0, 1, 2]])
    assert "takes exactly 3 positional arguments (2 given)" in str(info.value)
    for bad in (True, 2.0, np.int64(2)):
        with pytest.raises(TypeError):
            vm._merge_collapsed_triangle_components(distinct_points(3), [[0, 1, 2]], bad)


def test_merge_calls_collapse_and_chain_by_name(monkeypatch):
    calls = []
    collapse, chain = vm._collapse_degenerate_face, vm._order_open_boundary_chain

    def spy_collapse(poly, vertices, **kw):
        calls.append(("collapse", list(poly), kw))
        return collapse(poly, vertices, **kw)

    def spy_chain(edges):
        calls.append(("chain", list(edges)))
        return chain(edges)

    monkeypatch.setattr(vm, "_collapse_degenerate_face", spy_collapse)
    monkeypatch.setattr(vm, "_order_open_boundary_chain", spy_chain)
    vertices = distinct_points(30)
    result = vm._merge_collapsed_triangle_components(vertices, QUADS_AND_FAN, 2)
    assert result[0][1:3] == [[0, 1, 2, 3], [0, 3, 4, 5]]
    assert calls == [("chain", [(1, 2), (2, 3), (3, 4), (4, 5)]),
                     ("collapse", [0, 1, 2, 3], {"tol": 1e-12}),
                     ("collapse", [0, 3, 4, 5], {"tol": 1e-12})]
    # a replacement's polygons are used as they come back
    monkeypatch.setattr(vm, "_collapse_degenerate_face", lambda poly, vertices, tol: tuple(poly[::-1]))
    monkeypatch.setattr(vm, "_order_open_boundary_chain", lambda edges: [5, 4, 3, 2, 1])
    merged, *_ = vm._merge_collapsed_triangle_components(vertices, QUADS_AND_FAN, 2)
    assert merged[1:3] == [(3, 4, 5, 0), (1, 2, 3, 0)]
    monkeypatch.setattr(vm, "_order_open_boundary_chain", lambda edges: None)
    assert vm._merge_collapsed_triangle_components(vertices, QUADS_AND_FAN, 2) == (QUADS_AND_FAN, 0, 0)
    # a chain whose steps are not the fan's outer edges has no triangles to follow
    monkeypatch.setattr(vm, "_order_open_boundary_chain", lambda edges: [1, 3, 2, 4, 5])
    with pytest.raises(KeyError) as info:
        vm._merge_collapsed_triangle_components(vertices, QUADS_AND_FAN, 2)
    assert info.value.args == ((1, 3),)  # the missing outer edge key itself


# --- _order_open_boundary_chain --------------------------------------------------

@pytest.mark.parametrize(
    "edges, expected",
    [
        ([(3, 2), (2, 1)], [1, 2, 3]),
        ([(4, 9)], [4, 9]),
        ([(9, 4)], [4, 9]),
        ([], None),
        ([(1, 2), (2, 3), (3, 1)], None),
        ([(1, 2), (2, 3), (2, 4)], None),
        ([(1, 2), (3, 4)], None),
        ([(1, 2), (1, 2)], None),
        ([(1, 1)], None),
        ([(1, 2), (2, 3), (5, 6), (6, 7), (7, 5)], [1, 2, 3]),
        ([(1, 2), (2, 3), (4, 4)], [1, 2, 3]),
        ([(5, 1), (1, 7), (7, 3), (3, 0)], [0, 3, 7, 1, 5]),
        ([[np.int64(2), 1.9], (2, 3)], [1, 2, 3]),
        ([(-3, -1), (-1, 0)], [-3, -1, 0]),
    ],
)
def test_order_open_boundary_chain(edges, expected):
    got = vm._order_open_boundary_chain(edges)
    assert got == expected
    if got is not None:
        assert all(type(i) is int for i in got)


def test_order_open_boundary_chain_long_path():
    n = 50000
    perm = np.random.default_rng(0).permutation(n)
    edges = [(int(perm[i + 1]), int(perm[i])) for i in range(n - 1)]
    edges = [edges[i] for i in np.random.default_rng(1).permutation(n - 1)]
    got = vm._order_open_boundary_chain(edges)
    expected = list(map(int, perm)) if perm[0] < perm[-1] else list(map(int, perm[::-1]))
    assert got == expected


@pytest.mark.parametrize("edges, error, message", [
    ([(1, 2, 3)], ValueError, "too many values to unpack (expected 2)"),
    ([(1,)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
    ([("a", 2)], ValueError, None),
    (7, TypeError, None),
])
def test_order_open_boundary_chain_errors(edges, error, message):
    with pytest.raises(error) as info:
        vm._order_open_boundary_chain(edges)
    if message:
        assert str(info.value) == message
