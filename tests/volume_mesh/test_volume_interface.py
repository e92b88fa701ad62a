"""What the host sees of _foam_header, write_openfoam_polymesh, extrude_volume_mesh and main."""
import inspect
import traceback

import pytest

import vorlix_mesh

SUMMARIES = {
    "_foam_header": "Build the standard OpenFOAM file header for one polyMesh file.",
    "write_openfoam_polymesh": "Write the in-memory mesh arrays into an OpenFOAM `polyMesh` directory.",
    "extrude_volume_mesh": "Generate an OpenFOAM volume mesh directly from the compiled API.",
    "main": "Parse command-line arguments and run the volume-mesh generator.",
}

VOLUME_DEFAULTS = ("wing.xyz", "polyMesh", 2, None, None, None, None, None, 1.0, 50, 10, 10, None, 65.0, "z", None,
                   False, False)


def test_binding_order():
    names = [n for n in vars(vorlix_mesh) if n in SUMMARIES or n == "compute_d0"]
    assert names == ["_foam_header", "write_openfoam_polymesh", "compute_d0", "extrude_volume_mesh", "main"]


@pytest.mark.parametrize("name", list(SUMMARIES))
def test_docstrings_are_sectioned(name):
    f = getattr(vorlix_mesh, name)
    doc = f.__doc__
    assert doc.startswith("\n    " + SUMMARIES[name] + "\n\n    Inputs:\n    - ")
    assert doc.endswith("\n    ") and "\n\n    Output:\n    - " in doc
    params = list(inspect.signature(f).parameters)
    inputs = doc.split("Inputs:")[1].split("Output:")[0]
    for p in params:
        assert f"`{p}`" in inputs
    assert f.__kwdefaults__ is None and f.__module__ == "vorlix_mesh" and f.__name__ == name


def test_defaults_and_annotations():
    fh, w, e, m = (getattr(vorlix_mesh, n) for n in SUMMARIES)
    assert fh.__defaults__ is None
    assert fh.__annotations__ == {"class_name": "str", "object_name": "str", "return": "str"}
    assert w.__defaults__ == (False,)
    assert list(w.__annotations__.items()) == [
        ("out_dir", "str | Path"),
        ("points", "np.ndarray"),
        ("faces", "Sequence[Sequence[int]]"),
        ("owner", "np.ndarray"),
        ("neighbour", "np.ndarray"),
        ("patches", "Dict[str, List[int]]"),
        ("verbose", "bool"),
        ("return", "None"),
    ]
    assert e.__annotations__ == {} and m.__annotations__ == {}
    assert e.__defaults__ == VOLUME_DEFAULTS
    assert [type(v) for v in e.__defaults__] == [type(v) for v in VOLUME_DEFAULTS]
    assert list(inspect.signature(e).parameters) == [
        "input", "out_dir", "collapsed_edge_poly_count", "L", "d0", "y_plus", "mach_number", "reynolds_number",
        "ref_chord", "N", "hyperbolic_sweeps", "neighbor_rings", "diffuse_start", "non_orth_tol", "sym_axis",
        "sym_decay", "mesh_2d", "quiet",
    ]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in inspect.signature(e).parameters.values())
    assert m.__defaults__ is None and list(inspect.signature(m).parameters) == []
    for f in (fh, w):
        for text in f.__annotations__.values():
            eval(text, vars(vorlix_mesh))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vorlix_mesh.extrude_volume_mesh(*range(19)),
         "extrude_volume_mesh() takes at most 18 positional arguments (19 given)"),
        (lambda: vorlix_mesh.extrude_volume_mesh(l=1), "extrude_volume_mesh() got an unexpected keyword argument 'l'"),
        (lambda: vorlix_mesh.write_openfoam_polymesh("d", [], [], []),
         "write_openfoam_polymesh() takes at least 6 positional arguments (4 given)"),
        (lambda: vorlix_mesh._foam_header("a"), "_foam_header() takes exactly 2 positional arguments (1 given)"),
    ],
)
def test_calls_that_do_not_bind(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_run_errors_carry_the_function_entry():
    with pytest.raises(ValueError) as e:
        vorlix_mesh.extrude_volume_mesh()
    names = [fr.name for fr in traceback.extract_tb(e.value.__traceback__)]
    assert names[-1] == "vorlix_mesh.extrude_volume_mesh"
