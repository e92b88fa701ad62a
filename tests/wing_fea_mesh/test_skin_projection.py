"""Vertical line-triangle intersection, the projection table and its cut,
and the skin projections over a table and over whole triangle surfaces."""
import numpy as np
import pytest

import vorlix_mesh as vm
from conftest import stops_on_interrupt

TRI = np.array([[0.0, 0.0, 1.0], [1.0, 0.0, 2.0], [0.0, 1.0, 3.0]])


def flat(x0, x1, y0, y1, z):
    """Two triangles covering a horizontal rectangle at height z."""
    a, b, c, d = [x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]
    return [[a, b, c], [a, c, d]]


def layers(*heights):
    return np.array([t for z in heights for t in flat(-1, 1, -1, 1, z)], dtype=float)


# --- one triangle -----------------------------------------------------------

@pytest.mark.parametrize("x, y, z", [
    (1.0, 0.0, 2.0),            # vertex 1
    (0.5, 0.5, 2.5),            # midpoint of edge 1-2
    (0.25, 0.25, 1.75),
    (0.0, -1e-8, 1.0 - 2e-8),   # exactly on the tolerance
])
def test_intersection_hits(x, y, z):
    hit = vm._vertical_line_triangle_intersection(x, y, TRI)
    assert hit.dtype == np.float64 and hit.shape == (3,)
    assert hit[0] == x and hit[1] == y and hit[2] == pytest.approx(z, abs=1e-12)
    # winding does not matter
    flipped = vm._vertical_line_triangle_intersection(x, y, TRI[[0, 2, 1]])
    assert flipped[2] == pytest.approx(z, abs=1e-12)


@pytest.mark.parametrize("x, y, tri, z_tol", [
    (0.0, -1e-7, TRI, 1e-10),                                  # outside by a margin of 1e-7
    (0.6, 0.6, TRI, 1e-10),
    (0.0, 0.0, [[0, 0, 0], [0, 1, 0], [0, 0, 1]], 1e-10),      # vertical facet, line in its plane
    (0.5, 0.0, [[0, 0, 0], [1, 0, 0], [0, 1e-10, 1]], 1e-10),  # |det| exactly z_tol
    (0.1, 0.1, TRI, 1.0),
])
def test_intersection_misses(x, y, tri, z_tol):
    assert vm._vertical_line_triangle_intersection(x, y, tri, z_tol) is None


def test_intersection_inputs():
    nested = [[0, 0, 1], (1, 0, 2), np.array([0, 1, 3])]
    assert vm._vertical_line_triangle_intersection(np.float32(0.25), 0, nested)[2] == 1.25
    assert vm._vertical_line_triangle_intersection(0.25, 0.25, TRI.T.copy().T)[2] == 1.75  # strided
    just_above = [[0, 0, 0], [1, 0, 0], [0, 1.0000001e-10, 1]]
    assert vm._vertical_line_triangle_intersection(0.5, 0.0, just_above) is not None
    with pytest.raises(TypeError):
        vm._vertical_line_triangle_intersection(0.0, 0.0, TRI, z_tol=None)
    with pytest.raises(TypeError):
        vm._vertical_line_triangle_intersection("0", 0.0, TRI)
    with pytest.raises((IndexError, ValueError)):
        vm._vertical_line_triangle_intersection(0.0, 0.0, [[0, 0], [1, 0], [0, 1]])
    with pytest.raises((IndexError, KeyError, TypeError)):
        vm._vertical_line_triangle_intersection(0.0, 0.0, [[0, 0, 0]])


# --- projection table -------------------------------------------------------

KEYS = ["ax", "ay", "abx", "aby", "acx", "acy", "det", "min_x", "max_x", "min_y", "max_y", "p0z", "p1z", "p2z"]


