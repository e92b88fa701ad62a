"""OpenFOAM's own checkMesh accepts the written polyMesh directories."""
import shutil

import numpy as np
import pytest

import vorlix_mesh
from conftest import DATA, ROOT, foam_env, run_child, system_tool

CASE_SYSTEM = ROOT / "examples" / "m6_case" / "system"

pytestmark = pytest.mark.skipif(system_tool("checkMesh") is None, reason="needs checkMesh (Debian: openfoam)")


def new_case(tmp_path):
    case = tmp_path / "case"
    shutil.copytree(CASE_SYSTEM, case / "system")
    return case


def check_mesh(case):
    r = run_child([system_tool("checkMesh"), "-case", str(case)], env=foam_env(), timeout=600)
    report = r.stdout + r.stderr
    return r.returncode == 0 and "\nMesh OK." in report and "Failed" not in report, report


def hex_block(nx, ny, nz):
    """A structured block of nx * ny * nz hexahedra with two wall patches."""
    pid = lambda i, j, k: i + (nx + 1) * (j + (ny + 1) * k)
    cid = lambda i, j, k: i + nx * (j + ny * k)
    fx = lambda i, j, k: [pid(i, j, k), pid(i, j + 1, k), pid(i, j + 1, k + 1), pid(i, j, k + 1)]  # +x at x=i
    fy = lambda i, j, k: [pid(i, j, k), pid(i, j, k + 1), pid(i + 1, j, k + 1), pid(i + 1, j, k)]  # +y at y=j
    fz = lambda i, j, k: [pid(i, j, k), pid(i + 1, j, k), pid(i + 1, j + 1, k), pid(i, j + 1, k)]  # +z at z=k
    points = np.array(
        [[i * 0.3, j * 0.2 + 0.01 * i, k * 0.1] for k in range(nz + 1) for j in range(ny + 1) for i in range(nx + 1)]
    )
    faces, owner, neighbour = [], [], []
    for k in range(nz):
        for j in range(ny):
            for i in range(nx):
                c = cid(i, j, k)
                for cond, face, other in (
                    (i + 1 < nx, fx(i + 1, j, k), cid(i + 1, j, k)),
                    (j + 1 < ny, fy(i, j + 1, k), cid(i, j + 1, k)),
                    (k + 1 < nz, fz(i, j, k + 1), cid(i, j, k + 1)),
                ):
                    if cond:
                        faces.append(face)
                        owner.append(c)
                        neighbour.append(other)
    bottom = [(fz(i, j, 0)[::-1], cid(i, j, 0)) for j in range(ny) for i in range(nx)]
    rest = [(fz(i, j, nz), cid(i, j, nz - 1)) for j in range(ny) for i in range(nx)]
    rest += [(fx(0, j, k)[::-1], cid(0, j, k)) for k in range(nz) for j in range(ny)]
    rest += [(fx(nx, j, k), cid(nx - 1, j, k)) for k in range(nz) for j in range(ny)]
    rest += [(fy(i, 0, k)[::-1], cid(i, 0, k)) for k in range(nz) for i in range(nx)]
    rest += [(fy(i, ny, k), cid(i, ny - 1, k)) for k in range(nz) for i in range(nx)]
    patches = {}
    for name, group in (("bottom", bottom), ("rest", rest)):
        patches[name] = list(range(len(faces), len(faces) + len(group)))
        for face, cell in group:
            faces.append(face)
            owner.append(cell)
    return points, faces, np.array(owner, dtype=np.int64), np.array(neighbour, dtype=np.int64), patches


def test_written_hex_block_passes_checkmesh(tmp_path):
    case = new_case(tmp_path)
    vorlix_mesh.write_openfoam_polymesh(case / "constant" / "polyMesh", *hex_block(4, 3, 2))
    ok, report = check_mesh(case)
    assert ok, report
    assert "cells:            24" in report


def test_checkmesh_sees_a_broken_mesh(tmp_path):
    # The check is real: a face written against its owner's outside fails it.
    points, faces, owner, neighbour, patches = hex_block(2, 2, 2)
    first_wall = patches["bottom"][0]
    faces[first_wall] = faces[first_wall][::-1]
    case = new_case(tmp_path)
    vorlix_mesh.write_openfoam_polymesh(case / "constant" / "polyMesh", points, faces, owner, neighbour, patches)
    ok, report = check_mesh(case)
    assert not ok


@pytest.mark.parametrize(
    "surface, controls, cells",
    [
        # Closed unit sphere, 96 quads.
        ("even_sphere.fmt", {"L": 5.0, "d0": 0.01, "N": 10}, 960),
        # ONERA M6 wing, symmetry plane z = 0 (default axis), first height from y+ = 100
        # (1.15e-4 m); the README's example run.
        ("m6_small.fmt", {"L": 10, "y_plus": 100, "mach_number": 0.8395, "reynolds_number": 11.72e6,
                          "ref_chord": 0.64607, "N": 30}, 15232 * 30),
    ],
)
def test_whole_road_passes_checkmesh(tmp_path, surface, controls, cells):
    case = new_case(tmp_path)
    result = vorlix_mesh.extrude_volume_mesh(
        input=str(DATA / surface), out_dir=str(case / "constant" / "polyMesh"), quiet=True, **controls
    )
    assert result["total_mesh_cells"] == cells
    ok, report = check_mesh(case)
    assert ok, report
    assert f"cells:            {cells}\n" in report
