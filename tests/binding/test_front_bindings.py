"""The marching-front kernels as module functions: signatures, defaults,
annotations, docstrings and traceback entries."""
import inspect
import traceback

import numpy as np
import pytest

import vorlix_mesh as vm

SEQ = "Sequence[Sequence[int]]"

# name: (parameters, __defaults__, __annotations__, summary line)
BINDINGS = {
    "compute_face_geometry": (
        ["vertices", "faces"], None,
        {"faces": SEQ, "return": "Tuple[np.ndarray, np.ndarray]"},
        "Compute face normals and areas for an oriented surface mesh."),
    "compute_layer_cell_volumes": (
        ["lower_layer", "upper_layer", "face_offsets", "face_indices"], None, {"return": "np.ndarray"},
        "Compute one signed polyhedron volume per extruded surface face for one layer band."),
    "compute_layer_cell_centers": (
        ["lower_layer", "upper_layer", "face_offsets", "face_indices"], None, {"return": "np.ndarray"},
        "Compute one geometric cell center per extruded face cell in the current band."),
    "compute_layer_max_non_orthogonality": (
        ["lower_layer", "upper_layer", "current_centers", "internal_edge_pairs", "face_offsets", "face_indices",
         "previous_centers"], (None,), {"return": "float"},
        "Compute the maximum OpenFOAM-style non-orthogonality angle for one layer band."),
    "compute_node_normals": (
        ["n_nodes", "node_to_faces", "face_normals", "face_areas"], (None,),
        {"n_nodes": "int", "node_to_faces": SEQ, "face_normals": "np.ndarray", "face_areas": "np.ndarray | None",
         "return": "np.ndarray"},
        "Convert face normals into one normal vector per node."),
    "compute_node_area_support": (
        ["n_nodes", "node_to_faces", "face_areas"], None,
        {"n_nodes": "int", "node_to_faces": SEQ, "face_areas": "np.ndarray", "return": "np.ndarray"},
        "Compute one scalar area-support value per node."),
    "build_node_neighbors": (
        ["n_nodes", "unique_edges"], None,
        {"n_nodes": "int", "unique_edges": "Sequence[Tuple[int, int]]", "return": "List[np.ndarray]"},
        "Build one-ring node adjacency from the unique surface edges."),
    "build_k_ring_neighbors": (
        ["one_ring_neighbors", "k_rings"], None,
        {"one_ring_neighbors": "Sequence[np.ndarray]", "k_rings": "int", "return": "List[np.ndarray]"},
        "Expand one-ring adjacency into a k-ring smoothing stencil."),
    "build_neighbor_csr": (
        ["node_neighbors"], None,
        {"node_neighbors": "Sequence[np.ndarray]", "return": "Tuple[np.ndarray, np.ndarray]"},
        "Pack ragged neighbor arrays into CSR-style storage."),
    "smooth_node_normals_explicit": (
        ["node_normals", "nbr_offsets", "nbr_indices", "node_area_support", "n_sweeps", "relaxation"], None,
        {"return": "np.ndarray"},
        "Smooth node normals with repeated explicit neighbor averaging."),
    "_diffusion_blend_weight": (
        ["march_distance", "diffuse_start"], None,
        {"march_distance": "float", "diffuse_start": "float", "return": "float"},
        "Exponential distance-based diffusion ramp with a dead zone before the onset distance."),
    "apply_symmetry_plane_constraint": (
        ["vertices", "node_normals", "axis", "decay_length"], ("y", 1.0),
        {"vertices": "np.ndarray", "node_normals": "np.ndarray", "axis": "str", "decay_length": "float",
         "return": "np.ndarray"},
        None),  # summary worded by the implementation
    "build_symmetry_plane_mask": (
        ["vertices", "axis", "tol"], (None,),
        {"vertices": "np.ndarray", "axis": "str", "tol": "float | None", "return": "np.ndarray"},
        "Identify surface nodes that lie on the selected symmetry plane."),
}


