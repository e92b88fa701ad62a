"""The numeric code under host interference: ids that change the lists being
read, foreign byte order, and signals during a long march."""
import signal
import sys

import numpy as np
import pytest

import vorlix_mesh as vm
from conftest import DATA, ClearingId

SPHERE = DATA / "even_sphere.fmt"


@pytest.fixture(scope="module")
def sphere():
    vertices, faces, *_ = vm.read_plot3d_surface(str(SPHERE))
    return vertices, faces


def test_engine_survives_ids_that_empty_their_face(sphere):
    vertices, faces = sphere
    face = [0, 1, 2, 3] + [0] * 40
    face[1] = ClearingId(face, 1)
    outer = [face] + faces[1:]
    with pytest.raises((IndexError, ValueError, RuntimeError)):
        vm.extrude_layers(vertices, outer, n_layers=2, total_distance=0.3, d0=0.1, diffuse_start=0.02)


def test_foreign_byte_order_is_refused_by_typed_kernels(sphere):
    lower = np.zeros((4, 3), dtype=">f8")
    offsets = np.array([0, 3], dtype=np.int64)
    indices = np.array([0, 1, 2], dtype=np.int64)
    with pytest.raises(ValueError, match="^Big-endian buffer not supported on little-endian compiler$"):
        vm.compute_layer_cell_volumes(lower, lower.astype(np.float64), offsets, indices)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_a_signal_handler_interrupts_a_long_march(sphere):
    """With a huge ring budget and a tolerance no layer meets, the retry
    schedule runs for hours; the march must still answer a signal handler's
    exception (Ctrl-C)."""
    vertices, faces = sphere

    class Interrupted(Exception):
        pass

    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    try:
        with pytest.raises(Interrupted):
            vm.extrude_layers(
                vertices, faces, n_layers=2, total_distance=0.3, d0=0.1, diffuse_start=0.02, neighbor_rings=2**40,
                non_orth_tol=1e-9,
            )
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
