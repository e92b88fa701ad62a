"""Small wall surfaces for the extrude_layers tests."""
import numpy as np


def tube(k=8, y0=0.0, y1=1.0):
    """A k-gon ring in the x-z plane swept from y0 to y1, normals pointing
    away from the axis: a wall for 2-D mode (its open edges lie on the two
    planes y = y0 and y = y1)."""
    ang = 2 * np.pi * np.arange(k) / k
    ring = np.stack([np.cos(ang), np.zeros(k), np.sin(ang)], axis=1)
    v = np.concatenate([ring + [0, y0, 0], ring + [0, y1, 0]])
    f = [[i, k + i, k + (i + 1) % k, (i + 1) % k] for i in range(k)]
    return v, f
