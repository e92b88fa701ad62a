"""Symmetry-plane mask and normal damping."""
import math

import numpy as np
import pytest

import vorlix_mesh as vm


def at(y):
    return np.array([[0.3, y, -0.7]])


F1 = 1.0 - math.exp(-1.0)


@pytest.mark.parametrize(
    "y, decay, normal, expected",
    [
        (0.0, 1.0, [0.6, 0.8, 0.0], [1.0, 0.0, 0.0]),
        (1.0, 1.0, [0.6, 0.8, 0.0], np.array([0.6, 0.8 * F1, 0.0]) / math.hypot(0.6, 0.8 * F1)),
        (4.0, 1.0, [0.6, 0.8, 0.0], [0.6, 0.8, 0.0]),  # exactly far_dist: factor 1, not 1 - e^-16
        (-0.5, 1.0, [0.6, 0.8, 0.0], np.array([0.6, 0.8 * (1 - math.exp(-0.25)), 0.0])),
        (0.0, 1.0, [0.0, 1.0, 0.0], [0.0, 0.0, 0.0]),  # along the axis on the plane: zero row
        (2.5, 1.0, [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]),
        (1e-14, 1.0, [0.6, 0.8, 0.0], [1.0, 0.0, 0.0]),  # within 1e-14 counts as on the plane
        (3.9e-14, 1e-20, [0.6, 0.8, 0.0], np.array([0.6, 0.8 * (1 - math.exp(-3.9**2)), 0.0])),
        (4e-14, 1e-20, [0.6, 0.8, 0.0], [0.6, 0.8, 0.0]),  # decay floored to 1e-14, far_dist 4e-14
        (2.0, 1.0, [3.0, 0.0, 4.0], [0.6, 0.0, 0.8]),  # far rows are only renormalised
    ],
)
def test_damping_table(y, decay, normal, expected):
    normals = np.array([normal], dtype=float)
    out = vm.apply_symmetry_plane_constraint(at(y), normals, axis="y", decay_length=decay)
    expected = np.asarray(expected, dtype=float)
    if np.linalg.norm(expected) > 0:
        expected = expected / np.linalg.norm(expected)
    np.testing.assert_allclose(out[0], expected, rtol=1e-13, atol=1e-15)
    assert out.dtype == np.float64 and out is not normals
    assert normals.tolist() == [normal]  # input unchanged


def test_damping_other_axes_defaults_and_nan_decay():
    pts = np.array([[0.0, 5.0, 5.0], [0.5, 0.0, 0.0], [5.0, 5.0, 0.0]])
    nrm = np.array([[1.0, 1.0, 0.0], [1.0, 1.0, 1.0], [0.0, 1.0, 1.0]])
    out = vm.apply_symmetry_plane_constraint(pts, nrm, "x")
    np.testing.assert_allclose(out[0], [0.0, 1.0, 0.0])
    out = vm.apply_symmetry_plane_constraint(pts, nrm, "z", 0.25)
    np.testing.assert_allclose(out[2], [0.0, 1.0, 0.0])
    # Default axis "y", decay length 1.0.
    out = vm.apply_symmetry_plane_constraint(pts, nrm)
    np.testing.assert_allclose(out[1], [1 / math.sqrt(2), 0.0, 1 / math.sqrt(2)])
    assert vm.apply_symmetry_plane_constraint.__defaults__ == ("y", 1.0)
    # NaN decay length passes the check: off-plane rows become zero, on-plane rows are projected.
    out = vm.apply_symmetry_plane_constraint(pts, nrm, "y", float("nan"))
    assert out[0].tolist() == [0.0, 0.0, 0.0] and out[2].tolist() == [0.0, 0.0, 0.0]
    np.testing.assert_allclose(out[1], [1 / math.sqrt(2), 0.0, 1 / math.sqrt(2)])
    # An int decay length is converted when the call binds.
    np.testing.assert_array_equal(vm.apply_symmetry_plane_constraint(pts, nrm, "y", 1),
                                  vm.apply_symmetry_plane_constraint(pts, nrm, "y", 1.0))


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"axis": "Y"}, ValueError, "Invalid symmetry axis 'Y'. Choose from x, y, z."),
        ({"axis": "y\0"}, ValueError, "Invalid symmetry axis 'y\0'. Choose from x, y, z."),
        ({"axis": "\ud800"}, ValueError, "Invalid symmetry axis '\ud800'. Choose from x, y, z."),
        ({"axis": None}, TypeError, "Argument 'axis' has incorrect type (expected str, got NoneType)"),
        ({"decay_length": 0.0}, ValueError, "symmetry_decay_length must be > 0"),
        ({"decay_length": -1.0}, ValueError, "symmetry_decay_length must be > 0"),
        ({"decay_length": "1"}, TypeError, "must be real number"),
        # The axis is checked before the decay length.
        ({"axis": "w", "decay_length": 0.0}, ValueError, "Invalid symmetry axis 'w'"),
    ],
)
def test_damping_refusals(kwargs, exc, text):
    with pytest.raises(exc) as info:
        vm.apply_symmetry_plane_constraint(at(0.0), np.array([[0.0, 1.0, 0.0]]), **kwargs)
    assert text in str(info.value)


