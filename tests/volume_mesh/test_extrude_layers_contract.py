"""extrude_layers: argument checks, growth law and symmetry options."""
import math

import numpy as np
import pytest

import vorlix_mesh as vm
from extrude_walls import tube

SQUARE_V = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [0.0, 1.0, 0.0]])
SQUARE_F = [[0, 1, 2, 3]]
# The same square lifted off the symmetry planes x = 0, y = 0 and z = 0.
RAISED_V = SQUARE_V + np.array([2.0, 2.0, 1.0])


def march(vertices=SQUARE_V, faces=SQUARE_F, **kw):
    kw.setdefault("diffuse_start", 1.0)
    return vm.extrude_layers(vertices, faces, **kw)


def test_binding_signature():
    f = vm.extrude_layers
    assert f.__defaults__ == (1, 0.0, 0.0, 10, 10, None, 65.0, None, None, False, False)
    assert [type(d) for d in f.__defaults__] == [int, float, float, int, int, type(None), float,
                                                type(None), type(None), bool, bool]
    assert f.__kwdefaults__ is None
    assert list(f.__annotations__) == [
        "vertices", "faces", "n_layers", "total_distance", "d0", "hyperbolic_sweeps", "neighbor_rings",
        "diffuse_start", "non_orth_tol", "symmetry_axis", "symmetry_decay_length", "mesh_2d", "verbose",
        "return"]
    assert f.__doc__.startswith("\n    Extrude a surface mesh into a layered volume mesh and assemble OpenFOAM topology.\n")


@pytest.mark.parametrize("kw, message", [
    ({}, "First extrusion step must be > 0"),
    ({"d0": 0.1}, "Total march distance L must be > 0"),
    ({"n_layers": 0, "d0": 0.0}, "n_layers must be >= 1"),
    ({"n_layers": -10**30}, "n_layers must be >= 1"),
    ({"hyperbolic_sweeps": -1, "neighbor_rings": 0}, "hyperbolic_sweeps must be >= 0"),
    ({"neighbor_rings": 0, "non_orth_tol": 0.0}, "neighbor_rings must be >= 1"),
    ({"non_orth_tol": -0.0, "d0": 0.0}, "non_orth_tol must be > 0"),
    ({"d0": -1.0, "total_distance": -1.0}, "First extrusion step must be > 0"),
    ({"d0": 0.1, "total_distance": -0.0}, "Total march distance L must be > 0"),
    ({"d0": 0.2, "total_distance": 0.1}, "Total march distance L must be >= d0"),
    ({"d0": 0.1, "total_distance": 0.1001}, "For N=1, L must equal d0"),
    ({"d0": 0.1, "total_distance": math.nan}, "For N=1, L must equal d0"),  # NaN passes the checks
    ({"n_layers": 2, "d0": 0.1, "total_distance": 0.1},
     "L is too small for positive constant-r growth with this d0 and N"),
    ({"n_layers": 2, "d0": 1.0, "total_distance": 2.0 + 2.0**39}, "Failed to bracket r for given d0, L, N"),
    # The growth law is solved before the symmetry axis is looked at.
    ({"n_layers": 2, "d0": 1.0, "total_distance": 1.0, "symmetry_axis": "Y"},
     "L is too small for positive constant-r growth with this d0 and N"),
    ({"d0": 0.1, "total_distance": 0.1, "symmetry_axis": "Y"},
     "Invalid symmetry axis 'Y'. Choose from x, y, z."),
    ({"d0": 0.1, "total_distance": 0.1, "symmetry_axis": 5}, "Invalid symmetry axis '5'. Choose from x, y, z."),
    ({"d0": 0.1, "total_distance": 0.1, "symmetry_axis": "z", "symmetry_decay_length": 0},
     "symmetry_decay_length must be > 0"),
    ({"d0": 0.1, "total_distance": 0.1, "symmetry_axis": "z", "symmetry_decay_length": -2.0},
     "symmetry_decay_length must be > 0"),
])
def test_argument_checks_in_order(kw, message, capsys):
    with pytest.raises(ValueError) as err:
        march(verbose=True, **kw)
    assert str(err.value) == message
    assert capsys.readouterr().out == ""  # a refused call prints nothing


