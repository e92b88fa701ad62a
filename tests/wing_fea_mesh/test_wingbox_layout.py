"""Wingbox controls, rib stations, element counts, paths, corner points and
section envelopes."""
import inspect
from pathlib import Path

import numpy as np
import pytest

import vorlix_mesh as vm

WINGBOX_FUNCTIONS = [
    "_as_path", "_validate_wingbox_inputs", "_resolve_rib_y_stations", "_resolve_element_distribution",
    "_read_stl_triangles", "_collect_triangle_vertices", "_bilinear_point", "_section_x_bounds",
    "_section_z_bounds", "_vertical_line_triangle_intersection", "_prepare_projection_triangles",
    "_slice_projection_triangles", "_project_upper_lower_from_triangles", "_project_upper_lower_from_prepared",
    "_project_upper_lower",
]


def test_functions_bound_in_order_with_their_signatures():
    names = [n for n in vars(vm) if n in WINGBOX_FUNCTIONS]
    assert names == WINGBOX_FUNCTIONS
    assert vm.Path is Path and vm.np is np
    assert str(inspect.signature(vm._slice_projection_triangles)) == \
        "(prepared_triangles, y_line, bound_tol=0.0, det_tol=1e-10)"
    assert str(inspect.signature(vm._bilinear_point)) == "(p00, p10, p01, p11, u, v)"
    assert vm._vertical_line_triangle_intersection.__defaults__ == (1e-10,)
    assert vm._project_upper_lower_from_prepared.__defaults__ == (None, None, 0.0)
    assert vm._project_upper_lower.__defaults__ == (None, None)
    assert vm._as_path.__defaults__ is None
    for name in WINGBOX_FUNCTIONS:
        f = getattr(vm, name)
        assert f.__annotations__ == {} and f.__kwdefaults__ is None
        assert f.__doc__.startswith("\n    ")
    assert vm._as_path.__doc__.split("\n")[1].strip() == "Normalize one user path-like value into a resolved `Path`."
    assert "Notes:" in vm._resolve_element_distribution.__doc__ and "Notes:" in vm._project_upper_lower.__doc__


# --- control validation -----------------------------------------------------

OK = (10, 2, 3000, None, None, 0.2, 0.8)


def with_(**kw):
    names = ["n_ribs", "n_spars", "total_elements_target", "wingbox_span", "wing_break", "wingbox_chord_start",
             "wingbox_chord_end"]
    args = dict(zip(names, OK))
    args.update(kw)
    return args


@pytest.mark.parametrize("args, result", [
    (dict(zip(["n_ribs", "n_spars", "total_elements_target", "wingbox_span", "wing_break", "wingbox_chord_start",
               "wingbox_chord_end"], (2, 2, 1, 1.0, -1.0, 0.0, 1.0))), (1.0, -1.0)),
    (with_(), (0.95, -1.0)),
    (with_(wingbox_span="0.5"), (0.5, -1.0)),
    (with_(wing_break=-1), (0.95, -1.0)),
    (with_(wing_break=" -1 "), (0.95, -1.0)),
    (with_(wing_break=0.5, wingbox_span=1), (1.0, 0.5)),
    (with_(n_ribs=2.9, wingbox_chord_start=0, wingbox_chord_end=1), (0.95, -1.0)),
    (with_(n_ribs=np.int64(3), wingbox_span=np.float32(0.5)), (0.5, -1.0)),
])
def test_validation_accepts_and_resolves(args, result):
    out = vm._validate_wingbox_inputs(**args)
    assert out == result and all(type(v) is float for v in out)


@pytest.mark.parametrize("args, message", [
    (with_(n_ribs=1, n_spars=1, total_elements_target=0), "`n_ribs` must be at least 2."),
    (with_(n_ribs=1.9), "`n_ribs` must be at least 2."),
    (with_(n_ribs=True), "`n_ribs` must be at least 2."),
    (with_(n_spars=1), "`n_spars` must be at least 2."),
    (with_(total_elements_target=0), "`total_elements_target` must be at least 1."),
    (with_(wingbox_span=0.0), "`wingbox_span` must lie in (0, 1]."),
    (with_(wingbox_span=float("nan")), "`wingbox_span` must lie in (0, 1]."),
    (with_(wing_break=-1.0000001), "`wing_break` must be `-1` to disable it or lie in (0, 1)."),
    (with_(wing_break=1.0), "`wing_break` must be `-1` to disable it or lie in (0, 1)."),
    (with_(wing_break=float("nan")), "`wing_break` must be `-1` to disable it or lie in (0, 1)."),
    (with_(wingbox_chord_start=1.5, wingbox_chord_end=-0.5), "`wingbox_chord_start` must lie in [0, 1]."),
    (with_(wingbox_chord_end=float("nan")), "`wingbox_chord_end` must lie in [0, 1]."),
    (with_(wingbox_chord_start=0.5, wingbox_chord_end=0.5),
     "`wingbox_chord_start` must be smaller than `wingbox_chord_end`."),
])
def test_validation_messages_first_failure_wins(args, message):
    with pytest.raises(ValueError) as e:
        vm._validate_wingbox_inputs(**args)
    assert str(e.value) == message


