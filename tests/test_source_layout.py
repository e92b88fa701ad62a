"""Layout rules of the sources, read from the files themselves.

- A file includes only folders of src/ that its CMake target links, directly
  or through the libraries it links; a header without a folder names a file
  beside the including one.
- A target uses every library it declares: some file of it includes that
  library's folder.
- No two units (a header and its source file) include each other, directly
  or round a longer loop.
- Every function definition of the module is registered for binding in its
  own file (the import then checks the registrations against the source
  units' lists).
- Each folder of src/ opens one namespace, named after it (`vx::formats` in
  src/formats), and `detail` inside it for internals; src/common is the root
  namespace `vx`, the volume road's defaults keep their table's own scope,
  and the module keeps `vx::py` with a namespace for each binding group whose
  converters share names with another group's.

The targets are the subsystem libraries and the module of src/, the C++
checks of tests/cpp and the benchmark drivers. Each rule is a function of a
source root, run on the real tree and on small trees that break it.
"""
import re

import pytest

from conftest import ROOT

SOURCE_SUFFIXES = {".h", ".c", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def _linked(text, call):
    """(target, [vx_ libraries]) of every `call(target ...)` in CMake text."""
    return [(m.group(1), re.findall(r"\bvx_\w+", m.group(2))) for m in re.finditer(call + r"\(\s*(\w+)([^)]*)\)", text)]


def _sources(folder, recursive):
    files = folder.rglob("*") if recursive else folder.iterdir()
    return sorted(f for f in files if f.suffix in SOURCE_SUFFIXES and f.is_file())


def targets(root):
    """Every target as {name: (folder of its own library or None, direct
    vx_ libraries, its files)}."""
    found = {}
    src = root / "src"
    for cmake in sorted(src.glob("*/CMakeLists.txt")):
        text = cmake.read_text()
        folder = cmake.parent
        for name, deps in _linked(text, "vx_subsystem"):
            found["vx_" + name] = (folder, deps, _sources(folder, recursive=False))
        for name, deps in _linked(text, "target_link_libraries"):
            if name == folder.name:  # the module: its folder and bind/
                found[name] = (folder, deps, _sources(folder, recursive=True))
    for folder in (root / "tests" / "cpp", root / "benchmarks"):
        cmake = folder / "CMakeLists.txt"
        if not cmake.is_file():
            continue
        for name, deps in _linked(cmake.read_text(), "target_link_libraries"):
            if (folder / f"{name}.cpp").is_file():
                found[name] = (None, deps, [folder / f"{name}.cpp"])
    return found


def _target_of_folder(found):
    return {entry[0].name: name for name, entry in found.items() if entry[0] is not None}


def _closure(found, name):
    seen, todo = set(), [name]
    while todo:
        t = todo.pop()
        if t not in seen:
            seen.add(t)
            todo.extend(found.get(t, (None, [], []))[1])
    return seen


def include_violations(root):
    """Includes of a folder that the including file's target does not link,
    and includes that are not by folder from src/."""
    found = targets(root)
    by_folder = _target_of_folder(found)
    out = []
    for name, (_, _, files) in found.items():
        reach = _closure(found, name)
        for f in files:
            rel = f.relative_to(root)
            for inc in INCLUDE.findall(f.read_text()):
                if "/" not in inc:
                    if not (f.parent / inc).is_file():
                        out.append(f'{rel}: "{inc}" is no file beside it; include by folder from src/')
                    continue
                top = inc.split("/", 1)[0]
                need = by_folder.get(top)
                if need is None or ".." in inc.split("/"):
                    out.append(f'{rel}: "{inc}" is not a folder of src/; include by folder from src/')
                elif need not in reach:
                    out.append(f'{rel}: includes "{inc}", but {name} does not link {need}')
    return sorted(out)


def unused_dependencies(root):
    """Libraries a target declares without any of its files including them."""
    found = targets(root)
    out = []
    for name, (_, deps, files) in found.items():
        tops = {inc.split("/", 1)[0] for f in files for inc in INCLUDE.findall(f.read_text()) if "/" in inc}
        for dep in deps:
            folder = found.get(dep, (None,))[0]
            if folder is not None and folder.name not in tops:
                out.append(f"{name} declares {dep} but includes nothing from src/{folder.name}")
    return sorted(out)


def include_loops(root):
    """Sets of units of src/ (path without suffix) that include one another
    round a loop."""
    src = root / "src"
    edges = {}
    for f in _sources(src, recursive=True):
        unit = f.with_suffix("").relative_to(src).as_posix()
        for inc in INCLUDE.findall(f.read_text()):
            target = src / inc if "/" in inc else f.parent / inc
            if target.is_file():
                other = target.with_suffix("").relative_to(src).as_posix()
                if other != unit:
                    edges.setdefault(unit, set()).add(other)
    # Strongly connected components (Tarjan), iteratively.
    index, low, on_stack, stack, loops = {}, {}, set(), [], []
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            unit, it = work[-1]
            nxt = next(it, None)
            if nxt is not None:
                if nxt not in index:
                    index[nxt] = low[nxt] = len(index)
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges.get(nxt, ())))))
                elif nxt in on_stack:
                    low[unit] = min(low[unit], index[nxt])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[unit])
            if low[unit] == index[unit]:
                component = set()
                while True:
                    u = stack.pop()
                    on_stack.discard(u)
                    component.add(u)
                    if u == unit:
                        break
                if len(component) > 1:
                    loops.append(component)
    return loops