@pytest.mark.parametrize("kw, exc", [
    ({"n_layers": True}, TypeError),
    ({"n_layers": 3.0}, TypeError),
    ({"neighbor_rings": np.int64(3)}, TypeError),
    ({"total_distance": "1"}, TypeError),
    ({"d0": 1j}, TypeError),
    ({"n_layers": 50, "d0": 1.0, "total_distance": math.inf}, OverflowError),
])
def test_conversion_and_power_errors(kw, exc):
    with pytest.raises(exc):
        march(**kw)


@pytest.mark.parametrize("kw, exc, message", [
    # Counts of any size pass the checks; the callee that first takes one
    # refuses what it cannot hold, after the set-up has run.
    ({"hyperbolic_sweeps": 2**40}, OverflowError, "value too large to convert to int"),
    ({"hyperbolic_sweeps": 10**30}, OverflowError, "value too large to convert to int"),
    ({"neighbor_rings": 10**30}, OverflowError, "Python int too large to convert to C long"),
    ({"neighbor_rings": 10**30, "hyperbolic_sweeps": 10**30}, OverflowError,
     "Python int too large to convert to C long"),
    ({"n_layers": 10**30, "total_distance": 0.2}, MemoryError, None),
])
def test_huge_counts_fail_where_first_used(kw, exc, message, capsys):
    with pytest.raises(exc) as err:
        march(RAISED_V, **{"d0": 0.1, "total_distance": 0.1, "verbose": True, **kw})
    if message is not None:
        assert str(err.value) == message
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("[extrude] start: N=") and lines[-1].startswith("[timing] front setup: ")


def test_largest_ring_count_is_kept():
    *_, stats = march(RAISED_V, d0=0.1, total_distance=0.1, hyperbolic_sweeps=0, neighbor_rings=2**63 - 1)
    assert stats["layer_used_rings"] == [2**63 - 1] and stats["layer_retry_counts"] == [0]


NO_DIFFUSE_START = (
    "extrude_layers: `diffuse_start` must be a real number, not None: it is the marched distance after which the "
    "smoothed normals are blended into the march direction (the blend grows from 0 there to 1 at twice that "
    "distance); extrude_layers has no default for it.")


def test_defaults_leave_diffuse_start_a_type_error_at_layer_one(capsys):
    """The TypeError names the parameter, what it is and what it needs."""
    with pytest.raises(TypeError) as info:
        vm.extrude_layers(SQUARE_V, SQUARE_F, d0=0.1, total_distance=0.1, verbose=True)
    assert str(info.value) == NO_DIFFUSE_START
    # at layer one, after the front's set-up
    assert capsys.readouterr().out.splitlines()[-1].startswith("[timing] front setup: ")


def test_a_rebound_blend_weight_gets_a_diffuse_start_of_none(monkeypatch):
    """The host's own blend weight takes the None; the run then stops at its
    statistics with the same TypeError."""
    seen = []

    def weight(march_distance, diffuse_start):
        seen.append(diffuse_start)
        return 0.0

    monkeypatch.setattr(vm, "_diffusion_blend_weight", weight)
    with pytest.raises(TypeError) as info:
        vm.extrude_layers(SQUARE_V, SQUARE_F, d0=0.1, total_distance=0.2, n_layers=2)
    assert str(info.value) == NO_DIFFUSE_START
    assert seen and set(seen) == {None}


def test_numeric_conversions_of_the_reals():
    *_, stats = march(d0=np.float32(0.5), total_distance=True, n_layers=2, non_orth_tol=80)
    assert stats["non_orth_tol"] == 80.0
    assert stats["r"] == 1.0 and stats["L"] == 1.0