def test_prepare_columns():
    tris = np.array([TRI, [[2.0, 1.0, 5.0], [np.nan, 3.0, 6.0], [1.0, 0.0, 7.0]]])
    t = vm._prepare_projection_triangles(tris)
    assert list(t) == KEYS and all(v.dtype == np.float64 and v.shape == (2,) for v in t.values())
    row0 = [0, 0, 1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 2, 3]
    assert [t[k][0] for k in KEYS] == row0
    assert np.isnan(t["min_x"][1]) and np.isnan(t["max_x"][1]) and t["min_y"][1] == 0.0 and t["max_y"][1] == 3.0
    assert t["det"][1] != t["det"][1]  # NaN
    ints = vm._prepare_projection_triangles([[[0, 0, 1], [1, 0, 2], [0, 1, 3]]])
    assert ints["det"].dtype == np.float64 and ints["det"][0] == 1.0
    empty = vm._prepare_projection_triangles(np.zeros((0, 3, 3)))
    assert list(empty) == KEYS and all(v.shape == (0,) for v in empty.values())
    cut = vm._slice_projection_triangles(empty, 0.0)
    assert list(cut) == KEYS and all(v.shape == (0,) for v in cut.values())


def test_prepare_det_has_no_fused_multiply_add():
    rng = np.random.default_rng(5)
    tris = rng.normal(size=(2000, 3, 3))
    t = vm._prepare_projection_triangles(tris)
    abx, aby = tris[:, 1, 0] - tris[:, 0, 0], tris[:, 1, 1] - tris[:, 0, 1]
    acx, acy = tris[:, 2, 0] - tris[:, 0, 0], tris[:, 2, 1] - tris[:, 0, 1]
    assert t["det"].tobytes() == (abx * acy - aby * acx).tobytes()


@pytest.mark.parametrize("shape", [(4, 3), (4, 3, 2), (4, 4, 3), (3, 3), (2, 3, 3, 1)])
def test_prepare_shape_error(shape):
    with pytest.raises(RuntimeError, match=r"^Triangle projection data requires an array with shape \(N, 3, 3\)\.$"):
        vm._prepare_projection_triangles(np.zeros(shape))


def test_slice_rows():
    tris = np.array([
        [[0, 0, 0], [1, 0, 0], [0, 1, 0]],          # y 0..1
        [[0, 1, 0], [1, 1, 0], [0, 2, 0]],          # y 1..2 (touches y = 1)
        [[0, 0, 0], [0, 1, 0], [0, 0.5, 1]],        # vertical facet, det 0
        [[0, 0, 0], [0, 1, 0], [1, 0, 0]],          # clockwise, det -1
        [[0, 0, 0], [1, 0, 0], [0, 1e-10, 0]],      # |det| == 1e-10
        [[0, np.nan, 0], [1, 1, 0], [0, 1, 0]],     # NaN y
        [[0, 0, np.nan], [1, 0, 0], [0, 1, 0]],     # NaN z does not matter
    ], dtype=float)
    t = vm._prepare_projection_triangles(tris)
    cut = vm._slice_projection_triangles(t, 1.0)
    assert cut["ay"].tolist() == [0, 1, 0, 0]
    assert cut["det"].tolist() == [1, 1, -1, 1] and np.isnan(cut["p0z"][-1])
    kept = vm._slice_projection_triangles(t, 0.0)
    assert kept["det"].tolist() == [1, -1, 1]
    assert len(vm._slice_projection_triangles(t, 2.5, bound_tol=0.5)["ax"]) == 1
    assert len(vm._slice_projection_triangles(t, 1.0, bound_tol=-0.1)["ax"]) == 0
    assert len(vm._slice_projection_triangles(t, float("nan"))["ax"]) == 0
    assert len(vm._slice_projection_triangles(t, 0, det_tol=-1)["ax"]) == 5
    assert t["ax"].shape == (7,)  # the input table is left alone


