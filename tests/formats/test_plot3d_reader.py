"""read_plot3d_surface: file format, number text, errors, real surfaces and
the calls it makes by name through the module namespace."""

import math
import sys
from pathlib import Path

import numpy as np
import pytest

import vorlix_mesh as vm
from conftest import DATA



def plot3d_text(blocks, sep=" "):
    """Multi-block Plot3D text; blocks are (dims, points) with points (npts, 3)
    in the file's point order."""
    tokens = [str(len(blocks))]
    for dims, _ in blocks:
        tokens += [str(d) for d in dims]
    for _, pts in blocks:
        pts = np.asarray(pts, dtype=float).reshape(-1, 3)
        for c in range(3):
            tokens += [repr(float(x)) for x in pts[:, c]]
    return sep.join(tokens) + "\n"


def grid_points(a, b, z=0.0, x0=0.0, flat=False):
    """Distinct points of an a x b surface grid, first in-plane index fastest."""
    pts = []
    for j in range(b):
        for i in range(a):
            pts.append((x0 + i, float(j), z + (0.0 if flat else 0.1 * i * j)))
    return np.array(pts)


@pytest.fixture
def p3d(tmp_path):
    def write(content, name="surf.fmt"):
        path = tmp_path / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")
        return path

    return write


# --- worked examples ------------------------------------------------------------

@pytest.mark.parametrize(
    "dims, faces",
    [
        ((2, 2, 1), [[0, 1, 3, 2]]),
        ((3, 2, 1), [[0, 1, 4, 3], [1, 2, 5, 4]]),
        ((2, 1, 3), [[0, 1, 3, 2], [2, 3, 5, 4]]),
        ((1, 3, 2), [[0, 1, 4, 3], [1, 2, 5, 4]]),
        ((3, 3, 1), [[0, 1, 4, 3], [1, 2, 5, 4], [3, 4, 7, 6], [4, 5, 8, 7]]),
    ],
)
def test_quadrilaterals_of_each_grid_plane(p3d, dims, faces):
    npts = dims[0] * dims[1] * dims[2]
    pts = np.array([(float(p), float(p * p), float(-p)) for p in range(npts)])
    v, f, n_deg, n_comp, n_poly = vm.read_plot3d_surface(p3d(plot3d_text([(dims, pts)])))
    np.testing.assert_array_equal(v, pts)
    assert f == faces
    assert (n_deg, n_comp, n_poly) == (0, 0, 0)
    assert v.dtype == np.float64 and v.flags.c_contiguous
    assert all(type(i) is int for face in f for i in face)
    assert all(type(c) is int for c in (n_deg, n_comp, n_poly))


def test_unit_square_block(p3d):
    v, f, *counts = vm.read_plot3d_surface(p3d("1\n2 2 1\n0 1 0 1\n0 0 1 1\n0 0 0 0\n"))
    np.testing.assert_array_equal(v, [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]])
    assert f == [[0, 1, 3, 2]] and counts == [0, 0, 0]