@pytest.mark.parametrize("n, ratio_of_L_to_d0, expected", [
    (1, 1.0, 1.0),
    (1, 1.0 + 1e-11, 1.0),
    (3, 3.0, 1.0),
    (2, 3.0, 2.0),
    (4, 15.0, 2.0),
    (2, 1.5, 0.5),
    (2, 1.0 + 2.0**39, 2.0**39),
    (50, 1e6, 1.2856304),
    (50, 50.001, 1.0 + 1.001e-5),
    (50, 49.999, 1.0 - 1.001e-5),
])
def test_growth_ratio(n, ratio_of_L_to_d0, expected):
    d0 = 1e-5
    *_, stats = march(RAISED_V, n_layers=n, d0=d0, total_distance=ratio_of_L_to_d0 * d0,
                      hyperbolic_sweeps=0, neighbor_rings=1)
    r = stats["r"]
    if expected == 1.0:
        assert r == 1.0
    else:
        assert r == pytest.approx(expected, rel=1e-7)
    # The steps are d0 * r**(k - 1), each from the power, added in layer order.
    running = 0.0
    for k in range(1, n + 1):
        running += d0 * r ** (k - 1)
    assert stats["L"] == running


def test_nan_distance_takes_the_lower_bracket(capsys):
    # Every comparison with NaN is false: the bisection keeps moving hi down
    # to the lower end of the bracket.
    *_, stats = march(RAISED_V, n_layers=2, d0=0.1, total_distance=math.nan, verbose=True)
    assert stats["r"] == pytest.approx(1e-14, rel=1e-6)
    assert capsys.readouterr().out.startswith("[extrude] start: N=2, d0=0.1, L=nan, r=1e-14, symmetry=off\n")


def test_growth_band_steps_do_not_sum_to_L():
    d0 = 1.0
    *_, stats = march(RAISED_V, n_layers=50, d0=d0, total_distance=50.001, hyperbolic_sweeps=0, neighbor_rings=1)
    assert stats["L"] == pytest.approx(50.0123, rel=1e-5)


@pytest.mark.parametrize("axis, decay, mesh_2d, expected_axis, expected_decay", [
    (None, 0.0, False, None, None),
    ("z", None, False, "z", 0.5 * 1.0),  # half the largest |z| of the wall
    ("x", None, False, "x", 0.5 * 3.0),
    ("y", 0.25, False, "y", 0.25),
    ("Y", -1.0, True, None, None),  # 2-D mode drops the symmetry options unchecked
])
def test_symmetry_options(axis, decay, mesh_2d, expected_axis, expected_decay):
    tube_v, tube_f = tube() if mesh_2d else (RAISED_V, SQUARE_F)
    *_, stats = march(tube_v, tube_f, d0=0.01, total_distance=0.01, symmetry_axis=axis,
                      symmetry_decay_length=decay, mesh_2d=mesh_2d)
    assert stats["symmetry_axis"] == expected_axis
    assert stats["symmetry_decay_length"] == expected_decay
    assert stats["mesh_2d"] is mesh_2d


def test_nan_decay_length_passes_the_check(capsys):
    # NaN is not <= 0: the run starts (and the damping then leaves no valid layer).
    with pytest.raises(RuntimeError):
        march(RAISED_V, d0=0.01, total_distance=0.01, symmetry_axis="z", symmetry_decay_length=math.nan,
              neighbor_rings=1, verbose=True)
    assert capsys.readouterr().out.splitlines()[0].endswith(", symmetry_axis=z, symmetry_decay_length=nan")


def test_wall_on_the_symmetry_plane_cannot_march(capsys):
    # Every wall point on the plane y = 0: the damped normals vanish, every
    # trial keeps the wall and the layer fails with zero volume.
    flat = np.array([[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 0, 1]], float)
    with pytest.raises(RuntimeError, match="best min volume=0.000000e\\+00"):
        march(flat, [[0, 1, 2, 3]], d0=0.01, total_distance=0.01, symmetry_axis="y", neighbor_rings=1,
              verbose=True)
    # The default decay length of such a wall is the floor 1e-14.
    assert capsys.readouterr().out.splitlines()[0].endswith(", symmetry_axis=y, symmetry_decay_length=1e-14")
