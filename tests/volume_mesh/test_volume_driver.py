"""extrude_volume_mesh: checks, "[config]" report, surface counts, callees by name, result."""
import math
import re
from pathlib import Path

import numpy as np
import pytest

import vorlix_mesh

SURFACE_FACES = [[0, 1, 2, 3], [1, 4, 2], [0, 3, 5, 6, 7], [2, 4, 5, 3], [0, 7, 1]]
ENGINE_KEYWORDS = [
    "n_layers",
    "total_distance",
    "d0",
    "hyperbolic_sweeps",
    "neighbor_rings",
    "diffuse_start",
    "non_orth_tol",
    "symmetry_axis",
    "symmetry_decay_length",
    "mesh_2d",
    "verbose",
]
RESULT_KEYS = [
    "input",
    "out_dir",
    "surface_faces",
    "surface_triangles",
    "surface_quads",
    "surface_polygons",
    "surface_degenerated_faces",
    "collapsed_edge_poly_count",
    "surface_merged_triangle_components",
    "surface_merged_polygons",
    "total_mesh_cells",
    "stats",
    "runtime_load_s",
    "runtime_write_s",
    "runtime_total_s",
]


class Road:
    """Stand-ins for the reader and the engine, rebound on the module."""

    def __init__(self):
        self.read_calls = []
        self.engine_calls = []
        self.vertices = np.zeros((8, 3))
        self.faces = [list(f) for f in SURFACE_FACES]
        self.counts = (1, 2, 3)
        self.stats = {"nodes": 8}
        self.read_result = None
        self.engine_result = None

    def read(self, *args, **kwargs):
        self.read_calls.append((args, kwargs))
        if self.read_result is not None:
            return self.read_result
        return (self.vertices, self.faces, *self.counts)

    def extrude(self, *args, **kwargs):
        self.engine_calls.append((args, kwargs))
        if self.engine_result is not None:
            return self.engine_result
        points = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]])
        return points, [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], np.zeros(4, np.int64), np.zeros(0, np.int64), {
            "innerWall": [0, 1, 2, 3]
        }, self.stats


@pytest.fixture
def road(monkeypatch, tmp_path):
    r = Road()
    monkeypatch.setattr(vorlix_mesh, "read_plot3d_surface", r.read, raising=False)
    monkeypatch.setattr(vorlix_mesh, "extrude_layers", r.extrude, raising=False)
    monkeypatch.chdir(tmp_path)
    return r


def run(capsys, **kwargs):
    result = vorlix_mesh.extrude_volume_mesh(**kwargs)
    return result, capsys.readouterr().out.splitlines()


def test_console_lines_of_a_small_run(road, capsys, tmp_path):
    result, lines = run(capsys, L=10.0, y_plus=1, mach_number=0.2, reynolds_number=1000000.0, out_dir="mesh")
    out = str((tmp_path / "mesh").resolve())
    expected = [
        "[config] y_plus=1, mach_number=0.2, reynolds_number=1000000.0, ref_chord=1.0 -> d0=3.361257e-05 m",
        "[config] extrusion setup",
        "[config] input=wing.xyz",
        "[config] out_dir=mesh",
        "[config] collapsed_edge_poly_count=2",
        "[config] layers=50, L=10, d0=3.36125694373e-05",
        "[config] hyperbolic controls: sweeps=10, relax=1.0, neighbor_rings=10, "
        "smoothing_onset_distance=0.02 m, diffuse_ramp_length=0.02 m",
        "[config] non_orth_tol=65 deg",
        "[config] symmetry damping=enabled (axis=z, decay=auto: 0.5 * max|axis-coordinate|)",
        "[config] 2d_mesh=False",
        "[config] quiet=False",
        "[main] loading Plot3D mesh",
        "[timing] load Plot3D: <s>",
        "Number of surface faces: 5 (quad=2, tri=2, poly=1, degenerated=1)",
        "[surface] merged collapsed-edge triangle fans: components=2, polygons=3",
        "Total mesh cells: 250",
        "[main] extruding layers",
        f"[write] output dir: {out}",
        "[write] points",
        "[write] faces",
        "[write] owner",
        "[write] neighbour",
        "[write] boundary",
        "[write] done in <s>",
        "[timing] write polyMesh: <s>",
        f"Wrote OpenFOAM polyMesh to: {out}",
    ]
    assert [re.sub(r"\d+\.\d\d s$", "<s>", line) for line in lines] == expected
    load_t = float(lines[12].split(": ")[1][:-2])
    write_t = float(lines[24].split(": ")[1][:-2])
    assert load_t <= write_t  # both count from the start of the run
    assert result["runtime_load_s"] <= load_t + 0.005 and result["runtime_write_s"] <= write_t + 0.005
    assert (tmp_path / "mesh" / "boundary").is_file()


