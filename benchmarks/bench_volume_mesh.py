"""Whole volume road against OpenFOAM's own extrudeMesh.

For the ONERA M6 wing (tests/data/m6_small.fmt) and a synthetic closed
surface of about 10^6 quadrilaterals (a cube-sphere written as a 6-block
Plot3D file), this script

- runs `vorlix_mesh.extrude_volume_mesh` (read, march, write the polyMesh),
- runs OpenFOAM's `extrudeMesh` in the same process run: linear-normal
  extrusion of the same wall surface (written as OBJ, faces oriented as our
  engine orients them) with the same layer count, total thickness and
  expansion ratio (so the same first height),

and prints both times, their ratio, cells per second and the writer's MB/s.
extrudeMesh is skipped (with a note) when it is not installed.

    python benchmarks/bench_volume_mesh.py [--faces 1000000] [--m6-layers 30] [--big-layers 10]
"""
import argparse
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

import vorlix_mesh

ROOT = Path(__file__).resolve().parent.parent
M6 = ROOT / "tests" / "data" / "m6_small.fmt"
CASE_SYSTEM = ROOT / "examples" / "m6_case" / "system"


def foam_env():
    env = dict(os.environ)
    if "WM_PROJECT_DIR" not in env:
        for candidate in ("/usr/share/openfoam", "/usr/lib/openfoam/openfoam"):
            if (Path(candidate) / "etc" / "controlDict").is_file():
                env["WM_PROJECT_DIR"] = candidate
                break
    return env


def write_cube_sphere(path, n):
    """Six n x n point grids on the unit sphere as a multi-block ASCII Plot3D file."""
    t = np.linspace(-1.0, 1.0, n)
    a, b = np.meshgrid(t, t, indexing="ij")
    one = np.ones_like(a)
    with open(path, "w") as f:
        f.write("6\n" + f"{n} {n} 1\n" * 6)
        for x, y, z in ((one, a, b), (-one, b, a), (b, one, a), (a, -one, b), (a, b, one), (b, a, -one)):
            p = np.stack([x, y, z], axis=-1)
            p /= np.linalg.norm(p, axis=-1, keepdims=True)
            for k in range(3):
                np.savetxt(f, p[:, :, k].T.ravel(), fmt="%.16e")  # i runs fastest


def write_obj(path, vertices, faces):
    with open(path, "w") as f:
        f.write("".join(f"v {x!r} {y!r} {z!r}\n" for x, y, z in vertices.tolist()))
        f.write("".join("f " + " ".join(str(i + 1) for i in face) + "\n" for face in faces))


def dir_bytes(d):
    return sum(p.stat().st_size for p in Path(d).iterdir() if p.is_file())


def run_ours(surface, case, L, N, d0):
    out = case / "constant" / "polyMesh"
    t0 = time.perf_counter()
    result = vorlix_mesh.extrude_volume_mesh(input=str(surface), out_dir=str(out), L=L, d0=d0, N=N, quiet=True)
    wall = time.perf_counter() - t0
    return result, wall, dir_bytes(out)


def run_extrude_mesh(work, surface, stats, L, N):
    """extrudeMesh from the oriented wall surface; returns seconds or None."""
    if shutil.which("extrudeMesh") is None:
        return None, "extrudeMesh not installed"
    vertices, faces, *_ = vorlix_mesh.read_plot3d_surface(str(surface))
    faces = vorlix_mesh.orient_faces_globally(vertices, faces)
    case = work / "foam_case"
    shutil.copytree(CASE_SYSTEM, case / "system")
    obj = (case / "wall.obj").resolve()
    write_obj(obj, vertices, faces)
    (case / "system" / "extrudeMeshDict").write_text(
        "FoamFile\n{\n    version     2.0;\n    format      ascii;\n    class       dictionary;\n"
        "    object      extrudeMeshDict;\n}\n\n"
        f'constructFrom surface;\nsurface "{obj}";\nflipNormals false;\nextrudeModel linearNormal;\n'
        f"nLayers {N};\nexpansionRatio {stats['r']!r};\nlinearNormalCoeffs\n{{\n    thickness {L!r};\n}}\n"
        "mergeFaces false;\nmergeTol 0;\n"
    )
    t0 = time.perf_counter()
    r = subprocess.run(["extrudeMesh", "-case", str(case)], capture_output=True, text=True, env=foam_env())
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        return None, "extrudeMesh failed: " + (r.stdout + r.stderr).strip().splitlines()[-1]
    return dt, ""


def report(name, surface, L, N, d0, work):
    case = work / "case"
    shutil.copytree(CASE_SYSTEM, case / "system")
    result, wall, nbytes = run_ours(surface, case, L, N, d0)
    cells = result["total_mesh_cells"]
    stats = result["stats"]
    theirs, note = run_extrude_mesh(work, surface, stats, L, N)
    print(f"== {name}: {result['surface_faces']} surface faces, {N} layers, {cells} cells")
    print(
        f"   vorlix_mesh  : {wall:8.2f} s  (load {result['runtime_load_s']:.2f} s, "
        f"write {result['runtime_write_s']:.2f} s)  {cells / wall:12.0f} cells/s"
    )
    print(
        f"   writer       : {nbytes / 1e6:8.1f} MB in {result['runtime_write_s']:.2f} s = "
        f"{nbytes / 1e6 / result['runtime_write_s']:.0f} MB/s"
    )
    if theirs is None:
        print(f"   extrudeMesh  : {note}")
    else:
        print(f"   extrudeMesh  : {theirs:8.2f} s  {cells / theirs:12.0f} cells/s")
        print(f"   ratio (vorlix_mesh / extrudeMesh): {wall / theirs:.2f}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--faces", type=float, default=1e6, help="approximate face count of the synthetic surface")
    p.add_argument("--m6-layers", type=int, default=30)
    p.add_argument("--big-layers", type=int, default=10)
    p.add_argument("--skip-big", action="store_true")
    args = p.parse_args()

    with tempfile.TemporaryDirectory(prefix="vorlix_bench_") as tmp:
        tmp = Path(tmp)
        (tmp / "m6").mkdir()
        report("ONERA M6 wing", M6, 10.0, args.m6_layers, 1e-4, tmp / "m6")
        if args.skip_big:
            return
        n = int(round((args.faces / 6) ** 0.5)) + 1
        sphere = tmp / "sphere.fmt"
        t0 = time.perf_counter()
        write_cube_sphere(sphere, n)
        print(f"(synthetic cube-sphere of {6 * (n - 1) ** 2} faces written in {time.perf_counter() - t0:.1f} s)")
        (tmp / "big").mkdir()
        report("cube-sphere", sphere, 2.0, args.big_layers, 1e-3, tmp / "big")


if __name__ == "__main__":
    main()