@pytest.mark.parametrize("case", ["edges and NaN", "many stations", "wing"])
def test_largest_station_cut_is_the_longest_cut_of_any_station(cpp_checks, m6_stl, case):
    """The memory pre-check counts the longest station cut from one pass over
    the table: it must be exactly the most rows the cut keeps at a station."""
    rng = np.random.default_rng(5)
    bound_tol, det_tol = 1e-9, 1e-10
    if case == "edges and NaN":
        # Rows that end exactly on a station, with and without the widening,
        # NaN bounds, degenerate rows, and NaN and repeated stations.
        t = vm._prepare_projection_triangles(np.array([
            [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 0], [1, 1, 0], [0, 2, 0]],
            [[0, 1 + 2e-9, 0], [1, 1 + 2e-9, 0], [0, 2, 0]], [[0, 0, 0], [0, 1, 0], [0, 0.5, 1]],
            [[0, 0, 0], [1, 0, 0], [0, 1e-10, 0]], [[0, np.nan, 0], [1, 1, 0], [0, 1, 0]],
            [[0, -5, 0], [1, 5, 0], [0, 0, 0]]], dtype=float))
        stations = [1.0, np.nan, 1.0, 0.0, 2.0 + 1e-9, -7.0]
    elif case == "many stations":
        lo = rng.uniform(-1, 1, 4000)
        tris = np.zeros((4000, 3, 3))
        tris[:, 1, 0] = tris[:, 2, 1] = 1.0
        tris[:, :, 1] += np.stack([lo, lo, lo + rng.exponential(0.05, 4000)], axis=1)
        t = vm._prepare_projection_triangles(tris)
        stations = np.round(rng.uniform(-1.2, 1.2, 300), 2)  # rows end on some of them
    else:
        t = vm._prepare_projection_triangles(vm._read_stl_triangles(m6_stl))
        stations = np.linspace(0.0, float(t["max_y"].max()), 41)
    text = f"{bound_tol.hex()} {det_tol.hex()}\n" + " ".join(float(y).hex() for y in stations) + "\n"
    text += "".join(f"{a.hex()} {b.hex()} {c.hex()}\n" for a, b, c in zip(t["min_y"], t["max_y"], t["det"]))
    longest = max(len(vm._slice_projection_triangles(t, y, bound_tol, det_tol)["ax"]) for y in stations)
    assert longest > 0
    assert int(cpp_checks("station_cut_check", text)) == longest


def test_slice_keeps_any_mapping_order_and_extra_keys():
    t = vm._prepare_projection_triangles(layers(0.0, 1.0))
    t = {"extra": np.arange(4), **dict(reversed(list(t.items()))), "as_list": np.array(list("abcd"))}
    cut = vm._slice_projection_triangles(t, 0.0)
    assert list(cut) == list(t)
    assert cut["extra"].tolist() == [0, 1, 2, 3] and cut["as_list"].tolist() == list("abcd")


def test_slice_errors():
    t = vm._prepare_projection_triangles(layers(0.0))
    with pytest.raises(KeyError):
        vm._slice_projection_triangles({k: v for k, v in t.items() if k != "det"}, 0.0)
    with pytest.raises(TypeError):
        vm._slice_projection_triangles(t, "0.0")
    with pytest.raises(TypeError, match="at least 2"):
        vm._slice_projection_triangles(prepared_triangles=t, bound_tol=0.1)
    t["det"] = t["det"][:1]
    with pytest.raises(ValueError):
        vm._slice_projection_triangles(t, 0.0)


# --- skin projections -------------------------------------------------------

def by_prepared(tris, x0, lo=None, up=None, bound_tol=0.0):
    return vm._project_upper_lower_from_prepared(vm._prepare_projection_triangles(tris), x0, lo, up, bound_tol)


def by_triangles(tris, x0, lo=None, up=None, bound_tol=0.0):
    return vm._project_upper_lower_from_triangles(tris, x0, lo, up)


ROUTES = pytest.mark.parametrize("project", [by_prepared, by_triangles])


@ROUTES
@pytest.mark.parametrize("heights, lo, up, expect", [
    ((0, 1, 2, 3), None, None, (3, 0)),
    ((0, 1, 2, 3), 1.9, 3.2, (3, 2)),
    ((0, 1, 2, 3), 1.5, None, (3, 1)),        # tie: the lower cluster wins
    ((0, 1, 2, 3), 1.1, 0.9, (3, 0)),         # equal picks: the outermost pair
    ((0, 1, 2, 3), 3.0, 0.0, (3, 0)),         # crossed picks are swapped
    ((0, 1, 2, 3), None, -5.0, (3, 0)),
    ((0, 1, 2, 3), 10.0, 11.0, (3, 0)),
    ((-0.05, 0.01, 0.06), 0.0, 0.02, (0.06, -0.05)),
    ((-0.05, 0.01, 0.06), 0.07, -0.06, (0.06, -0.05)),
    ((0.0, 0.5), None, 0.25, (0.5, 0.0)),
    ((0.0, 2e-4), None, None, (2e-4, 0.0)),  # a gap above 1e-4 separates
    ((0.0, 3.0, 3.0 + 3e-4 * 1.01), None, None, (3.0 + 3e-4 * 1.01, 0.0)),
])
def test_cluster_choice(project, heights, lo, up, expect):
    upper, lower = project(layers(*heights), [0.3, 0.2, 0.0], lo, up)
    assert upper[2] == pytest.approx(expect[0], abs=1e-12) and lower[2] == pytest.approx(expect[1], abs=1e-12)


