"""What the host sees of the surface-geometry functions: parameters,
defaults, annotations, docstrings, binding order and traceback entries."""

import inspect
import traceback

import pytest

import vorlix_mesh as vm

WING_DEFAULTS = (("naca0012", "naca0012"), (1.0, 1.0), (3.0,), (0.0,), (0.0,), (0.0,), 4000, 0.01, "rounded",
                 0.1, 0.1, 0.1, "./", "wing.vsp3")

# name: (parameters, annotations, defaults, summary, layout)
FUNCTIONS = {
    "_update_airfoil_vsp3_for_mesh": (
        ["vsp3_path", "profile_path", "surf_mesh_cells", "blunt_te", "output_dir"], {}, None,
        "Update the staged airfoil VSP3 model and export the OpenVSP surface mesh files.", "sectioned"),
    "_resolve_airfoil_mesh_settings": (
        ["mesh_cells"], {}, None,
        "Resolve the surface-cell budget and extrusion-layer count from the user-facing total-cell target.",
        "sectioned"),
    "generate_airfoil_surface_mesh": (
        ["airfoil_profile", "mesh_cells", "blunt_te", "output_dir", "vsp3_file"], {},
        ("naca0012", 6000, 0.01, "./", "airfoil.vsp3"),
        "Generate the staged airfoil profile and OpenVSP surface mesh artifacts.", "sectioned"),
    "distribute_span_grid": (
        ["span_grid", "segment_spans"], {}, None,
        "Distribute spanwise grid cells across segments proportionally to their span fraction.", "one line"),
    "surf_mesh_cells_to_grid": (
        ["surf_mesh_cells"], {"surf_mesh_cells": "int"}, None,
        "Scale grid params uniformly so that (span_grid+tip_grid)*chord_grid ~ surf_mesh_cells.", "notes"),
    "sanitize_iges": (
        ["iges_path", "pygeo_iges_path"], {"iges_path": "Path", "pygeo_iges_path": "Path | None"}, (None,),
        "Create a pyGeo-only IGES copy while keeping OpenVSP IGES unchanged.", "notes"),
    "generate_wing_surface_mesh": (
        ["airfoil_profiles", "chords", "spans", "sweeps", "dihedrals", "twists", "surf_mesh_cells", "blunt_te",
         "trailing_edge_shape", "tip_cluster", "le_cluster", "te_cluster", "output_dir", "vsp3_file"], {},
        WING_DEFAULTS, "Generate a wing surface mesh by updating an existing OpenVSP wing template.", "sectioned"),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_object(name):
    params, annotations, defaults, summary, layout = FUNCTIONS[name]
    f = getattr(vm, name)
    assert f.__name__ == f.__qualname__ == name and f.__module__ == "vorlix_mesh"
    assert f.__kwdefaults__ is None and f.__globals__ is vars(vm)
    assert f.__annotations__ == annotations and list(f.__annotations__) == list(annotations)
    assert f.__defaults__ == defaults
    if defaults is not None:
        assert [type(d) for d in f.__defaults__] == [type(d) for d in defaults]
    sig = inspect.signature(f)
    assert list(sig.parameters) == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    doc = f.__doc__
    if layout == "one line":
        assert doc == summary
    elif layout == "notes":
        first, blank, *rest = doc.split("\n")
        assert first == summary and blank == "" and doc.endswith("\n    ")
        assert all(line.startswith("    ") for line in rest)
    else:
        assert doc.startswith("\n    " + summary + "\n\n    Inputs:\n") and doc.endswith("\n    ")
        assert "\n\n    Output:\n    - " in doc
        for p in params:
            assert f"`{p}`" in doc


def test_wing_defaults_are_tuples_of_the_declared_types():
    d = vm.generate_wing_surface_mesh.__defaults__
    assert d[0] == ("naca0012", "naca0012") and type(d[0]) is tuple
    assert d[2] == (3.0,) and type(d[2][0]) is float
    assert type(vm.generate_airfoil_surface_mesh.__defaults__[1]) is int
    assert type(vm.generate_airfoil_surface_mesh.__defaults__[2]) is float


def test_binding_order_in_the_namespace():
    names = [n for n in vars(vm) if n in FUNCTIONS]
    assert names == list(FUNCTIONS)
    order = list(vars(vm))
    assert order.index("prepare_airfoil_profile") < order.index("_update_airfoil_vsp3_for_mesh")
    assert order.index("generate_airfoil_surface_mesh") < order.index("argparse")
    assert order.index("ensure_airfoil_dat_format") < order.index("distribute_span_grid")


@pytest.mark.parametrize(
    "call, message, entry",
    [
        # a refused type adds no entry of the function
        (lambda: vm.surf_mesh_cells_to_grid(True),
         "Argument 'surf_mesh_cells' has incorrect type (expected int, got bool)", None),
        (lambda: vm.distribute_span_grid(49), "distribute_span_grid() takes exactly 2 positional arguments (1 given)",
         "distribute_span_grid"),
        (lambda: vm.sanitize_iges(), "sanitize_iges() takes at least 1 positional argument (0 given)",
         "sanitize_iges"),
        (lambda: vm.sanitize_iges("a", "b", "c"), "sanitize_iges() takes at most 2 positional arguments (3 given)",
         "sanitize_iges"),
        (lambda: vm.generate_wing_surface_mesh(*range(15)),
         "generate_wing_surface_mesh() takes at most 14 positional arguments (15 given)", "generate_wing_surface_mesh"),
        (lambda: vm.generate_wing_surface_mesh(span=[1.0]),
         "generate_wing_surface_mesh() got an unexpected keyword argument 'span'", "generate_wing_surface_mesh"),
        (lambda: vm._resolve_airfoil_mesh_settings(1, mesh_cells=2),
         "_resolve_airfoil_mesh_settings() got multiple values for keyword argument 'mesh_cells'",
         "_resolve_airfoil_mesh_settings"),
        (lambda: vm._update_airfoil_vsp3_for_mesh("a", "b", surf_mesh_cells=1, blunt_te=0.0, output_dir="d",
                                                  vsp3_path="e"),
         "_update_airfoil_vsp3_for_mesh() got multiple values for keyword argument 'vsp3_path'",
         "_update_airfoil_vsp3_for_mesh"),
        (lambda: vm._resolve_airfoil_mesh_settings(0), "mesh_cells must be >= 1.", "_resolve_airfoil_mesh_settings"),
    ],
)
def test_binding_errors_and_traceback_entries(call, message, entry):
    with pytest.raises((TypeError, ValueError)) as info:
        call()
    assert str(info.value) == message
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    ours = [n for n in names if n.startswith("vorlix_mesh.")]
    assert ours == ([] if entry is None else [f"vorlix_mesh.{entry}"])
