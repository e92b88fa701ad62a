"""Natural cubic spline of one scalar quantity over a strictly increasing parameter."""

from __future__ import annotations

import numpy as np


def fit_natural_cubic_spline(knots, values) -> np.ndarray:
    """Return the second derivative at every knot of the interpolating natural spline.

    The tridiagonal system is solved directly (Thomas algorithm) so that long
    coordinate files cost linear time and memory.
    """
    t = np.asarray(knots, dtype=np.float64)
    v = np.asarray(values, dtype=np.float64)
    n = t.shape[0]
    if t.ndim != 1 or v.shape != t.shape:
        raise ValueError("spline knots and values must be 1-D arrays of equal length")
    if n < 2:
        raise ValueError("need at least two spline knots")
    h = np.diff(t)
    if not np.all(h > 0.0):
        raise ValueError("spline parameter must be strictly increasing")
    second = np.zeros(n, dtype=np.float64)
    if n == 2:
        return second

    slope = np.diff(v) / h
    rhs = 6.0 * (slope[1:] - slope[:-1])
    diag = 2.0 * (h[:-1] + h[1:])
    off = h[1:-1]  # sub- and super-diagonal of the interior system
    m = n - 2
    c_prime = np.empty(m, dtype=np.float64)
    d_prime = np.empty(m, dtype=np.float64)
    c_prime[0] = off[0] / diag[0] if m > 1 else 0.0
    d_prime[0] = rhs[0] / diag[0]
    for i in range(1, m):
        denom = diag[i] - off[i - 1] * c_prime[i - 1]
        c_prime[i] = off[i] / denom if i < m - 1 else 0.0
        d_prime[i] = (rhs[i] - off[i - 1] * d_prime[i - 1]) / denom
    interior = np.empty(m, dtype=np.float64)
    interior[-1] = d_prime[-1]
    for i in range(m - 2, -1, -1):
        interior[i] = d_prime[i] - c_prime[i] * interior[i + 1]
    second[1:-1] = interior
    return second


def evaluate_natural_cubic_spline(knots, values, second, query) -> np.ndarray:
    """Evaluate the spline given by knots, values and second derivatives at `query`.

    Queries outside the knot range use the cubic of the nearest end interval.
    """
    t = np.asarray(knots, dtype=np.float64)
    v = np.asarray(values, dtype=np.float64)
    s = np.asarray(second, dtype=np.float64)
    q = np.asarray(query, dtype=np.float64)
    n = t.shape[0]
    i = np.clip(np.searchsorted(t, q, side="right") - 1, 0, n - 2)
    left = t[i]
    span = t[i + 1] - left
    a = (t[i + 1] - q) / span
    b = (q - left) / span
    linear = a * v[i] + b * v[i + 1]
    curvature = (a**3 - a) * s[i] + (b**3 - b) * s[i + 1]
    return linear + curvature * span**2 / 6.0