@ROUTES
@pytest.mark.parametrize("heights", [(), (0.0,), (0.0, 5e-5), (0.0, 8e-5, 1.6e-4), (0.0, 1e-4), (0.0, 3.0 + 0j)])
def test_no_pair(project, heights):
    heights = tuple(h.real if isinstance(h, complex) else h for h in heights)
    if heights == (0.0, 3.0):
        tris = layers(0.0)[:1]  # one triangle only: one hit
    elif heights:
        tris = layers(*heights)[::2]
    else:
        tris = np.zeros((0, 3, 3))
    assert project(tris, (0.5, -0.5), "not a number", object()) == (None, None)


@ROUTES
def test_edge_hits_merge_into_one_cluster(project):
    # the line runs along the shared diagonal of the upper rectangle: two hits, one cluster
    upper, lower = project(layers(-0.5, 0.5), [0.25, 0.25, 9.0])
    assert upper[2] == pytest.approx(0.5) and lower[2] == pytest.approx(-0.5)
    assert upper[0] == pytest.approx(0.25) and upper[1] == pytest.approx(0.25)


def test_prepared_returns_the_guide_line_exactly():
    tris = layers(0.0, 1.0)
    x0 = [np.float32(0.1), 0.7]
    upper, lower = by_prepared(tris, x0)
    assert upper[0] == float(np.float32(0.1)) and upper[1] == 0.7 and lower[1] == 0.7


def test_triangles_cluster_point_is_the_mean_of_its_hits():
    # three coincident hits through a shared vertex: x is the mean of three equal values
    a, b, c, d, e = [0.1, 0.1, 1.0], [1, 0.1, 1.0], [0.1, 1, 1.0], [-1, 0.1, 1.0], [0.1, -1, 1.0]
    tris = np.array([[a, b, c], [a, c, d], [a, d, e], *layers(0.0)])
    upper, lower = by_triangles(tris, (0.1, 0.1))
    assert upper.tolist() == [(0.1 + 0.1 + 0.1) / 3, (0.1 + 0.1 + 0.1) / 3, 1.0]
    assert lower.tolist() == [0.1, 0.1, 0.0]


def test_prepared_candidate_filter_and_bound_tol():
    tris = layers(0.0, 1.0)
    assert by_prepared(tris, (1.0 + 1e-9, 0.0)) == (None, None)
    upper, _ = by_prepared(tris, (1.0 + 1e-9, 0.0), bound_tol=1e-9)
    # inside the widened extent, but outside by more than the barycentric tolerance: no hit
    assert by_prepared(tris, (1.1, 0.0), bound_tol=0.2) == (None, None)
    assert upper is not None


def test_projection_over_any_iterable_and_errors():
    tris = layers(0.0, 1.0)
    pair = vm._project_upper_lower(tris.tolist(), (0.0, 0.3))
    assert [p[2] for p in pair] == [1.0, 0.0]
    assert vm._project_upper_lower(iter(tris), np.array([0.0, 0.3]))[0][2] == 1.0
    for other in (tris.astype(np.float32), tris.astype(int), np.asfortranarray(tris), tris[::-1][::-1]):
        assert [p[2] for p in vm._project_upper_lower(other, (0.0, 0.3))] == [1.0, 0.0]
    message = ("Failed to project a rib/spar guide point to both upper and lower skins from the STL surface. "
               "Check that the wing STL uses x=chord, y=span, z=thickness coordinates.")
    with pytest.raises(RuntimeError) as e:
        vm._project_upper_lower(np.zeros((0, 3, 3)), (0.0, 0.0))
    assert str(e.value) == message
    with pytest.raises(IndexError):
        vm._project_upper_lower_from_triangles(np.zeros((0, 3, 3)), [0.0])
    with pytest.raises(ValueError):
        vm._project_upper_lower_from_prepared(vm._prepare_projection_triangles(tris), ["a", 0.0])
    with pytest.raises(TypeError):
        vm._project_upper_lower_from_prepared(vm._prepare_projection_triangles(tris), [None, 0.0])
    with pytest.raises(ValueError):
        vm._project_upper_lower_from_triangles(tris, (0.0, 0.0), "low")
    with pytest.raises(KeyError):
        vm._project_upper_lower_from_prepared({}, (0.0, 0.0))


