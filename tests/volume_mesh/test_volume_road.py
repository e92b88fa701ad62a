"""The whole volume road with the module's own reader, engine and writer."""
import traceback

import numpy as np
import pytest

import vorlix_mesh
from conftest import DATA, polymesh_bytes

SPHERE = DATA / "even_sphere.fmt"
CONTROLS = {"L": 3.0, "d0": 0.02, "N": 4}


def test_native_road_writes_what_the_host_calls_write(tmp_path, capsys):
    result = vorlix_mesh.extrude_volume_mesh(input=str(SPHERE), out_dir=str(tmp_path / "road"), quiet=True, **CONTROLS)
    road = capsys.readouterr().out

    vertices, faces, *_ = vorlix_mesh.read_plot3d_surface(str(SPHERE))
    mesh = vorlix_mesh.extrude_layers(
        vertices, faces, n_layers=4, total_distance=3.0, d0=0.02, diffuse_start=0.02, symmetry_axis="z"
    )
    vorlix_mesh.write_openfoam_polymesh(tmp_path / "host", *mesh[:5])
    assert polymesh_bytes(tmp_path / "road") == polymesh_bytes(tmp_path / "host")
    same = lambda stats: {k: v for k, v in stats.items() if not k.startswith("runtime_")}
    assert list(result["stats"]) == list(mesh[5]) and same(result["stats"]) == same(mesh[5])
    assert result["surface_faces"] == 96 and result["total_mesh_cells"] == 384
    assert "[write]" not in road and "[extrude]" not in road


def write_tube_plot3d(path, k=8, ys=(0.0, 0.5, 1.0)):
    """A k-gon ring in the x-z plane swept along y, as one Plot3D block whose
    last ring column repeats the first (the reader merges the seam)."""
    ang = 2 * np.pi * np.arange(k + 1) / k
    x, z = np.cos(ang), np.sin(ang)
    x[k], z[k] = x[0], z[0]
    xs, ys_, zs = (np.tile(c, len(ys)) for c in (x, np.zeros(k + 1), z))
    ys_ = np.repeat(np.asarray(ys, float), k + 1)
    with open(path, "w") as f:
        f.write(f"1\n{k + 1} {len(ys)} 1\n")
        for c in (xs, ys_, zs):
            f.write("\n".join(repr(float(t)) for t in c) + "\n")
    return path


@pytest.mark.parametrize("case", ["m6 open edges", "2-D side planes"])
def test_native_road_writes_side_walls_as_the_host_tables(tmp_path, capsys, case):
    # The road writes the face tables layer by layer from the prism layout;
    # extrude_layers hands out the whole tables. Both must give the same files,
    # side-wall patches (one, or two in 2-D mode) included.
    if case == "m6 open edges":
        surface, kw = DATA / "m6_small.fmt", {}
    else:
        surface, kw = write_tube_plot3d(tmp_path / "tube.fmt"), {"mesh_2d": True}
    vorlix_mesh.extrude_volume_mesh(input=str(surface), out_dir=str(tmp_path / "road"), L=0.5, d0=0.01, N=3,
                                    quiet=True, **kw)
    vertices, faces, *_ = vorlix_mesh.read_plot3d_surface(str(surface))
    mesh = vorlix_mesh.extrude_layers(vertices, faces, n_layers=3, total_distance=0.5, d0=0.01, diffuse_start=0.02,
                                      symmetry_axis="z", **kw)
    want = ["innerWall", "outerWall"] + (["sideWall1", "sideWall2"] if kw else ["sideWall"])
    assert list(mesh[4]) == want
    vorlix_mesh.write_openfoam_polymesh(tmp_path / "host", *mesh[:5])
    assert polymesh_bytes(tmp_path / "road") == polymesh_bytes(tmp_path / "host")