def unregistered_definitions(root):
    """Function definitions of the module's bindings without their
    VX_REGISTER line in the same file."""
    out = []
    for f in _sources(root / "src" / "vorlix_mesh", recursive=True):
        text = f.read_text()
        for name in re.findall(r"\bFuncDef\s+(def_\w+)\s*\{", text):
            if not re.search(r"\bVX_REGISTER\(\s*" + name + r"\s*\)", text):
                out.append(f"{f.relative_to(root)}: {name} is defined but not registered (VX_REGISTER({name}))")
    return out


# Namespaces a folder opens in place of vx::<folder>.
NAMESPACES = {
    "common": {"vx"},
    "volume_mesh": {"vx::volume_mesh", "vx::volume_mesh::volume_defaults"},
    "vorlix_mesh": {"vx::py", "vx::py::front", "vx::py::surface"},
}


def namespace_violations(root):
    """Named namespaces opened in a folder of src/ other than its own."""
    out = []
    for cmake in sorted((root / "src").glob("*/CMakeLists.txt")):
        folder = cmake.parent
        own = NAMESPACES.get(folder.name, {f"vx::{folder.name}"})
        allowed = own | {"detail"} | {name + "::detail" for name in own}
        for f in _sources(folder, recursive=True):
            for name in re.findall(r"^\s*namespace\s+([\w:]+)\s*\{", f.read_text(), re.M):
                if name not in allowed:
                    out.append(f"{f.relative_to(root)}: namespace {name}, not {' or '.join(sorted(own))}")
    return out


@pytest.mark.parametrize(
    "rule", [include_violations, unused_dependencies, include_loops, unregistered_definitions, namespace_violations],
    ids=lambda rule: rule.__name__)
def test_the_tree_keeps_the_rule(rule):
    assert rule(ROOT) == []


def test_the_tree_has_every_kind_of_target():
    # The rules above see nothing of a target that the CMake parsing misses.
    found = targets(ROOT)
    assert {"vx_common", "vx_formats", "vx_volume_mesh", "vx_wing_fea_mesh", "vx_wing_surface_mesh",
            "vx_airfoil_surface_mesh", "vorlix_mesh", "march_check", "bench_extrude_layers"} <= set(found)
    assert any(f.parent.name == "bind" for f in found["vorlix_mesh"][2])


# Small trees, each breaking one rule (or showing what a rule allows).
BASE = {
    "src/common/CMakeLists.txt": "vx_subsystem(common DEPENDS Threads::Threads)\n",
    "src/common/errors.h": "#pragma once\n",
    "src/mesh/CMakeLists.txt": "vx_subsystem(mesh DEPENDS vx_common)\n",
    "src/mesh/grid.h": '#include "common/errors.h"\n',
    "src/files/CMakeLists.txt": "vx_subsystem(files DEPENDS vx_common)\n",
    "src/files/writer.h": '#include "common/errors.h"\n',
}

