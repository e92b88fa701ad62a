"""The whole volume road with the module's own reader, engine and writer."""
import traceback
from pathlib import Path

import numpy as np
import pytest

import vorlix_mesh
from conftest import DATA

SPHERE = DATA / "even_sphere.fmt"
FILES = ("points", "faces", "owner", "neighbour", "boundary")
CONTROLS = {"L": 3.0, "d0": 0.02, "N": 4}


def files(d):
    return {name: (Path(d) / name).read_bytes() for name in FILES}


def test_native_road_writes_what_the_host_calls_write(tmp_path, capsys):
    result = vorlix_mesh.extrude_volume_mesh(input=str(SPHERE), out_dir=str(tmp_path / "road"), quiet=True, **CONTROLS)
    road = capsys.readouterr().out

    vertices, faces, *_ = vorlix_mesh.read_plot3d_surface(str(SPHERE))
    mesh = vorlix_mesh.extrude_layers(
        vertices, faces, n_layers=4, total_distance=3.0, d0=0.02, diffuse_start=0.02, symmetry_axis="z"
    )
    vorlix_mesh.write_openfoam_polymesh(tmp_path / "host", *mesh[:5])
    assert files(tmp_path / "road") == files(tmp_path / "host")
    same = lambda stats: {k: v for k, v in stats.items() if not k.startswith("runtime_")}
    assert list(result["stats"]) == list(mesh[5]) and same(result["stats"]) == same(mesh[5])
    assert result["surface_faces"] == 96 and result["total_mesh_cells"] == 384
    assert "[write]" not in road and "[extrude]" not in road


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