@pytest.mark.parametrize("name", sorted(BINDINGS))
def test_function_object(name):
    params, defaults, annotations, summary = BINDINGS[name]
    f = getattr(vm, name)
    assert f.__name__ == name and f.__qualname__ == name and f.__module__ == "vorlix_mesh"
    assert f.__defaults__ == defaults
    if defaults is not None:
        assert [type(d) for d in f.__defaults__] == [type(d) for d in defaults]
    assert f.__kwdefaults__ is None
    assert list(f.__annotations__.items()) == list(annotations.items())
    sig = inspect.signature(f)
    assert list(sig.parameters) == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    for annotation in annotations.values():
        eval(annotation, vars(vm))  # every annotation text evaluates in the module namespace

    doc = f.__doc__
    assert doc.startswith("\n    ") and doc.endswith("\n    ")
    lines = doc[1:].split("\n")
    if summary is not None:
        assert lines[0] == "    " + summary
    else:
        assert "symmetry plane" in lines[0] and "axis" in lines[0]
    assert lines[1] == "" and lines[2] == "    Inputs:"
    assert all(line == "" or line.startswith("    ") for line in lines)
    inputs = doc[doc.index("Inputs:"):doc.index("Output:")]
    items = [line.strip() for line in inputs.split("\n") if line.startswith("    - ")]
    named = [n.strip("`") for item in items for n in item[2:item.index(":")].split(", ")]
    assert named == params
    assert "\n\n    Output:\n    - " in doc


def test_symmetry_damping_doc_has_a_closing_note():
    doc = vm.apply_symmetry_plane_constraint.__doc__
    tail = doc[doc.index("Output:"):]
    assert tail.count("\n\n") == 1  # one blank line before the closing note


@pytest.mark.parametrize(
    "call, entry",
    [
        (lambda: vm.compute_layer_cell_volumes(np.zeros((2, 3)), np.zeros((3, 3)), np.array([0]), np.array([0])),
         "vorlix_mesh.compute_layer_cell_volumes"),
        (lambda: vm.build_k_ring_neighbors([], 0), "vorlix_mesh.build_k_ring_neighbors"),
        (lambda: vm._diffusion_blend_weight(1.0, None), "vorlix_mesh._diffusion_blend_weight"),
        (lambda: vm.smooth_node_normals_explicit(np.eye(3), np.array([0, 1]), np.array([0]), np.ones(3), 1, 1.0),
         "vorlix_mesh.smooth_node_normals_explicit"),
    ],
)
def test_errors_carry_the_function_traceback_entry(call, entry):
    with pytest.raises(Exception) as info:
        call()
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert entry in names


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: vm.compute_face_geometry(np.zeros((1, 3))), "compute_face_geometry() takes exactly 2 positional arguments (1 given)"),
        (lambda: vm.compute_node_normals(1), "compute_node_normals() takes at least 3 positional arguments (1 given)"),
        (lambda: vm.build_neighbor_csr(), "build_neighbor_csr() takes exactly 1 positional argument (0 given)"),
        (lambda: vm.build_symmetry_plane_mask(np.zeros((1, 3)), axis="y", tolerance=1.0),
         "build_symmetry_plane_mask() got an unexpected keyword argument 'tolerance'"),
    ],
)
def test_binding_messages(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_keyword_calls_as_the_engine_makes_them():
    pts = np.array([[0.0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]])
    normals, areas = vm.compute_face_geometry(vertices=pts, faces=[[0, 1, 2, 3]])
    nodes = vm.compute_node_normals(4, [[0]] * 4, normals, face_areas=areas)
    support = vm.compute_node_area_support(4, [[0]] * 4, areas)
    offsets, indices = vm.build_neighbor_csr(
        vm.build_k_ring_neighbors(vm.build_node_neighbors(4, [(0, 1), (1, 2), (2, 3), (0, 3)]), 2))
    out = vm.smooth_node_normals_explicit(nodes, nbr_offsets=offsets, nbr_indices=indices,
                                          node_area_support=support, n_sweeps=3, relaxation=1.0)
    assert out.tolist() == [[0.0, 0.0, 1.0]] * 4
