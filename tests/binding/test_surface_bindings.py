"""What the host sees of the surface ingestion and topology functions:
parameters, defaults, annotations, docstrings and argument binding."""

import inspect

import numpy as np
import pytest

import vorlix_mesh as vm

SIGNATURES = {
    "_polygon_area_vector": (
        [("points", "np.ndarray")], "np.ndarray", None,
        "Compute the signed area vector of one polygon."),
    "_collapse_degenerate_face": (
        [("face", "Sequence[int]"), ("vertices", "np.ndarray"), ("tol", "float")], "List[int]", (1e-08,),
        "Collapse repeated-node faces produced by degenerate Plot3D blocks."),
    "_unique_vertices": (
        [("vertices", "np.ndarray"), ("faces", "Sequence[Sequence[int]]"), ("tol", "float")],
        "Tuple[np.ndarray, List[List[int]]]", (1e-08,), "Build unique node list and remap faces."),
    "_order_open_boundary_chain": (
        [("edges", "Sequence[Tuple[int, int]]")], "List[int] | None", None,
        "Order an undirected open-edge chain into one vertex sequence."),
    "_merge_collapsed_triangle_components": (
        [("vertices", "np.ndarray"), ("faces", "Sequence[Sequence[int]]"), ("collapsed_edge_poly_count", "int")],
        "Tuple[List[List[int]], int, int]", None, "Merge degenerate-edge triangle fans into larger polygon faces."),
    "read_plot3d_surface": (
        [("path", "str | Path"), ("collapsed_edge_poly_count", "int")],
        "Tuple[np.ndarray, List[List[int]], int, int, int]", (2,),
        "Read ASCII Plot3D surface and return unique vertices + mixed polygon faces."),
    "build_connectivity": (
        [("n_nodes", "int"), ("faces", "Sequence[Sequence[int]]")],
        "Tuple[List[List[int]], List[Tuple[int, int]], List[List[int]], List[List[int]], List[List[int]]]", None,
        "Build the adjacency structures used by normal computation and topology assembly."),
    "orient_faces_globally": (
        [("vertices", "np.ndarray"), ("faces", "Sequence[Sequence[int]]")], "List[List[int]]", None,
        "Orient faces consistently across shared edges, then choose outward sign per component."),
    "build_face_csr": (
        [("faces", "Sequence[Sequence[int]]")], "Tuple[np.ndarray, np.ndarray]", None,
        "Pack ragged face connectivity into CSR-style storage."),
    "build_internal_edge_pairs": (
        [("unique_edges", "Sequence[Tuple[int, int]]"), ("edge_to_faces", "Sequence[Sequence[int]]")],
        "np.ndarray", None, "Pack the internal surface-edge adjacency into one integer table."),
    "_orient_face_outward": (
        [("face", "List[int]"), ("cell_center", "np.ndarray"), ("points", "np.ndarray")], "List[int]", None,
        "Orient one face so its normal points away from the owning cell center."),
}

# functions whose docstring closes with a note after the output section
WITH_NOTE = {"_unique_vertices", "_merge_collapsed_triangle_components", "orient_faces_globally"}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_function_object(name):
    params, ret, defaults, summary = SIGNATURES[name]
    f = getattr(vm, name)
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == "vorlix_mesh"
    assert f.__defaults__ == defaults
    if defaults:
        assert [type(d) for d in f.__defaults__] == [type(d) for d in defaults]
    assert f.__kwdefaults__ is None
    assert list(f.__annotations__.items()) == params + [("return", ret)]
    for text in f.__annotations__.values():
        eval(text, vars(vm))  # every annotation evaluates in the module namespace
    sig = inspect.signature(f)
    assert [p.name for p in sig.parameters.values()] == [p for p, _ in params]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_sectioned_docstring(name):
    params, _, _, summary = SIGNATURES[name]
    doc = getattr(vm, name).__doc__
    assert doc.startswith("\n    " + summary + "\n\n    Inputs:\n")
    assert doc.endswith("\n    ")
    lines = doc[1:-5].split("\n")
    assert all(line == "" or line.startswith("    ") for line in lines)
    inputs = lines[lines.index("    Inputs:") + 1: lines.index("    Output:") - 1]
    items = [line for line in inputs if line.startswith("    - ")]
    assert [item.split(":")[0] for item in items] == [f"    - `{p}`" for p, _ in params]
    assert all(line.startswith("    - ") or line.startswith("      ") for line in inputs)
    after_output = lines[lines.index("    Output:") + 1:]
    n_blocks = after_output.count("")
    assert n_blocks == (1 if name in WITH_NOTE else 0)
    if name == "read_plot3d_surface":
        outputs = [line for line in after_output if line.startswith("    - ")]
        assert len(outputs) == 5


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vm._polygon_area_vector(), "_polygon_area_vector() takes exactly 1 positional argument (0 given)"),
        (lambda: vm.read_plot3d_surface(), "read_plot3d_surface() takes at least 1 positional argument (0 given)"),
        (lambda: vm.read_plot3d_surface("a", 2, 3), "read_plot3d_surface() takes at most 2 positional arguments (3 given)"),
        (lambda: vm._collapse_degenerate_face([0], np.zeros((1, 3)), 1e-8, 4),
         "_collapse_degenerate_face() takes at most 3 positional arguments (4 given)"),
        (lambda: vm.build_connectivity(3, faces=[], extra=1),
         "build_connectivity() got an unexpected keyword argument 'extra'"),
        (lambda: vm.build_face_csr([], faces=[]), "build_face_csr() got multiple values for keyword argument 'faces'"),
        (lambda: vm.build_internal_edge_pairs([], bogus=[]),
         "build_internal_edge_pairs() takes exactly 2 positional arguments (1 given)"),
        (lambda: vm._unique_vertices(np.zeros((1, 3)), [], "0.1"), "must be real number, not str"),
        (lambda: vm._merge_collapsed_triangle_components([], [], 2.0),
         "Argument 'collapsed_edge_poly_count' has incorrect type (expected int, got float)"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert message in str(info.value)


def test_single_parameters_by_keyword():
    np.testing.assert_array_equal(vm._polygon_area_vector(points=np.eye(3)), [0.5, 0.5, 0.5])
    assert vm.build_face_csr(faces=[[1, 2, 3]])[1].tolist() == [1, 2, 3]
    assert vm._order_open_boundary_chain(edges=[(2, 1)]) == [1, 2]
    assert vm.build_connectivity(faces=[[0, 1, 2]], n_nodes=3)[1] == [(0, 1), (1, 2), (0, 2)]


def test_functions_report_errors_under_their_own_names():
    with pytest.raises(IndexError) as info:
        vm.orient_faces_globally(np.zeros((2, 3)), [[0, 1, 2]])
    assert "vorlix_mesh.orient_faces_globally" in [e.name for e in info.traceback]