@pytest.mark.parametrize(
    "kwargs, number, line",
    [
        ({}, 1, "[config] d0=1.000000e-05 m (user-prescribed)"),
        ({}, 6, "[config] layers=50, L=10, d0=1e-05"),
        ({"ref_chord": 3.0}, 7, "[config] hyperbolic controls: sweeps=10, relax=1.0, neighbor_rings=10, "
         "smoothing_onset_distance=0.06 m, diffuse_ramp_length=0.06 m"),
        ({}, 8, "[config] non_orth_tol=65 deg"),
        ({"collapsed_edge_poly_count": True}, 5, "[config] collapsed_edge_poly_count=1"),
        ({"collapsed_edge_poly_count": 1.9}, 5, "[config] collapsed_edge_poly_count=1"),
        ({"mesh_2d": True}, 10, "[config] 2d_mesh=True"),
        ({"mesh_2d": "yes"}, 10, "[config] 2d_mesh=True"),
        ({"sym_decay": 0.5}, 9, "[config] symmetry damping=enabled (axis=z, decay=0.5)"),
        ({"sym_axis": "x", "sym_decay": 2}, 9, "[config] symmetry damping=enabled (axis=x, decay=2)"),
        ({"sym_axis": None, "sym_decay": 0.5}, 9, "[config] symmetry damping=disabled"),
        ({"mesh_2d": 1, "sym_axis": None}, 9, "[config] symmetry damping=ignored in 2d_mesh mode"),
        ({"quiet": 1}, 11, "[config] quiet=1"),
        ({"N": 50.7, "L": 2}, 6, "[config] layers=50.7, L=2, d0=1e-05"),
        ({"N": 0}, 16, "Total mesh cells: 0"),
        ({"non_orth_tol": "70.5"}, 8, "[config] non_orth_tol=70.5 deg"),
        ({"input": Path("a") / "b.xyz", "out_dir": "o"}, 3, f"[config] input={Path('a') / 'b.xyz'}"),
        ({"diffuse_start": 1, "hyperbolic_sweeps": 0.5, "neighbor_rings": "3"}, 7,
         "[config] hyperbolic controls: sweeps=0.5, relax=1.0, neighbor_rings=3, "
         "smoothing_onset_distance=1 m, diffuse_ramp_length=1 m"),
    ],
)
def test_config_lines(road, capsys, kwargs, number, line):
    kwargs = {"L": 10.0, "d0": 1e-05, **kwargs}
    _, lines = run(capsys, **kwargs)
    quiet = bool(kwargs.get("quiet"))
    printed = [ln for ln in lines if not ln.startswith("[write]")]
    if quiet and number > 11:
        number -= 2  # no "[main]" and "[timing]" lines before the counts
    assert printed[number - 1] == line


