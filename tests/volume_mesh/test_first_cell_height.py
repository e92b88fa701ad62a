"""compute_d0: the first-cell height estimate in complex double arithmetic."""
import math

import pytest

from vorlix_mesh import compute_d0


@pytest.mark.parametrize(
    "args,expected",
    [
        ((1.0, 0.2, 1e6, 1.0), 3.361256943730474e-05),
        ((1, 0.2, 1000000, 1), 3.361256943730474e-05),
        ((1.0, -0.2, 1e6, 1.0), 7.84293286870444e-05),
        ((-1.0, 0.2, 1e6, 1.0), -3.361256943730474e-05),
    ],
)
def test_real_results_are_exact(args, expected):
    d0 = compute_d0(*args)
    assert type(d0) is float
    assert d0 == expected  # to the last bit: both powers are the C library's cpow


def test_negative_reynolds_number_gives_a_complex_result():
    d0 = compute_d0(1.0, 0.2, -1e6, 1.0)
    assert type(d0) is complex
    assert abs(d0) == pytest.approx(3.361256943730474e-05, rel=1e-12)
    assert math.atan2(d0.imag, d0.real) == pytest.approx(-13 * math.pi / 14, rel=1e-12)
    assert d0.real == pytest.approx(-3.2770e-05, rel=1e-4)
    assert d0.imag == pytest.approx(-7.4795e-06, rel=1e-4)


@pytest.mark.parametrize("position", range(4))
def test_nan_gives_a_complex_nan(position):
    args = [1.0, 0.2, 1e6, 1.0]
    args[position] = float("nan")
    d0 = compute_d0(*args)
    assert type(d0) is complex and math.isnan(d0.real) and math.isnan(d0.imag)


@pytest.mark.parametrize(
    "args",
    [(1.0, 0.2, 0.0, 1.0), (1.0, 0.2, -0.0, 1.0), (1.0, 0.0, 1e6, 1.0), (1.0, -0.5, 1e6, 1.0)],
)
def test_float_division_errors(args):
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        compute_d0(*args)


@pytest.mark.parametrize("bad", [None, "1.0", 1j])
def test_non_real_arguments_are_type_errors(bad):
    with pytest.raises(TypeError):
        compute_d0(bad, 0.2, 1e6, 1.0)
