"""Natural cubic spline: the fit's second derivatives and the evaluator."""
import numpy as np
import pytest

from conftest import dense_spline_second
from vorlix_mesh import _evaluate_natural_cubic_spline as evaluate
from vorlix_mesh import _fit_natural_cubic_spline as fit


@pytest.mark.parametrize(
    "knots, values, second, query, expected",
    [
        # Two knots: a straight line, continued on both sides.
        ((0, 2), (1, 5), (0, 0), (-1, 0, 1, 2, 3), (-1, 1, 3, 5, 7)),
        # Beyond the ends the end interval's cubic, not a linear continuation.
        ((0, 1, 2), (0, 1, 0), (0, -3, 0), (-2, -1, 0, 0.5, 1, 1.5, 2, 3), (1, -1, 0, 0.6875, 1, 0.6875, 0, -1)),
        ((0, 1, 3, 4), (0, 2, 2, 0), (0, -1.5, -1.5, 0), (2, 5, 3, 0, 4), (2.75, -2, 2, 0, 0)),
    ],
)
def test_hand_solved_splines(knots, values, second, query, expected):
    got_second = fit(np.array(knots, dtype=float), np.array(values, dtype=float))
    assert got_second.dtype == np.float64 and got_second.shape == (len(knots),)
    np.testing.assert_allclose(got_second, second, rtol=0, atol=1e-14)
    got = evaluate(np.array(knots, dtype=float), np.array(values, dtype=float), got_second, np.array(query))
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-14)


def test_two_knot_fit_reads_no_values():
    assert fit(np.array([0.0, 2.0]), np.array([])).tolist() == [0.0, 0.0]
    assert fit([0, 2], None).tolist() == [0.0, 0.0]


@pytest.mark.parametrize("scale", [1e-3, 1.0, 7.5, 1e4])
def test_fit_matches_the_dense_solve_on_uneven_knots(scale):
    # Spacings above and below 1 make the elimination interchange rows in
    # some columns and not in others.
    rng = np.random.default_rng(7)
    knots = scale * np.cumsum(rng.uniform(0.05, 3.0, 60))
    values = rng.normal(size=60)
    expected = dense_spline_second(knots, values)
    np.testing.assert_allclose(fit(knots, values), expected, rtol=0, atol=1e-12 * np.abs(expected).max())


def test_evaluation_interpolates_and_keeps_query_shape_and_order():
    rng = np.random.default_rng(3)
    knots = np.cumsum(rng.uniform(0.1, 1.0, 12))
    values = np.sin(knots)
    second = fit(knots, values)
    # Every knot gives its own value exactly (the last one through the last interval).
    assert evaluate(knots, values, second, knots).tolist() == values.tolist()
    query = np.array([[knots[5], knots[0] - 1.0, knots[5]], [np.nan, knots[-1] + 2.0, 0.5 * (knots[2] + knots[3])]])
    got = evaluate(knots, values, second, query)
    assert got.shape == (2, 3) and got.dtype == np.float64
    flat = [evaluate(knots, values, second, np.array([q]))[0] for q in query.ravel()]
    np.testing.assert_array_equal(got.ravel(), flat)
    assert np.isnan(got[1, 0])
    # Integer and list queries convert; an empty query gives an empty result.
    assert evaluate([0.0, 2.0], [1.0, 5.0], [0.0, 0.0], [1, 3]).tolist() == [3.0, 7.0]
    empty = evaluate(knots, values, second, np.array([]))
    assert empty.shape == (0,) and empty.dtype == np.float64


def test_inputs_are_left_unchanged_and_longer_arrays_accepted():
    knots = np.array([0.0, 1.0, 3.0, 4.0])
    values = np.array([0.0, 2.0, 2.0, 0.0, 99.0])
    query = np.array([2, 5])
    second = fit(knots, values)
    longer_second = np.append(second, 42.0)
    got = evaluate(knots, values, longer_second, query)
    np.testing.assert_allclose(got, [2.75, -2.0], rtol=0, atol=1e-14)
    assert values.tolist() == [0.0, 2.0, 2.0, 0.0, 99.0] and query.dtype.kind == "i"


@pytest.mark.parametrize(
    "knots, message",
    [
        ([], "Need at least two spline knots."),
        ([1.0], "Need at least two spline knots."),
        ([0, 1, 1, 2], "Spline parameter must be strictly increasing."),
        ([2, 1], "Spline parameter must be strictly increasing."),
    ],
)
def test_fit_refuses_unusable_knots(knots, message):
    with pytest.raises(ValueError) as info:
        fit(np.array(knots, dtype=float), np.zeros(len(knots)))
    assert str(info.value) == message


def test_fit_sizes_its_result_by_the_knots_it_reads():
    class Knots:
        """len() says 2, the array holds 6 knots."""

        def __len__(self):
            return 2

        def __array__(self, dtype=None, copy=None):
            return np.arange(6.0)

    values = np.sin(np.arange(6.0))
    np.testing.assert_allclose(fit(Knots(), values), fit(np.arange(6.0), values), rtol=0, atol=0)


def test_fit_errors_from_the_host_and_short_values():
    with pytest.raises(TypeError):
        fit(3.0, np.zeros(3))
    with pytest.raises(ValueError, match="values"):
        fit(np.arange(4.0), np.zeros(3))


@pytest.mark.parametrize(
    "param, values, second, name",
    [
        ([0.0], [1.0], [0.0], "param"),
        ([], [], [], "param"),
        ([0.0, 1.0, 2.0], [1.0, 2.0], [0.0, 0.0, 0.0], "values"),
        ([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], [0.0], "second"),
        ([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], [], "second"),
    ],
)
def test_evaluation_checks_array_lengths_before_reading(param, values, second, name):
    # Short knot arrays would be read out of bounds by the interval lookup.
    with pytest.raises(ValueError, match=name):
        evaluate(np.array(param), np.array(values), np.array(second), np.array([0.5, 5.0, -5.0]))


def test_evaluation_query_errors():
    knots, values, second = np.array([0.0, 1.0]), np.array([0.0, 1.0]), np.zeros(2)
    with pytest.raises(TypeError):
        evaluate(knots, values, second, 0.5)
    with pytest.raises(ValueError):
        evaluate(knots, values, second, ["abc"])


def test_binding_signature():
    assert fit.__annotations__ == {"param": "np.ndarray", "values": "np.ndarray"}
    assert list(evaluate.__annotations__) == ["param", "values", "second", "query"]
    assert fit.__doc__ == "Return the second derivatives for a natural cubic spline."
    assert evaluate.__doc__ == "Evaluate a natural cubic spline at the requested parameter values."
    with pytest.raises(TypeError, match=r"takes exactly 4 positional arguments \(3 given\)"):
        evaluate(np.zeros(2), np.zeros(2), np.zeros(2))
