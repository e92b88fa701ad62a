"""The engine on the native kernels alone (the host the benchmark driver and
the C++ checks share) marches exactly as the module's extrude_layers."""
import pytest

import vorlix_mesh as vm
from conftest import DATA


@pytest.mark.parametrize("n_layers, d0, total, diffuse_start", [(3, 1e-3, 0.05, 0.0), (5, 1e-2, 2.0, 0.05)])
def test_native_host_marches_as_the_module(cpp_checks, n_layers, d0, total, diffuse_start):
    vertices, faces, *_ = vm.read_plot3d_surface(str(DATA / "even_sphere.fmt"))
    offsets = [0]
    for face in faces:
        offsets.append(offsets[-1] + len(face))
    lines = [f"{len(vertices)} {len(faces)} {offsets[-1]}"]
    lines += [" ".join(float(x).hex() for x in row) for row in vertices]
    lines += [str(o) for o in offsets] + [str(i) for face in faces for i in face]
    text = cpp_checks("march_check", "\n".join(lines) + "\n", str(n_layers), repr(d0), repr(total), repr(diffuse_start))
    native = [[float.fromhex(x) for x in line.split()] for line in text.splitlines()]
    points, *_ = vm.extrude_layers(vertices, faces, n_layers=n_layers, total_distance=total, d0=d0,
                                   diffuse_start=diffuse_start)
    assert native == points.tolist()