def test_damping_refuses_mismatched_or_malformed_arrays():
    with pytest.raises(ValueError, match="same number of rows"):
        vm.apply_symmetry_plane_constraint(np.zeros((3, 3)), np.ones((2, 3)))
    with pytest.raises(ValueError):
        vm.apply_symmetry_plane_constraint(np.zeros((2, 2)), np.ones((2, 3)))
    with pytest.raises(TypeError):
        vm.apply_symmetry_plane_constraint(np.zeros((2, 3)), [[0.0, 1.0, 0.0]] * 2)


@pytest.mark.parametrize(
    "coords, axis, tol, expected",
    [
        ([0.0, 1e-12, 2e-12, -1e-12, 0.5], "z", None, [True, True, False, True, False]),  # tol 1e-12
        ([0.0, 1e-9, 1.1e-9, 1000.0], "z", None, [True, True, False, False]),  # tol 1e-12 * 1000
        ([0.0, -1000.0, 1e-9], "z", None, [True, False, True]),  # |coordinate| sets the scale
        ([0.0, np.nan, 5e-13], "z", None, [True, False, True]),  # NaN scale gives 1e-12
        ([0.0, 0.1, 0.2], "z", 0.1, [True, True, False]),  # |c| == tol is on the plane
        ([0.0, 0.1, 0.2], "z", 1, [True, True, True]),
    ],
)
def test_mask_table(coords, axis, tol, expected):
    pts = np.zeros((len(coords), 3))
    pts[:, 0] = 7.0
    pts[:, 2] = coords
    mask = vm.build_symmetry_plane_mask(pts, axis, tol)
    assert mask.dtype == np.bool_ and mask.tolist() == expected


def test_mask_axes_and_refusals():
    pts = np.array([[0.0, 1.0, 2.0], [1.0, 0.0, 2.0], [1.0, 2.0, 0.0]])
    assert vm.build_symmetry_plane_mask(pts, "x").tolist() == [True, False, False]
    assert vm.build_symmetry_plane_mask(pts, "y").tolist() == [False, True, False]
    assert vm.build_symmetry_plane_mask(pts, axis="z").tolist() == [False, False, True]
    assert vm.build_symmetry_plane_mask(np.zeros((0, 3)), "y", 1e-6).shape == (0,)
    with pytest.raises(ValueError, match="zero-size array"):
        vm.build_symmetry_plane_mask(np.zeros((0, 3)), "y")
    with pytest.raises(ValueError, match=r"Invalid symmetry axis 'X'\. Choose from x, y, z\."):
        vm.build_symmetry_plane_mask(pts, "X")
    with pytest.raises(TypeError, match="Argument 'axis' has incorrect type"):
        vm.build_symmetry_plane_mask(pts, b"y")
    with pytest.raises(TypeError):
        vm.build_symmetry_plane_mask(pts.tolist(), "y")
    with pytest.raises(ValueError):
        vm.build_symmetry_plane_mask(np.zeros((3, 2)), "y")