def test_host_writer_gets_host_forms_of_the_native_mesh(tmp_path, monkeypatch, capsys):
    got = {}

    def writer(out_dir, points, faces, owner, neighbour, patches, verbose=False):
        got.update(points=points, faces=faces, owner=owner, neighbour=neighbour, patches=patches, verbose=verbose)

    monkeypatch.setattr(vorlix_mesh, "write_openfoam_polymesh", writer)
    vorlix_mesh.extrude_volume_mesh(input=str(SPHERE), out_dir=str(tmp_path / "x"), quiet=True, **CONTROLS)
    n_points = 98 * 5
    assert isinstance(got["points"], np.ndarray) and got["points"].dtype == np.float64
    assert got["points"].shape == (n_points, 3)
    assert type(got["faces"]) is list and all(type(f) is list for f in got["faces"])
    assert {type(i) for f in got["faces"] for i in f} == {int}
    assert got["owner"].dtype == np.int64 and got["neighbour"].dtype == np.int64
    assert len(got["owner"]) == len(got["faces"]) and len(got["neighbour"]) < len(got["faces"])
    assert type(got["patches"]) is dict and list(got["patches"]) == ["innerWall", "outerWall"]
    assert got["patches"]["innerWall"] == list(range(len(got["neighbour"]), len(got["neighbour"]) + 96))
    assert got["verbose"] is False
    assert not (tmp_path / "x").exists()


def test_native_road_follows_a_rebound_header(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(vorlix_mesh, "_foam_header", lambda c, o: f"/* {c} {o} */\n")
    vorlix_mesh.extrude_volume_mesh(input=str(SPHERE), out_dir=str(tmp_path / "m"), quiet=True, **CONTROLS)
    assert (tmp_path / "m" / "owner").read_text().startswith("/* labelList owner */\n1248\n(\n0\n")


def test_host_reader_objects_go_to_the_engine_unchanged(tmp_path, monkeypatch, capsys):
    vertices, faces, *counts = vorlix_mesh.read_plot3d_surface(str(SPHERE))
    seen = []
    real_engine = vorlix_mesh.extrude_layers

    def engine(v, f, **kw):
        seen.append((v, f))
        return real_engine(v, f, **kw)

    monkeypatch.setattr(vorlix_mesh, "read_plot3d_surface", lambda p, collapsed_edge_poly_count: (vertices, faces, 0, 0, 0))
    monkeypatch.setattr(vorlix_mesh, "extrude_layers", engine)
    result = vorlix_mesh.extrude_volume_mesh(input="ignored.xyz", out_dir=str(tmp_path / "m"), quiet=True, **CONTROLS)
    assert seen[0][0] is vertices and seen[0][1] is faces
    assert result["total_mesh_cells"] == 384


def test_missing_surface_file(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError):
        vorlix_mesh.extrude_volume_mesh(L=1, d0=0.1)
    assert capsys.readouterr().out.splitlines()[-1] == "[main] loading Plot3D mesh"


@pytest.mark.parametrize("rebound", [False, True])
def test_complex_first_cell_height_fails_in_the_engine_binding(tmp_path, monkeypatch, capsys, rebound):
    # A negative Reynolds number makes the estimate complex; the engine's
    # real-number conversion refuses it, with the engine's traceback entry
    # whether the engine runs natively or is called through the host.
    if rebound:
        real_engine = vorlix_mesh.extrude_layers
        monkeypatch.setattr(vorlix_mesh, "extrude_layers", lambda *a, **k: real_engine(*a, **k))
    with pytest.raises(TypeError) as e:
        vorlix_mesh.extrude_volume_mesh(input=str(SPHERE), out_dir=str(tmp_path / "m"), L=10.0, y_plus=1,
                                        mach_number=0.2, reynolds_number=-1e6, N=3, quiet=True)
    assert str(e.value) == "must be real number, not complex"
    names = [fr.name for fr in traceback.extract_tb(e.value.__traceback__)]
    assert names[1] == "vorlix_mesh.extrude_volume_mesh" and names[-1] == "vorlix_mesh.extrude_layers"
    assert capsys.readouterr().out.splitlines()[-1] == "Total mesh cells: 288"
    assert not (tmp_path / "m").exists()