def test_collapsed_grid_line_gives_a_counted_triangle(p3d):
    # grid points (0, 1, 0) and (1, 1, 0) coincide
    v, f, *counts = vm.read_plot3d_surface(p3d("1 2 2 1  0 1 0 0  0 0 1 1  0 0 0 0"))
    np.testing.assert_array_equal(v, [[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    assert f == [[0, 1, 2]] and counts == [1, 0, 0]


@pytest.mark.parametrize(
    "x, y",
    [
        ([0, 0, 0, 0], [0, 0, 0, 0]),  # all four corners at one place
        ([0, 0, 1, 1], [0, 0, 1, 1]),  # two coincident pairs
    ],
)
def test_fully_collapsed_quadrilateral_is_dropped_uncounted(p3d, x, y):
    text = "1 2 2 1 " + " ".join(map(str, x + y + [0, 0, 0, 0]))
    v, f, *counts = vm.read_plot3d_surface(p3d(text))
    assert f == [] and counts == [0, 0, 0]
    assert len(v) == len({tuple(r) for r in v.tolist()})


def test_block_at_one_point_keeps_one_vertex(p3d):
    v, f, *counts = vm.read_plot3d_surface(p3d("1 3 3 1 " + " ".join(["2.5"] * 9 + ["1"] * 18)))
    np.testing.assert_array_equal(v, [[2.5, 1, 1]])
    assert f == [] and counts == [0, 0, 0]


def test_shared_block_boundary_merges_into_first_block(p3d):
    a = grid_points(3, 2, flat=True)
    b = grid_points(3, 2, x0=2.0, flat=True)  # its first column is a's last column
    v, f, *counts = vm.read_plot3d_surface(p3d(plot3d_text([((3, 2, 1), a), ((3, 2, 1), b)])))
    assert len(v) == 6 + 4
    np.testing.assert_array_equal(v[:6], a)
    np.testing.assert_array_equal(v[6:], b[[1, 2, 4, 5]])
    # the second block's first column refers to the first block's rows 2 and 5
    assert f == [[0, 1, 4, 3], [1, 2, 5, 4], [2, 6, 8, 5], [6, 7, 9, 8]]
    assert counts == [0, 0, 0]


def test_collapsed_edge_fan_is_merged(p3d):
    # A 5 x 2 block whose whole j = 1 row sits at one point: four triangles
    # around that point, one open fan.
    pts = np.array([(float(i), 0.0, 0.0) for i in range(5)] + [(2.0, 1.0, 0.0)] * 5)
    path = p3d(plot3d_text([((5, 2, 1), pts)]))
    v, f, n_deg, n_comp, n_poly = vm.read_plot3d_surface(path)
    assert len(v) == 6 and n_deg == 4
    assert (n_comp, n_poly) == (1, 2)
    assert f == [[5, 0, 1, 2], [5, 2, 3, 4]]
    v1, f1, *c1 = vm.read_plot3d_surface(path, collapsed_edge_poly_count=1)
    assert f1 == [[5, 0, 1, 2, 3, 4]] and c1 == [4, 1, 1]
    for target in (0, -3, 4, 10**30):
        _, f0, *c0 = vm.read_plot3d_surface(path, target)
        assert f0 == [[0, 1, 5], [1, 2, 5], [2, 3, 5], [3, 4, 5]] and c0 == [4, 0, 0]


# --- tokens and numbers ---------------------------------------------------------

SEPARATORS = [" ", "\n", "\t", "\r\n", "\x0b", "\x0c", "\x1c", "\x1f", "\x85", "\xa0", "\u1680",
              "\u2000", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", " \t\n "]


@pytest.mark.parametrize("sep", SEPARATORS, ids=[repr(s) for s in SEPARATORS])
def test_every_host_whitespace_separates_tokens(p3d, sep):
    pts = grid_points(3, 2)
    expected = vm.read_plot3d_surface(p3d(plot3d_text([((3, 2, 1), pts)]), "ref.fmt"))
    got = vm.read_plot3d_surface(p3d(plot3d_text([((3, 2, 1), pts)], sep=sep)))
    np.testing.assert_array_equal(got[0], expected[0])
    assert got[1:] == expected[1:]


@pytest.mark.parametrize("joiner", ["\u200b", "\ufeff", "\x00"])
def test_non_whitespace_characters_do_not_separate(p3d, joiner):
    with pytest.raises(ValueError, match="invalid literal for int"):
        vm.read_plot3d_surface(p3d(("1" + joiner + "2 2 1 ") + " ".join(["0"] * 12)))


COORDINATE_TOKENS = [
    "0", "-0", "+7", "1.", ".5", "-.5e-3", "1e5", "1E+05", "3.14159265358979311600", "1_0", "1_000.000_1",
    "inf", "-Infinity", "INF", "nan", "-nan", "NaN", "1e400", "-1e400", "1e-400", "4.9e-324",
    "2.2250738585072014e-308", "1.7976931348623157e308", "123456789012345678901234567890",
    "0.1000000000000000055511151231257827", "\u0663.\u0665",
]


def test_coordinates_follow_host_float_text(p3d):
    toks = COORDINATE_TOKENS
    n = len(toks)
    # a 1 x n x 2 block: X run = the tokens twice, Y run = distinct row numbers
    text = f"1 1 {n} 2 " + " ".join(toks + toks) + " " + " ".join(str(i) for i in range(2 * n))
    text += " " + " ".join(["0"] * (2 * n))
    v, f, *_ = vm.read_plot3d_surface(p3d(text))
    assert v.shape == (2 * n, 3)
    want = np.array([float(t) for t in toks])
    got = v[:n, 0]
    assert np.array_equal(got, want, equal_nan=True)
    assert np.array_equal(np.signbit(got), np.signbit(want))


@pytest.mark.parametrize("seed", [0, 1])
def test_random_coordinates_round_trip_exactly(p3d, seed):
    rng = np.random.default_rng(seed)
    a, b = 40, 30
    pts = rng.standard_normal((a * b, 3)) * 10.0 ** rng.integers(-300, 300, size=(a * b, 3))
    pts[::7] = rng.uniform(-1, 1, size=pts[::7].shape)
    pts[:, 1] = np.arange(a * b) + rng.uniform(0, 0.5, a * b)  # keeps every point apart
    text = plot3d_text([((a, b, 1), pts)])
    # also the other exponent spellings of the same numbers
    text_e = text.replace("e-", "E-").replace("e+", "E+")
    for t in (text, text_e):
        v, f, *_ = vm.read_plot3d_surface(p3d(t))
        np.testing.assert_array_equal(v, pts)
        assert len(f) == (a - 1) * (b - 1)


@pytest.mark.parametrize("token", ["1d5", "1D+05", "0x10", "0x1p3", "1e", ".", "1__0", "_1", "1_", "nan(1)",
                                   "1.5j", "--1", "1,5", "infinit"])
def test_coordinate_text_refused_by_host_float(p3d, token):
    with pytest.raises(ValueError) as exc:
        vm.read_plot3d_surface(p3d("1 2 2 1 0 0 0 " + token + " " + " ".join(["0"] * 8)))
    assert str(exc.value) == f"could not convert string to float: {token!r}"


@pytest.mark.parametrize("token, ok", [("+1", True), ("0001", True), ("0_1", True), ("\u0661", True),
                                       ("2.0", False), ("1e1", False), ("0x1", False), ("", False)])
def test_block_count_follows_host_int_text(p3d, token, ok):
    body = " 2 2 1 " + " ".join(["0", "1", "0", "1", "0", "0", "1", "1"] + ["0"] * 4)
    if token == "":
        token = "\ufeff1"  # byte-order mark kept as part of the first token
    path = p3d(token + body)
    if ok:
        v, f, *_ = vm.read_plot3d_surface(path)
        assert f == [[0, 1, 3, 2]]
    else:
        with pytest.raises(ValueError) as exc:
            vm.read_plot3d_surface(path)
        assert str(exc.value) == f"invalid literal for int() with base 10: {token!r}"


def test_trailing_tokens_are_ignored(p3d):
    base = "1 2 2 1 " + " ".join(["0", "1", "0", "1", "0", "0", "1", "1", "0", "0", "0", "0"])
    ref = vm.read_plot3d_surface(p3d(base, "a.fmt"))
    got = vm.read_plot3d_surface(p3d(base + " 13 junk 2.0 x\n"))
    np.testing.assert_array_equal(got[0], ref[0])
    assert got[1:] == ref[1:]


def test_block_count_is_trusted(p3d):
    # One block announced, two written: the second block's dimensions come
    # first in the file and are read as the first block's first coordinates.
    coords = [10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21]
    text = "1 2 2 1 3 2 1 " + " ".join(map(str, coords)) + " " + " ".join(["0"] * 18)
    v, f, *_ = vm.read_plot3d_surface(p3d(text))
    np.testing.assert_array_equal(v, [[3, 11, 15], [2, 12, 16], [1, 13, 17], [10, 14, 18]])
    assert f == [[0, 1, 3, 2]]


# --- errors ---------------------------------------------------------------------

TWELVE = " ".join(["0", "1", "0", "1", "0", "0", "1", "1", "0", "0", "0", "0"])


@pytest.mark.parametrize(
    "text, exc, message",
    [
        ("", ValueError, "{path} does not contain a valid Plot3D header"),
        ("1 2 2", ValueError, "{path} does not contain a valid Plot3D header"),
        ("   \n\t ", ValueError, "{path} does not contain a valid Plot3D header"),
        ("1 2 2 1 " + " ".join(["0"] * 11), ValueError, "Plot3D file ended before all coordinates were read"),
        # the dimension list takes tokens from the coordinates when the count is too large
        ("2 2 2 1 " + TWELVE, ValueError, "Plot3D file ended before all coordinates were read"),
        ("2 2 2 1 2 2", IndexError, "list index out of range"),
        ("3 2 2 1 2 2 1", IndexError, "list index out of range"),
        ("0 1 2 3", ValueError, "need at least one array to concatenate"),
        ("-4 1 2 3 4", ValueError, "need at least one array to concatenate"),
        ("1 2 2 1 0 0 abc " + " ".join(["0"] * 9), ValueError, "could not convert string to float: 'abc'"),
        ("1 2.0 2 1 " + TWELVE, ValueError, "invalid literal for int() with base 10: '2.0'"),
        ("1 2 2 2 " + " ".join(["0"] * 24), ValueError,
         "Block (2, 2, 2) is not a surface block. Expected exactly one dimension equal to 1."),
        ("1 5 1 1 " + " ".join(["0"] * 15), ValueError,
         "Block (5, 1, 1) is not a surface block. Expected exactly one dimension equal to 1."),
        ("1 1 1 5 " + " ".join(["0"] * 15), ValueError,
         "Block (1, 1, 5) is not a surface block. Expected exactly one dimension equal to 1."),
        ("1 1 1 1 0 0 0", ValueError,
         "Block (1, 1, 1) is not a surface block. Expected exactly one dimension equal to 1."),
        ("1 0 4 1 0", ValueError,
         "Block (0, 4, 1) is not a surface block. Expected exactly one dimension equal to 1."),
        ("1 123456789012345678901234567890 0 1", ValueError,
         "Block (123456789012345678901234567890, 0, 1) is not a surface block. "
         "Expected exactly one dimension equal to 1."),
        # huge sizes fail on the token count before anything is allocated
        ("1 100000000000 100000000000 1 0 0 0", ValueError, "Plot3D file ended before all coordinates were read"),
        ("1 4294967296 4294967296 4294967296 0", ValueError, "Plot3D file ended before all coordinates were read"),
        ("1 123456789012345678901234567890 7 1 0", ValueError,
         "Plot3D file ended before all coordinates were read"),
        # the end-of-file check of every block comes before any plane test
        ("2 2 2 2 2 2 1 " + " ".join(["0"] * 24) + " 0 0", ValueError,
         "Plot3D file ended before all coordinates were read"),
        # the first non-surface block in file order is named
        ("2 1 1 3 4 4 4 " + " ".join(["0"] * (9 + 192)), ValueError,
         "Block (1, 1, 3) is not a surface block. Expected exactly one dimension equal to 1."),
    ],
)
def test_malformed_files(p3d, text, exc, message):
    path = p3d(text)
    with pytest.raises(exc) as info:
        vm.read_plot3d_surface(path)
    if message is not None:
        assert str(info.value) == message.format(path=path)


def test_huge_block_count_runs_out_of_dimension_tokens(p3d):
    with pytest.raises(IndexError, match="list index out of range"):
        vm.read_plot3d_surface(p3d("99999999999999999999999 2 2 1 " + TWELVE))


@pytest.mark.parametrize("dims", ["-2 2 1", "2 -3 1", "-2 -2 1", "2 2 -1", "-99999999999999999999 2 1"])
def test_negative_dimensions_fail_with_value_error(p3d, dims):
    with pytest.raises(ValueError):
        vm.read_plot3d_surface(p3d(f"1 {dims} " + " ".join(["0"] * 30)))


def test_header_message_shows_the_path_object_text(tmp_path):
    (tmp_path / "d").mkdir()
    f = tmp_path / "d" / "e.fmt"
    f.write_text("1 2")
    messy = str(tmp_path) + "//d/./e.fmt"
    with pytest.raises(ValueError) as info:
        vm.read_plot3d_surface(messy)
    assert str(info.value) == f"{Path(messy)} does not contain a valid Plot3D header"


def test_missing_file_and_bad_path_types(tmp_path):
    with pytest.raises(FileNotFoundError):
        vm.read_plot3d_surface(tmp_path / "absent.fmt")
    with pytest.raises(IsADirectoryError):
        vm.read_plot3d_surface(tmp_path)
    with pytest.raises(TypeError):
        vm.read_plot3d_surface(12)


@pytest.mark.parametrize("count, type_name", [(True, "bool"), (2.0, "float"), (np.int64(2), "numpy.int64"),
                                               (None, "NoneType"), ("2", "str")])
def test_count_must_be_exactly_int(p3d, count, type_name):
    with pytest.raises(TypeError) as info:
        vm.read_plot3d_surface(p3d("1 2"), count)
    assert str(info.value) == (
        f"Argument 'collapsed_edge_poly_count' has incorrect type (expected int, got {type_name})"
    )


def test_relative_path_and_str_path(p3d, monkeypatch):
    path = p3d("1 2 2 1 " + TWELVE)
    monkeypatch.chdir(path.parent)
    a = vm.read_plot3d_surface(path.name)
    b = vm.read_plot3d_surface(path=Path(path.name), collapsed_edge_poly_count=2)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1:] == b[1:]


# --- real surfaces --------------------------------------------------------------

@pytest.mark.parametrize(
    "name, n_vertices, n_faces",
    [("even_sphere.fmt", 98, 96), ("m6_small.fmt", 15321, 15232)],
)
def test_real_surfaces(name, n_vertices, n_faces):
    v, f, n_deg, n_comp, n_poly = vm.read_plot3d_surface(DATA / name)
    assert v.shape == (n_vertices, 3) and len(f) == n_faces
    assert (n_deg, n_comp, n_poly) == (0, 0, 0)
    assert all(len(face) == 4 and len(set(face)) == 4 for face in f)
    used = sorted({i for face in f for i in face})
    assert used == list(range(n_vertices))
    # no two kept points within the merge tolerance of each other
    order = np.lexsort(v.T)
    gaps = np.linalg.norm(np.diff(v[order], axis=0), axis=1)
    assert gaps.min() > 1e-8


def test_sphere_points_lie_on_the_unit_sphere():
    v, f, *_ = vm.read_plot3d_surface(DATA / "even_sphere.fmt")
    np.testing.assert_allclose(np.linalg.norm(v, axis=1), 1.0, atol=1e-5)
    # a closed surface: every edge is shared by exactly two faces
    n2f, ue, n2e, f2e, e2f = vm.build_connectivity(len(v), f)
    assert {len(x) for x in e2f} == {2}
    assert len(v) - len(ue) + len(f) == 2


# --- calls by name --------------------------------------------------------------

@pytest.fixture
def fan_file(p3d):
    pts = np.array([(float(i), 0.0, 0.0) for i in range(5)] + [(2.0, 1.0, 0.0)] * 5)
    return p3d(plot3d_text([((5, 2, 1), pts), ((3, 2, 1), grid_points(3, 2, z=5.0))]))


def test_reader_calls_its_helpers_by_name(fan_file, monkeypatch):
    calls = []
    originals = {name: getattr(vm, name) for name in (
        "_collapse_degenerate_face", "_unique_vertices", "_merge_collapsed_triangle_components",
        "_order_open_boundary_chain")}

    def spy(name):
        def f(*args, **kwargs):
            calls.append((name, len(args), sorted(kwargs)))
            return originals[name](*args, **kwargs)
        return f

    expected = vm.read_plot3d_surface(fan_file)
    for name in originals:
        monkeypatch.setattr(vm, name, spy(name))
    got = vm.read_plot3d_surface(fan_file)
    np.testing.assert_array_equal(got[0], expected[0])
    assert got[1:] == expected[1:]
    names = [c[0] for c in calls]
    # one collapse per quadrilateral (4 + 2), then dedup, then the merger,
    # which orders the fan's chain and collapses each new polygon (tol by keyword)
    assert calls[:6] == [("_collapse_degenerate_face", 2, [])] * 6
    assert calls[6] == ("_unique_vertices", 2, [])
    assert calls[7] == ("_merge_collapsed_triangle_components", 2, ["collapsed_edge_poly_count"])
    assert names[8:] == ["_order_open_boundary_chain", "_collapse_degenerate_face", "_collapse_degenerate_face"]
    assert calls[9][2] == ["tol"]


def test_reader_uses_replaced_helpers_results(fan_file, monkeypatch):
    orig_unique = vm._unique_vertices
    seen = {}

    def unique(vertices, faces):
        seen["shape"] = vertices.shape
        seen["faces"] = [list(f) for f in faces]
        pts, fs = orig_unique(vertices, faces)
        return pts + 100.0, [tuple(f) for f in fs]

    monkeypatch.setattr(vm, "_unique_vertices", unique)
    v, f, n_deg, n_comp, n_poly = vm.read_plot3d_surface(fan_file)
    assert seen["shape"] == (16, 3)
    assert seen["faces"][0] == [0, 1, 6]  # raw rows 5 and 6 coincide; the first in face order stays
    assert v.min() >= 100.0  # the replacement's points are returned unchanged
    assert (n_deg, n_comp, n_poly) == (4, 1, 2)
    assert f[0] == [5, 0, 1, 2]  # merged polygon of plain ints
    assert f[2] == [6, 7, 10, 9] and f[2] == list(f[2])  # copies of the replacement's tuples


def test_reader_returns_the_points_it_gave_the_merger(fan_file, monkeypatch):
    original = vm._merge_collapsed_triangle_components
    seen = []

    def merge(vertices, faces, collapsed_edge_poly_count):
        seen.append(vertices)
        return original(vertices, faces, collapsed_edge_poly_count)

    monkeypatch.setattr(vm, "_merge_collapsed_triangle_components", merge)
    v, *_ = vm.read_plot3d_surface(fan_file)
    assert len(seen) == 1 and seen[0] is v


@pytest.mark.parametrize("result, message", [
    (([], 0), "not enough values to unpack (expected 3, got 2)"),
    (([], 0, 0, 0), "too many values to unpack (expected 3)"),
])
def test_reader_unpacks_exactly_three_merge_values(fan_file, monkeypatch, result, message):
    monkeypatch.setattr(vm, "_merge_collapsed_triangle_components", lambda v, f, collapsed_edge_poly_count: result)
    with pytest.raises(ValueError) as info:
        vm.read_plot3d_surface(fan_file)
    assert str(info.value) == message


def test_reader_keeps_replacement_collapse_results(fan_file, monkeypatch):
    monkeypatch.setattr(vm, "_collapse_degenerate_face", lambda face, vertices: list(reversed(face))[:3])
    v, f, n_deg, n_comp, n_poly = vm.read_plot3d_surface(fan_file, 0)
    assert n_deg == 6  # every quadrilateral came back with three ids
    assert all(len(face) == 3 for face in f)


def test_reader_looks_up_path_by_name(p3d, monkeypatch):
    path = p3d("1 2 2 1 " + TWELVE)
    opened = []

    class RecordingPath(type(Path())):
        def read_text(self, *args, **kwargs):
            opened.append((str(self), args, kwargs))
            return super().read_text(*args, **kwargs)

    monkeypatch.setattr(vm, "Path", RecordingPath)
    vm.read_plot3d_surface(str(path))
    # the file is read as text by the path object itself
    assert opened == [(str(path), (), {"encoding": "utf-8", "errors": "strict"})]
    monkeypatch.setattr(RecordingPath, "read_text", lambda self, **kw: b"1 2 2 1 " + TWELVE.encode())
    with pytest.raises(TypeError):
        vm.read_plot3d_surface(str(path))


def test_profile_hook_sees_the_native_calls(fan_file):
    events = []

    def prof(frame, event, arg):
        if event == "call":
            events.append(frame.f_code.co_name)

    sys.setprofile(prof)
    try:
        vm.read_plot3d_surface(fan_file)
    finally:
        sys.setprofile(None)
    assert events.count("_collapse_degenerate_face") == 8
    assert events.count("gid") == 4 * 6  # the reader's local row function, once per quadrilateral corner
    for name in ("read_plot3d_surface", "_unique_vertices", "_merge_collapsed_triangle_components",
                 "_order_open_boundary_chain"):
        assert events.count(name) == 1, name


def test_error_traceback_names_the_reader(p3d):
    with pytest.raises(ValueError) as info:
        vm.read_plot3d_surface(p3d("1 2"))
    names = [entry.name for entry in info.traceback]
    assert "vorlix_mesh.read_plot3d_surface" in names


# --- large files ------------------------------------------------------------------

def big_grid_text(path, a, b):
    """One a x b surface block with distinct points (x along a, y along b,
    z = 0), written fast: the x run is one line repeated, each y line one
    number repeated."""
    xs = " ".join(f"{x:.9f}" for x in np.linspace(0.0, 1.0, a)) + "\n"
    with open(path, "w") as f:
        f.write(f"1\n{a} {b} 1\n")
        f.write(xs * b)
        for y in np.linspace(0.0, 2.0, b):
            f.write(f"{y:.9f} " * a + "\n")
        f.write(("0 " * a + "\n") * b)
    return path


def test_ctrl_c_stops_the_read_of_a_large_file(tmp_path):
    """A Ctrl-C that comes while a large Plot3D file (about 64 MB) is parsed
    stops the reader itself with KeyboardInterrupt."""
    from conftest import where_a_read_is_interrupted

    path = big_grid_text(tmp_path / "big.fmt", 1600, 1600)
    assert path.stat().st_size > 60e6
    assert where_a_read_is_interrupted(f"vm.read_plot3d_surface({str(path)!r})") == \
        "interrupted in vorlix_mesh.read_plot3d_surface"


def test_a_large_file_reads_whole(tmp_path):
    """The stop checks leave a read that is not stopped as it was."""
    path = big_grid_text(tmp_path / "grid.fmt", 300, 200)
    vertices, faces, n_degenerate, *_ = vm.read_plot3d_surface(path)
    assert vertices.shape == (60000, 3) and len(faces) == 299 * 199 and n_degenerate == 0
    assert vertices[301].tolist() == pytest.approx([1 / 299, 2 / 199, 0.0])