@pytest.mark.parametrize("name", ["_project_upper_lower_from_triangles", "_project_upper_lower"])
def test_projection_over_endless_triangles_stops_on_interrupt(name):
    """Array triangles from an endless iterator run no host code between
    them; an interrupt must still end the loop."""
    assert stops_on_interrupt(f"vm.{name}(itertools.repeat(np.zeros((3, 3))), (0.2, 0.2))",
                              setup="import itertools; import numpy as np")


def test_rebound_intersection_is_called_per_triangle(monkeypatch):
    tris = layers(0.0, 1.0)
    calls = []
    original = vm._vertical_line_triangle_intersection

    def spy(x_line, y_line, triangle, *rest):
        calls.append((type(x_line), type(y_line), rest))
        hit = original(x_line, y_line, triangle)
        return None if hit is None else [hit[0], hit[1], hit[2] + 10.0]

    monkeypatch.setattr(vm, "_vertical_line_triangle_intersection", spy)
    upper, lower = vm._project_upper_lower(tris, (0.5, -0.5))
    assert len(calls) == 4 and calls[0] == (float, float, ())
    assert (upper[2], lower[2]) == (11.0, 10.0)


def test_rebound_projection_over_triangles(monkeypatch):
    seen = []

    def fake(triangles, x0, z_lower_hint=None, z_upper_hint=None):
        seen.append((z_lower_hint, z_upper_hint))
        return [np.array([1.0, 2.0, 3.0]), None]

    monkeypatch.setattr(vm, "_project_upper_lower_from_triangles", fake)
    with pytest.raises(RuntimeError, match="^Failed to project"):
        vm._project_upper_lower(layers(0.0), (0.0, 0.0), 1, 2)
    assert seen == [(1, 2)]
    monkeypatch.setattr(vm, "_project_upper_lower_from_triangles", lambda *a, **k: (1, 2, 3))
    with pytest.raises(ValueError, match="too many values to unpack"):
        vm._project_upper_lower(layers(0.0), (0.0, 0.0))


# --- the real wing ----------------------------------------------------------

@pytest.fixture(scope="module")
def m6(m6_stl):
    return vm._read_stl_triangles(m6_stl)


def test_m6_wing_projection_lies_on_both_skins(m6):
    cp = vm._collect_triangle_vertices(m6)
    y_min, y_max = cp[:, 1].min(), cp[:, 1].max()
    assert y_min == 0.0 and y_max > 1.0
    span = y_max - y_min
    table = vm._prepare_projection_triangles(m6)
    for frac in (0.05, 0.3, 0.6, 0.9):
        y = y_min + frac * span
        le, te = vm._section_x_bounds(cp, y, span)
        z_lo, z_hi = vm._section_z_bounds(cp, y, span)
        assert le < te and z_lo < 0 < z_hi
        station = vm._slice_projection_triangles(table, y)
        for s in np.linspace(0.15, 0.85, 7):
            x = le + s * (te - le)
            upper, lower = vm._project_upper_lower_from_prepared(station, [x, y, 0.0], z_lo, z_hi)
            brute = vm._project_upper_lower(m6, [x, y, 0.0], z_lower_hint=z_lo, z_upper_hint=z_hi)
            assert upper[2] == pytest.approx(brute[0][2], abs=1e-9)
            assert lower[2] == pytest.approx(brute[1][2], abs=1e-9)
            assert lower[2] < upper[2]
            # the points lie on the surface: a triangle under the line holds each of them
            for p in (upper, lower):
                hits = [vm._vertical_line_triangle_intersection(x, y, t) for t in m6[
                    (m6[:, :, 1].min(1) <= y) & (m6[:, :, 1].max(1) >= y)]]
                assert min(abs(h[2] - p[2]) for h in hits if h is not None) < 1e-9