@pytest.mark.parametrize("args, exc, text", [
    # conversions come before every range test
    (with_(n_ribs=1, wingbox_chord_end="x"), TypeError, None),
    (with_(n_spars="2"), TypeError, "an integer is required"),
    (with_(n_ribs=None), TypeError, "an integer is required"),
    (with_(total_elements_target=2 ** 31), OverflowError, "value too large to convert to int"),
    (with_(wingbox_chord_start="0.2"), TypeError, None),
    # the span fractions convert before their range tests
    (with_(wingbox_span=5.0, wing_break="abc"), ValueError, "could not convert string to float: 'abc'"),
    (with_(wingbox_span=[1]), TypeError, None),
])
def test_validation_conversion_errors(args, exc, text):
    with pytest.raises(exc) as e:
        vm._validate_wingbox_inputs(**args)
    if text:
        assert str(e.value) == text


def test_validation_binding_counts():
    with pytest.raises(TypeError, match="exactly 7 positional arguments \\(6 given\\)"):
        vm._validate_wingbox_inputs(10, 2, 3000, None, None, 0.2)


# --- rib stations -----------------------------------------------------------

def r(values):
    return [float(repr(v)) for v in values]


@pytest.mark.parametrize("args, rib_y, break_y, index", [
    ((0, 9.5, 10, -1, 10), [0.95, 1.9, 2.8499999999999996, 3.8, 4.75, 5.699999999999999, 6.6499999999999995, 7.6,
                            8.549999999999999, 9.5], None, -1),
    ((0, 9.5, 10, 0.3, 10), [1.0, 2.0, 3.0, 3.928571428571429, 4.857142857142858, 5.785714285714286,
                             6.714285714285714, 7.642857142857143, 8.571428571428571, 9.5], 3.0, 2),
    # a break midway between two uniform stations goes to the inboard one
    ((0, 10, 10, 0.25, 10), [1.25, 2.5, 3.4375, 4.375, 5.3125, 6.25, 7.1875, 8.125, 9.0625, 10.0], 2.5, 1),
    ((0, 9.5, 10, 0.05, 10), [0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5], 0.5, 0),
    # nearest the last uniform station: the layout ends at the break
    ((0, 9.5, 10, 0.93, 10), [0.93, 1.86, 2.79, 3.72, 4.65, 5.58, 6.510000000000001, 7.44, 8.370000000000001, 9.3],
     9.3, 9),
    ((0, 9.5, 1, 0.5, 10), [5.0], 5.0, 0),
    ((0.0, 9.5, 0, -1, 10), [], None, -1),
])
def test_rib_stations(args, rib_y, break_y, index):
    out = vm._resolve_rib_y_stations(*args)
    assert list(out) == ["rib_y", "effective_n_ribs", "wing_break_y", "wing_break_index", "requested_n_ribs"]
    assert out["rib_y"].dtype == np.float64 and out["rib_y"].tolist() == rib_y
    assert out["effective_n_ribs"] == len(rib_y) and out["requested_n_ribs"] == args[2]
    assert out["wing_break_y"] == break_y and out["wing_break_index"] == index
    if break_y is not None:
        assert type(out["wing_break_y"]) is float and out["rib_y"][index] == break_y


def test_rib_stations_match_linspace():
    rng = np.random.default_rng(3)
    for _ in range(50):
        y0, span = rng.uniform(-5, 5), rng.uniform(0.1, 50)
        n = int(rng.integers(2, 40))
        out = vm._resolve_rib_y_stations(y0, y0 + span, n, -1, span)
        assert out["rib_y"].tobytes() == np.linspace(y0, y0 + span, n + 1)[1:].tobytes()


@pytest.mark.parametrize("args, exc, message", [
    ((0, 0, 10, -1, 10), RuntimeError, "The structural wingbox span must be positive."),
    ((0, 9.5, 10, -0.5, 10), ValueError, "`wing_break` must place the break strictly outboard of the root."),
    ((0, 9.5, 10, 0, 10), ValueError, "`wing_break` must place the break strictly outboard of the root."),
    ((0, 9.5, 10, 1e-13, 10), ValueError, "`wing_break` must place the break strictly outboard of the root."),
    ((0, 9.5, 10, 0.95, 10), ValueError, "`wing_break` must lie inboard of the structural wingbox tip."),
    ((0, 9.5, -2, -1, 10), ValueError, "Number of samples, -1, must be non-negative."),
    ((0, 9.5, 0, 0.5, 10), ValueError, None),
])
def test_rib_station_errors(args, exc, message):
    with pytest.raises(exc) as e:
        vm._resolve_rib_y_stations(*args)
    if message:
        assert str(e.value) == message


