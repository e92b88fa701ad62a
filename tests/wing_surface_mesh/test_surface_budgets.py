"""Grid budgets of the wing surface: span, tip and chord counts for a cell
target, and the spanwise count split over the span segments."""

from fractions import Fraction

import numpy as np
import pytest

import vorlix_mesh as vm
from conftest import stops_on_interrupt


@pytest.mark.parametrize(
    "cells, grid",
    [
        (0, (1, 1, 1)),
        (1, (1, 1, 1)),
        (675, (20, 2, 30)),  # tip 2.5 rounds to 2
        (2700, (40, 5, 60)),
        (3000, (42, 5, 63)),
        (4000, (49, 6, 73)),
        (6075, (60, 8, 90)),  # tip 7.5 rounds to 8
        (10000, (77, 10, 115)),
    ],
)
def test_surf_mesh_cells_to_grid_table(cells, grid):
    got = vm.surf_mesh_cells_to_grid(cells)
    assert got == grid
    assert type(got) is tuple and all(type(v) is int for v in got)


@pytest.mark.parametrize("cells", [2**53 + 1, 2**70, 10**200])
def test_surf_mesh_cells_to_grid_large_counts_keep_the_host_division(cells):
    s = (cells / 2700) ** 0.5
    assert vm.surf_mesh_cells_to_grid(cells) == tuple(max(1, round(k * s)) for k in (40, 5, 60))


@pytest.mark.parametrize(
    "cells, exc, message",
    [
        (4000.0, TypeError, "Argument 'surf_mesh_cells' has incorrect type (expected int, got float)"),
        (True, TypeError, "Argument 'surf_mesh_cells' has incorrect type (expected int, got bool)"),
        (None, TypeError, "Argument 'surf_mesh_cells' has incorrect type (expected int, got NoneType)"),
        (np.int64(4000), TypeError, "Argument 'surf_mesh_cells' has incorrect type (expected int, got numpy.int64)"),
        (-1, TypeError, "type complex doesn't define __round__ method"),
        (-(10**30), TypeError, "type complex doesn't define __round__ method"),
        (10**400, OverflowError, "integer division result too large for a float"),
    ],
)
def test_surf_mesh_cells_to_grid_refusals(cells, exc, message):
    with pytest.raises(exc) as info:
        vm.surf_mesh_cells_to_grid(cells)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "span_grid, spans, cells",
    [
        (49, [3.0], [49]),
        (49, (1.0, 2.0), [16, 33]),
        (49, (2.0, 1.0), [33, 16]),
        (49, (1.0, 1.0, 1.0), [16, 16, 17]),
        (5, (1, 1), [2, 3]),  # 2.5 rounds to 2, the last absorbs the rest
        (6, (1, 1, 1, 1), [2, 2, 2, 1]),  # sums to 7: the last never drops below 1
        (1, (1, 1), [1, 1]),
        (10, (100, 1, 1), [10, 1, 1]),
        (10, (-1, -3), [2, 8]),
        (10, (2, -1), [20, 1]),
        (0, (1.0, 1.0), [1, 1]),
        (49, (1, 2.0), [16, 33]),  # ints and floats mixed
    ],
)
def test_distribute_span_grid_table(span_grid, spans, cells):
    got = vm.distribute_span_grid(span_grid, spans)
    assert got == cells and all(type(c) is int for c in got)


def _spans(seed):
    rng = np.random.default_rng(seed)
    return [float(x) for x in rng.uniform(0.01, 7.0, size=int(rng.integers(1, 9)))]


@pytest.mark.parametrize("seed", range(6))
def test_distribute_span_grid_same_counts_through_host_arithmetic(seed):
    """Spans of other number types take the host's own arithmetic; the counts
    must be those of plain floats."""
    spans = _spans(seed)
    for span_grid in (1, 7, 49, 1000):
        expected = vm.distribute_span_grid(span_grid, spans)
        assert sum(expected) >= span_grid
        assert vm.distribute_span_grid(span_grid, [np.float64(s) for s in spans]) == expected
        assert vm.distribute_span_grid(span_grid, tuple(spans)) == expected


def test_distribute_span_grid_host_numbers():
    # exact fractions: 49/3 and 98/3 round to 16 and 33
    assert vm.distribute_span_grid(49, [Fraction(1), Fraction(2)]) == [16, 33]
    # huge integers stay exact
    got = vm.distribute_span_grid(2**70, (1, 2))
    assert got == [round(2**70 / 3), 2**70 - round(2**70 / 3)]
    # a float span_grid makes the corrected last entry a float, as the host computes it
    got = vm.distribute_span_grid(49.0, [1.0, 2.0])
    assert got == [16, 33] and type(got[1]) is float


@pytest.mark.parametrize(
    "spans, exc, message",
    [
        ([], IndexError, "list index out of range"),
        (iter([1.0, 2.0]), IndexError, "list index out of range"),  # used up by the sum
        ([0.0], ZeroDivisionError, "float division by zero"),
        ((0, 0), ZeroDivisionError, "division by zero"),
        ((1.0, -1.0), ZeroDivisionError, "float division by zero"),
        ([float("inf"), 1.0], ValueError, "cannot convert float NaN to integer"),
        ([float("nan")], ValueError, "cannot convert float NaN to integer"),
        ([1e308, -9e307], OverflowError, "cannot convert float infinity to integer"),
        (["1.0"], TypeError, "unsupported operand type(s) for +: 'int' and 'str'"),
    ],
)
def test_distribute_span_grid_errors(spans, exc, message):
    with pytest.raises(exc) as info:
        vm.distribute_span_grid(49, spans)
    assert str(info.value) == message



@pytest.mark.parametrize("spans", ["itertools.repeat(1.0)", "range(10**15)"])
def test_distribute_span_grid_endless_spans_stop_on_interrupt(spans):
    """Spans from an endless or huge iterable are summed by the host's
    arithmetic; an interrupt must stop the loop instead of hanging."""
    assert stops_on_interrupt(f"vm.distribute_span_grid(49, {spans})")