CASES = [
    pytest.param({}, [], [], [], [], id="clean"),
    pytest.param(
        {"src/files/writer.h": '#include "common/errors.h"\n#include "mesh/grid.h"\n'},
        ['src/files/writer.h: includes "mesh/grid.h", but vx_files does not link vx_mesh'],
        [], [], [], id="undeclared-folder"),
    pytest.param(
        {"src/files/CMakeLists.txt": "vx_subsystem(files DEPENDS vx_mesh)\n",
         "src/files/writer.h": '#include "common/errors.h"\n#include "mesh/grid.h"\n'},
        [], [], [], [], id="transitive-dependency-allowed"),
    pytest.param(
        {"src/files/CMakeLists.txt": "vx_subsystem(files DEPENDS vx_common vx_mesh)\n"},
        [], ["vx_files declares vx_mesh but includes nothing from src/mesh"], [], [], id="unused-dependency"),
    pytest.param(
        {"src/mesh/grid.h": '#include "common/errors.h"\n#include "cells.h"\n'},
        ['src/mesh/grid.h: "cells.h" is no file beside it; include by folder from src/'],
        [], [], [], id="bare-include-elsewhere"),
    pytest.param(
        {"src/mesh/grid.h": '#include "../common/errors.h"\n'},
        ['src/mesh/grid.h: "../common/errors.h" is not a folder of src/; include by folder from src/'],
        ["vx_mesh declares vx_common but includes nothing from src/common"], [], [], id="relative-include"),
    pytest.param(
        {"src/mesh/cells.h": '#include "mesh/faces.h"\n', "src/mesh/faces.h": "#pragma once\n",
         "src/mesh/faces.cpp": '#include "faces.h"\n#include "mesh/cells.h"\n'},
        [], [], [{"mesh/cells", "mesh/faces"}], [], id="include-loop"),
    pytest.param(
        {"src/vorlix_mesh/CMakeLists.txt": "target_link_libraries(vorlix_mesh PRIVATE vx_common)\n",
         "src/vorlix_mesh/bind/area.cpp": '#include "common/errors.h"\n'
                                          'extern const FuncDef def_area{.name = "area"};\n',
         "src/vorlix_mesh/bind/volume.cpp": '#include "common/errors.h"\n'
                                            'extern const FuncDef def_volume{.name = "volume"};\n'
                                            "VX_REGISTER(def_volume);\n"},
        [], [], [],
        ["src/vorlix_mesh/bind/area.cpp: def_area is defined but not registered (VX_REGISTER(def_area))"],
        id="unregistered-definition"),
    pytest.param(
        {"tests/cpp/CMakeLists.txt": "add_executable(grid_check grid_check.cpp)\n"
                                     "target_link_libraries(grid_check PRIVATE vx_files)\n",
         "tests/cpp/grid_check.cpp": '#include "files/writer.h"\n#include "mesh/grid.h"\n'},
        ['tests/cpp/grid_check.cpp: includes "mesh/grid.h", but grid_check does not link vx_mesh'],
        [], [], [], id="check-program"),
]


@pytest.mark.parametrize("changes, includes, unused, loops, unregistered", CASES)
def test_rules_on_small_trees(tmp_path, changes, includes, unused, loops, unregistered):
    for rel, text in {**BASE, **changes}.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    assert include_violations(tmp_path) == includes
    assert unused_dependencies(tmp_path) == unused
    assert include_loops(tmp_path) == loops
    assert unregistered_definitions(tmp_path) == unregistered

@pytest.mark.parametrize("text, expected", [
    pytest.param("namespace vx::mesh {\nnamespace {\n}\nnamespace detail {\n}\n}\nnamespace vx::mesh::detail {\n}\n",
                 [], id="own-and-detail"),
    pytest.param("namespace vx::files {\n}\n", ["src/mesh/grid.h: namespace vx::files, not vx::mesh"], id="foreign"),
    pytest.param("namespace vx {\n}\n", ["src/mesh/grid.h: namespace vx, not vx::mesh"], id="root"),
])
def test_namespace_rule_on_small_trees(tmp_path, text, expected):
    for rel, content in {**BASE, "src/mesh/grid.h": text, "src/common/errors.h": "namespace vx {\n}\n"}.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
    assert namespace_violations(tmp_path) == expected