def test_result_mapping(road, capsys, tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    result, _ = run(capsys, input="link/surface.xyz", out_dir="link/out", L=1, d0=0.01, N=3.9, quiet=True)
    assert list(result) == RESULT_KEYS
    real = (tmp_path / "real").resolve()
    assert result["input"] == str(real / "surface.xyz")  # absolute, links resolved, need not exist
    assert result["out_dir"] == str(real / "out")
    assert (real / "out" / "points").is_file()
    assert [result[k] for k in RESULT_KEYS[2:11]] == [5, 2, 2, 1, 1, 2, 2, 3, 15]
    assert result["stats"] is road.stats
    times = [result[k] for k in RESULT_KEYS[12:]]
    assert all(type(t) is float and t >= 0 for t in times)
    assert times[0] + times[1] <= times[2]


def test_reader_counts_pass_through_unchanged(road, capsys):
    marker = object()
    road.counts = (np.int64(4), marker, "five")
    road.faces = [[0, 1], [0, 1, 2], (0, 1, 2, 3), "abcdef"]  # lengths 2, 3, 4, 6
    result, lines = run(capsys, L=1, d0=0.1)
    assert "Number of surface faces: 4 (quad=1, tri=1, poly=1, degenerated=4)" in lines
    assert f"[surface] merged collapsed-edge triangle fans: components={marker}, polygons=five" in lines
    assert result["surface_degenerated_faces"] is road.counts[0]
    assert result["surface_merged_triangle_components"] is marker
    assert result["surface_faces"] == 4 and result["total_mesh_cells"] == 200


def test_callees_get_the_resolved_values(road, capsys):
    run(
        capsys,
        input=Path("surf.xyz"),
        collapsed_edge_poly_count="3",
        L=7,
        d0=np.float32(0.5),
        N=12.9,
        hyperbolic_sweeps=True,
        neighbor_rings=-2.5,
        diffuse_start="0.25",
        non_orth_tol=np.int64(80),
        sym_axis=7,
        sym_decay="far",
        mesh_2d=[0],
        quiet=[],
    )
    assert road.read_calls == [((Path("surf.xyz"),), {"collapsed_edge_poly_count": 3})]
    (args, kw), = road.engine_calls
    assert args[0] is road.vertices and args[1] is road.faces
    assert list(kw) == ENGINE_KEYWORDS
    assert kw == {
        "n_layers": 12,
        "total_distance": 7.0,
        "d0": 0.5,
        "hyperbolic_sweeps": 1,
        "neighbor_rings": -2,
        "diffuse_start": 0.25,
        "non_orth_tol": 80.0,
        "symmetry_axis": 7,
        "symmetry_decay_length": "far",
        "mesh_2d": True,
        "verbose": True,
    }
    types = [type(kw[k]) for k in ENGINE_KEYWORDS]
    assert types == [int, float, float, int, int, float, float, int, str, bool, bool]


@pytest.mark.parametrize(
    "kwargs, message, lines_before",
    [
        # `L` comes first, whatever else is wrong.
        ({"collapsed_edge_poly_count": 0, "ref_chord": -1, "diffuse_start": 0}, "extrude_volume_mesh requires `L`.", 0),
        ({"L": 1, "d0": 1, "collapsed_edge_poly_count": 0.5, "ref_chord": -1},
         "collapsed_edge_poly_count must be >= 1", 0),
        ({"L": 1, "d0": 1, "collapsed_edge_poly_count": -(2**70)}, "collapsed_edge_poly_count must be >= 1", 0),
        ({"L": 1, "ref_chord": 0, "diffuse_start": 0}, "ref_chord must be > 0", 0),
        ({"L": 1, "y_plus": 1, "mach_number": 0.2}, "Provide either `d0` or `y_plus`, `mach_number`, and "
         "`reynolds_number`.", 0),
        ({"L": 1, "d0": 1, "diffuse_start": 0}, "diffuse_start must be > 0", 1),
        ({"L": 1, "d0": 1, "ref_chord": -0.0}, "ref_chord must be > 0", 0),
    ],
)
def test_check_order(road, capsys, kwargs, message, lines_before):
    with pytest.raises(ValueError) as e:
        vorlix_mesh.extrude_volume_mesh(**kwargs)
    assert str(e.value) == message
    assert len(capsys.readouterr().out.splitlines()) == lines_before
    assert road.read_calls == []


def test_nan_controls_pass_the_checks(road, capsys):
    result, lines = run(capsys, L=1, d0=0.5, ref_chord=math.nan)
    assert "smoothing_onset_distance=nan m" in lines[6]
    assert math.isnan(road.engine_calls[0][1]["diffuse_start"])
    with pytest.raises(ValueError):
        vorlix_mesh.extrude_volume_mesh(L=1, d0=0.5, collapsed_edge_poly_count=math.nan)


def test_given_d0_leaves_the_estimate_inputs_alone(road, capsys, monkeypatch):
    monkeypatch.setattr(vorlix_mesh, "compute_d0", None)  # never reached
    _, lines = run(capsys, L=1, d0=2, y_plus="abc", mach_number=object(), reynolds_number=None)
    assert lines[0] == "[config] d0=2.000000e+00 m (user-prescribed)"
    assert road.engine_calls[0][1]["d0"] == 2.0


def test_estimate_through_a_rebound_compute_d0(road, capsys, monkeypatch):
    calls = []

    def fake(*args):
        calls.append(args)
        return "tiny"

    class Text(str):
        def __format__(self, spec):
            return f"<{spec}>"

    monkeypatch.setattr(vorlix_mesh, "compute_d0", lambda *a: fake(*a) and Text("tiny"))
    _, lines = run(capsys, L=1, y_plus=True, mach_number="0.5", reynolds_number=np.float32(2.0), ref_chord=4)
    assert calls == [(1.0, 0.5, 2.0, 4.0)] and all(type(x) is float for x in calls[0])
    assert lines[0] == "[config] y_plus=True, mach_number=0.5, reynolds_number=2.0, ref_chord=4.0 -> d0=<.6e> m"
    assert road.engine_calls[0][1]["d0"] == "tiny"  # passed on as returned


def test_complex_first_cell_height_reaches_the_engine(road, capsys):
    _, lines = run(capsys, L=10.0, y_plus=1, mach_number=0.2, reynolds_number=-1e6)
    d0 = road.engine_calls[0][1]["d0"]
    assert type(d0) is complex
    assert lines[0].endswith(f" -> d0={d0:.6e} m")
    assert lines[5] == f"[config] layers=50, L=10, d0={d0:.12g}"


def test_quiet_run(road, capsys, monkeypatch):
    seen = []
    monkeypatch.setattr(vorlix_mesh, "write_openfoam_polymesh", lambda *a, **k: seen.append(k))
    _, lines = run(capsys, L=1, d0=0.1, quiet=True)
    assert not any(ln.startswith(("[main]", "[timing]", "[write]")) for ln in lines)
    assert len(lines) == 11 + 3 + 1
    assert road.engine_calls[0][1]["verbose"] is False and seen == [{"verbose": False}]


def test_host_writer_gets_the_engine_objects(road, capsys, monkeypatch):
    got = []
    monkeypatch.setattr(vorlix_mesh, "write_openfoam_polymesh", lambda *a, **k: got.append((a, k)) or "ignored")
    result, lines = run(capsys, L=1, d0=0.1, out_dir=Path("x"))
    (args, kw), = got
    mesh = road.extrude(None, None)
    assert args[0] == Path("x") and kw == {"verbose": True}
    assert [type(a) for a in args[1:]] == [type(m) for m in mesh[:5]]
    road.engine_result = mesh
    run(capsys, L=1, d0=0.1)
    assert all(a is m for a, m in zip(got[1][0][1:], mesh[:5]))
    assert lines[-1] == f"Wrote OpenFOAM polyMesh to: {Path('x').resolve()}"


@pytest.mark.parametrize(
    "which, value, error, message",
    [
        ("read", (1, 2, 3, 4), ValueError, "not enough values to unpack (expected 5, got 4)"),
        ("read", [1, 2, 3, 4, 5, 6], ValueError, "too many values to unpack (expected 5)"),
        ("read", 5, TypeError, "cannot unpack non-iterable int object"),
        ("engine", iter(range(7)), ValueError, "too many values to unpack (expected 6)"),
        ("engine", (), ValueError, "not enough values to unpack (expected 6, got 0)"),
    ],
)
def test_callee_results_must_unpack(road, capsys, which, value, error, message):
    if which == "read":
        road.read_result = value
    else:
        road.engine_result = value
    with pytest.raises(error) as e:
        vorlix_mesh.extrude_volume_mesh(L=1, d0=0.1)
    assert str(e.value) == message


def test_N_is_converted_only_after_the_surface_is_read(road, capsys):
    with pytest.raises(TypeError):
        vorlix_mesh.extrude_volume_mesh(L=1, d0=0.1, N=None)
    lines = capsys.readouterr().out.splitlines()
    assert lines[5] == "[config] layers=None, L=1, d0=0.1"
    assert len(road.read_calls) == 1 and road.engine_calls == []
    assert not any(ln.startswith("Number of surface faces") for ln in lines)

    class Faces:  # iterable, without a length
        def __iter__(self):
            return iter(SURFACE_FACES)

    road.faces = Faces()
    with pytest.raises(TypeError, match="NoneType"):  # int(N) comes before len(faces)
        vorlix_mesh.extrude_volume_mesh(L=1, d0=0.1, N=None)
    with pytest.raises(TypeError, match="has no len"):
        vorlix_mesh.extrude_volume_mesh(L=1, d0=0.1)


def test_empty_surface_goes_to_the_engine(road, capsys):
    road.faces = []
    result, lines = run(capsys, L=1, d0=0.1)
    assert "Number of surface faces: 0 (quad=0, tri=0, poly=0, degenerated=1)" in lines
    assert "Total mesh cells: 0" in lines
    assert road.engine_calls[0][0][1] is road.faces


def test_L_must_take_g12(road, capsys):
    with pytest.raises(ValueError):
        vorlix_mesh.extrude_volume_mesh(L="10", d0=0.1)
    assert capsys.readouterr().out.splitlines()[-1] == "[config] collapsed_edge_poly_count=2"


@pytest.mark.parametrize(
    "quiet, load, write, total, timing_lines",
    [
        # reads: t_start, t_stage, end of load, t_stage, end of write, total
        (True, 1.0, 1.0, 5.0, []),
        # two more reads serve the "[timing]" lines only, counted from t_start
        (False, 1.0, 1.0, 7.0, ["[timing] load Plot3D: 3.00 s", "[timing] write polyMesh: 6.00 s"]),
    ],
)
def test_clock_readings(road, capsys, monkeypatch, quiet, load, write, total, timing_lines):
    readings = iter(range(1, 100))
    monkeypatch.setattr(vorlix_mesh, "time", type("Clock", (), {"perf_counter": lambda: float(next(readings))}))
    monkeypatch.setattr(vorlix_mesh, "write_openfoam_polymesh", lambda *a, **k: None)
    result, lines = run(capsys, L=1, d0=0.1, quiet=quiet)
    assert (result["runtime_load_s"], result["runtime_write_s"], result["runtime_total_s"]) == (load, write, total)
    assert [ln for ln in lines if ln.startswith("[timing]")] == timing_lines