def test_huge_rib_count_is_a_memory_error_not_a_crash():
    # 2**31 - 1 stations of 8 bytes each do not fit in a 4 GiB address space: refused up front.
    from conftest import run_python

    proc = run_python("""
        import resource
        import vorlix_mesh as vm
        resource.setrlimit(resource.RLIMIT_AS, (4 * 2 ** 30, resource.RLIM_INFINITY))
        for args in [(0.0, 1.0, 2 ** 31 - 1, -1, 1.0), (0.0, 1.0, 2 ** 31 - 1, 0.5, 1.0)]:
            try:
                vm._resolve_rib_y_stations(*args)
            except MemoryError:
                print("MemoryError")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError", "MemoryError"]


# --- element distribution ---------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    ((10, 2, 3000), (20, 6, 3, 20, 50, 3, 924)),
    ((5, 3, 10000), (15, 19, 4, 30, 75, 4, 1512)),
    ((5, 9, 3000), (2, 12, 3, 20, 50, 3, 1536)),   # 2.5 and 12.5 round to even
    ((2, 2, 1), (1, 3, 3, 1, 3, 3, 24)),
    ((10, 2, 10125), (30, 8, 4, 30, 75, 4, 1776)),  # scale exactly 1.5: 4.5 rounds to 4
    ((10, 2, 273375), (90, 25, 13, 90, 225, 13, 17550)),  # scale one ulp below 4.5: 13, not 14
    ((10, 2, 24000), (40, 11, 6, 40, 100, 6, 3588)),
    ((10, 2, 0), (1, 1, 3, 1, 1, 3, 84)),
    ((1, 1, 3000), (20, 50, 3, 20, 50, 3, 0)),
    ((10, 2, 2 ** 31 - 1), (1789, 497, 268, 1789, 4473, 268, 7192048)),
    ((10.9, 2, 3000), (20, 6, 3, 20, 50, 3, 924)),
    # the estimate needs more than 64 bits
    ((2 ** 31 - 1, 2 ** 31 - 1, 2 ** 31 - 1),
     (1, 1, 268, 1789, 4473, 268, 2 * (2 ** 31 - 2) * (2 ** 31 - 1) * 268)),
    ((-2 ** 31, -2 ** 31, 3000), (20, 50, 3, 20, 50, 3, (2 ** 31 + 1) * 2 ** 31 * (20 * 3 + 50 * 3))),
])
def test_element_distribution(args, expected):
    out = vm._resolve_element_distribution(*args)
    assert list(out) == ["elements_per_rib", "elements_per_spar", "elements_vertical", "total_chordwise",
                         "total_spanwise", "total_vertical", "estimated_total_elements"]
    assert tuple(out.values()) == expected and all(type(v) is int for v in out.values())


def test_element_distribution_errors():
    with pytest.raises(TypeError):
        vm._resolve_element_distribution(10, 2, -1)
    with pytest.raises(OverflowError):
        vm._resolve_element_distribution(2 ** 31, 2, 3000)
    with pytest.raises(TypeError, match="an integer is required"):
        vm._resolve_element_distribution(10, "2", 3000)


# --- paths, corner points, bilinear blend -----------------------------------

def test_as_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    assert vm._as_path("wing.stl") == tmp_path / "wing.stl"
    assert vm._as_path("~/wing.stl") == Path.home() / "wing.stl"
    assert vm._as_path(Path("link/a.stl")) == tmp_path / "real" / "a.stl"
    assert vm._as_path("real/../b") == tmp_path / "b"
    p = tmp_path / "x"
    out = vm._as_path(p)
    assert out == p and out is not p and isinstance(out, Path)
    with pytest.raises(TypeError):
        vm._as_path(None)


def test_collect_triangle_vertices():
    t = np.arange(18, dtype=np.float64).reshape(2, 3, 3)
    cp = vm._collect_triangle_vertices(t)
    assert cp.shape == (6, 3) and np.shares_memory(cp, t) and cp[4].tolist() == [12, 13, 14]
    ints = vm._collect_triangle_vertices(np.arange(9).reshape(1, 9))
    assert ints.dtype == np.float64 and ints.tolist() == [[0, 1, 2], [3, 4, 5], [6, 7, 8]]
    with pytest.raises(RuntimeError, match="^No triangles were found in the STL geometry.$"):
        vm._collect_triangle_vertices(np.zeros((0, 3, 3)))
    with pytest.raises(ValueError):
        vm._collect_triangle_vertices(np.zeros(7))


def test_bilinear_point():
    p = [np.array([0.0, 0, 0]), np.array([1.0, 0, 0]), np.array([0.0, 1, 0]), np.array([1.0, 1, 2])]
    keep = [q.copy() for q in p]
    assert vm._bilinear_point(*p, 0, 0).tolist() == [0, 0, 0]
    assert vm._bilinear_point(*p, 1, 1).tolist() == [1, 1, 2]
    assert vm._bilinear_point(*p, 0.5, 0.5).tolist() == [0.5, 0.5, 0.5]
    assert vm._bilinear_point(*p, u=2, v=0).tolist() == [2, 0, 0]
    assert all((a == b).all() for a, b in zip(p, keep))
    assert vm._bilinear_point(1.0, 2.0, 3.0, 4.0, 0.25, 0.5) == 0.375 * 1 + 0.125 * 2 + 0.375 * 3 + 0.125 * 4
    # the native blend and the host arithmetic agree bit for bit
    rng = np.random.default_rng(0)
    c = [rng.normal(size=3) for _ in range(4)]
    u, v = 0.3, 0.7
    w = [(1 - u) * (1 - v), u * (1 - v), (1 - u) * v, u * v]
    host = ((w[0] * c[0] + w[1] * c[1]) + w[2] * c[2]) + w[3] * c[3]
    assert vm._bilinear_point(*c, u, v).tobytes() == host.tobytes()
    with pytest.raises(TypeError):
        vm._bilinear_point([0, 0, 0], *c[1:], u, v)
    with pytest.raises(TypeError):
        vm._bilinear_point(*c, "0.5", v)


# --- section envelopes ------------------------------------------------------

def section_points(ys, x=None, z=None):
    ys = np.asarray(ys, dtype=float)
    x = np.arange(len(ys), dtype=float) if x is None else np.asarray(x, float)
    z = -np.arange(len(ys), dtype=float) if z is None else np.asarray(z, float)
    return np.stack([x, ys, z], axis=1)


@pytest.mark.parametrize("ys, target, span, xb", [
    # eight points within the first band (0.01 * span): no widening
    ([0.0] * 8 + [0.02, 5.0], 0.0, 1.0, (0.0, 7.0)),
    # fewer than 8 points in every band up to 0.32 * span: the last band decides
    ([0.0, 0.05, 0.3, 5.0, 6.0], 0.0, 1.0, (0.0, 2.0)),
    # zero span: the band starts at 1e-6 and stops at 2**18 * 1e-6
    ([0.0, 0.2, 0.27], 0.0, 0.0, (0.0, 1.0)),
    # one point in the widest band: the nearest-point fallback keeps all (n <= 32)
    ([0.0, 5.0, 9.0], 0.0, 1.0, (0.0, 2.0)),
    # a NaN span keeps nothing in the band: the fallback decides
    ([0.0, 1.0], 0.0, float("nan"), (0.0, 1.0)),
    ([3.0], -100.0, 1.0, (0.0, 0.0)),
])
def test_section_bounds(ys, target, span, xb):
    pts = section_points(ys)
    assert vm._section_x_bounds(pts, target, span) == xb
    z = vm._section_z_bounds(pts, target, span)
    assert z == (-xb[1], -xb[0]) and all(type(v) is float for v in z)


def test_section_bounds_fallback_keeps_the_32_nearest():
    ys = np.concatenate([[0.0], 100.0 + np.arange(40)])
    pts = section_points(ys)
    assert vm._section_x_bounds(pts, 0.0, 1.0) == (0.0, 31.0)
    # a NaN y sorts last and never counts as near
    ys[1] = np.nan
    assert vm._section_x_bounds(section_points(ys), 0.0, 1.0) == (0.0, 32.0)


def test_section_bounds_strided_and_integer_input():
    big = np.zeros((10, 6))
    big[:, 2] = np.linspace(0, 1, 10)
    big[:, 0] = np.arange(10)
    view = big[:, ::2]  # columns x, y, z of a strided view
    assert vm._section_x_bounds(view, 0.0, 10.0) == vm._section_x_bounds(np.ascontiguousarray(view), 0.0, 10.0)
    ints = np.array([[1, 0, 2], [3, 0, 4]])
    assert vm._section_z_bounds(ints, 0, 1) == (2.0, 4.0)


@pytest.mark.parametrize("points, exc", [
    (np.zeros((0, 3)), ValueError),
    ([[0.0, 0.0, 0.0]], TypeError),
    (np.zeros(3), IndexError),
    (np.zeros((3, 2)), IndexError),
])
def test_section_bounds_errors(points, exc):
    with pytest.raises(exc):
        vm._section_z_bounds(points, 0.0, 1.0)
    with pytest.raises(TypeError):
        vm._section_x_bounds(np.zeros((3, 3)), "y", 1.0)
