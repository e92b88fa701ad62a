"""_foam_header and write_openfoam_polymesh: the OpenFOAM polyMesh files."""
import collections
import math
import os
import sys

import numpy as np
import pytest

import vorlix_mesh
from conftest import POLYMESH_FILES, require_tools, run_child
from vorlix_mesh import _foam_header, write_openfoam_polymesh

CLASSES = ("vectorField", "faceList", "labelList", "labelList", "polyBoundaryMesh")


def header(cls, obj):
    return (
        "FoamFile\n{\n    version     2.0;\n    format      ascii;\n"
        f"    class       {cls};\n    object      {obj};\n}}\n\n"
    )


def body_lines(path, name):
    """The lines of a written file after its header, checked to be there."""
    text = (path / name).read_bytes().decode("utf-8")
    head = header(CLASSES[POLYMESH_FILES.index(name)], name)
    assert text.startswith(head)
    assert text.endswith("\n")
    return text[len(head):].split("\n")[:-1]


def write(tmp_path, points=(), faces=(), owner=(), neighbour=(), patches=None, **kw):
    out = tmp_path / "polyMesh"
    write_openfoam_polymesh(out, points, faces, owner, neighbour, {} if patches is None else patches, **kw)
    return out


# ---- header -------------------------------------------------------------------


def test_header_text_and_lengths():
    assert _foam_header("vectorField", "points") == header("vectorField", "points")
    lengths = [len(_foam_header(c, o)) for c, o in zip(CLASSES, POLYMESH_FILES)]
    assert lengths == [111, 107, 108, 112, 118]
    assert _foam_header(class_name="a b", object_name="\u00e9\udc80") == header("a b", "\u00e9\udc80")


@pytest.mark.parametrize(
    "args, message",
    [
        (("vectorField", None), "Argument 'object_name' has incorrect type (expected str, got NoneType)"),
        ((type("S", (str,), {})("x"), "y"), "Argument 'class_name' has incorrect type (expected str, got S)"),
        ((b"x", "y"), "Argument 'class_name' has incorrect type (expected str, got bytes)"),
    ],
)
def test_header_refuses_anything_but_exact_text(args, message):
    with pytest.raises(TypeError) as e:
        _foam_header(*args)
    assert str(e.value) == message


# ---- golden bytes of a tiny mesh --------------------------------------------


def test_tiny_mesh_golden_bytes(tmp_path):
    points = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.1, 1e-05, 1.0], [1 / 3, 1e12, -0.0]])
    faces = [[0, 1, 2], [0, 2, 3], [1, 3, 2], [0, 3, 1]]
    owner = np.array([0, 0, 0, 0], dtype=np.int64)
    neighbour = np.array([], dtype=np.int64)
    out = write(tmp_path, points, faces, owner, neighbour, {"innerWall": [0, 1], "outerWall": [2, 3]})
    assert sorted(p.name for p in out.iterdir()) == sorted(POLYMESH_FILES)
    expected = {
        "points": "4\n(\n(0 0 0)\n(1 0 0)\n(0.1 1e-05 1)\n(0.333333333333 1e+12 -0)\n)\n",
        "faces": "4\n(\n3(0 1 2)\n3(0 2 3)\n3(1 3 2)\n3(0 3 1)\n)\n",
        "owner": "4\n(\n0\n0\n0\n0\n)\n",
        "neighbour": "0\n(\n)\n",
        "boundary": "2\n(\n"
        "    innerWall\n    {\n        type wall;\n        nFaces 2;\n        startFace 0;\n    }\n"
        "    outerWall\n    {\n        type wall;\n        nFaces 2;\n        startFace 2;\n    }\n"
        ")\n",
    }
    for name, cls in zip(POLYMESH_FILES, CLASSES):
        assert (out / name).read_bytes() == (header(cls, name) + expected[name]).encode()


# ---- the ".12g" number text ---------------------------------------------------

G12 = [
    (0.1, "0.1"),
    (1e-05, "1e-05"),
    (1.0, "1"),
    (1 / 3, "0.333333333333"),
    (1e12, "1e+12"),
    (999999999999.0, "999999999999"),
    (999999999999.5, "1e+12"),  # rounding carries into the exponent form
    (9.9999999999995, "10"),
    (0.0001, "0.0001"),
    (0.000099999999999999, "0.0001"),
    (0.00009999999, "9.999999e-05"),
    (-0.0, "-0"),
    (12345678901.25, "12345678901.2"),  # exact tie: half to even
    (12345678901.75, "12345678901.8"),
    (1234567890125.0, "1.23456789012e+12"),
    (2.0**53, "9.00719925474e+15"),
    (5e-324, "4.94065645841e-324"),
    (1.7976931348623157e308, "1.79769313486e+308"),
    (-123.456, "-123.456"),
    (math.inf, "inf"),
    (-math.inf, "-inf"),
    (math.nan, "nan"),
]


def test_g12_table_in_points_file(tmp_path):
    assert [format(v, ".12g") for v, _ in G12] == [t for _, t in G12]  # the table is the host's text
    values = [v for v, _ in G12]
    values += [0.0] * (-len(values) % 3)
    rows = np.array(values).reshape(-1, 3)
    out = write(tmp_path, rows)
    lines = body_lines(out, "points")
    texts = [t for _, t in G12] + ["0"] * (-len(G12) % 3)
    assert lines[2:-1] == [f"({a} {b} {c})" for a, b, c in zip(texts[0::3], texts[1::3], texts[2::3])]


def random_doubles(n):
    rng = np.random.default_rng(7)
    parts = [
        rng.uniform(-3.0, 3.0, n),
        10.0 ** rng.uniform(-12.0, 17.0, n) * rng.choice([-1.0, 1.0], n),
        rng.integers(-(2**62), 2**62, n).view(np.float64),  # any bit pattern
        np.round(rng.uniform(-1e6, 1e6, n), 2),  # short decimals
        (rng.integers(10**11, 10**12, n) + 0.5) * 10.0 ** rng.integers(-16, 4, n),  # near ties
    ]
    v = np.concatenate(parts)
    return v[np.isfinite(v)]


@pytest.mark.parametrize("kind", ["float64", "float32", "strided", "lists"])
def test_numbers_match_host_format(tmp_path, kind):
    v = random_doubles(6000)
    v = v[: len(v) // 3 * 3].reshape(-1, 3)
    if kind == "float32":
        v = v[(np.abs(v) < 1e38).all(axis=1)].astype(np.float32)
        expect = [[format(float(x), ".12g") for x in row] for row in v]
    else:
        expect = [[format(float(x), ".12g") for x in row] for row in v]
    if kind == "strided":
        wide = np.zeros((len(v), 5))
        wide[:, ::2] = v
        pts = wide[:, ::2]  # not contiguous
    elif kind == "lists":
        pts = [[float(x) for x in row] for row in v]
    else:
        pts = v
    out = write(tmp_path, pts)
    assert body_lines(out, "points")[2:-1] == [f"({a} {b} {c})" for a, b, c in expect]


@pytest.fixture
def text_checker(cpp_checks):
    """Points and owner bodies written by the native number text alone, for numbers given as text."""

    def run(values, labels):
        text = "\n".join([*(float(v).hex() for v in values), "-", *map(str, labels)]) + "\n"
        return cpp_checks("polymesh_text_check", text).split("\n")[:-1]

    return run


def test_native_number_text_in_memory_bounds(text_checker):
    # Twelve significant digits with a fraction (12345678901.25) made the
    # digit copy read past its buffer.
    values = [v for v, _ in G12] + [12345678901.25, 98765432109.5, 1.5, -7.25e-3] + list(random_doubles(300))
    values += [0.0] * (-len(values) % 3)
    labels = [0, -1, 7, 2**63 - 1, -(2**63), 10**18, -(10**12) - 7]
    lines = text_checker(values, labels)
    n = len(values) // 3
    texts = [format(float(v), ".12g") for v in values]
    points = [f"({a} {b} {c})" for a, b, c in zip(texts[0::3], texts[1::3], texts[2::3])]
    assert lines == [str(n), "(", *points, ")", str(len(labels)), "(", *map(str, labels), ")"]


def test_native_label_text_at_every_digit_count(text_checker):
    # Each width of decimal text has its own path: both sides of every power
    # of ten, positive and negative, and the 64-bit ends.
    edges = [2**63 - 1, -(2**63)]
    for k in range(19):
        edges += [10**k - 1, 10**k, 10**k + 1, 10**k * 5 + 7]
    labels = sorted({*edges, *(-v for v in edges if v > 0)})
    lines = text_checker([], labels)
    assert lines == ["0", "(", ")", str(len(labels)), "(", *map(str, labels), ")"]


# ---- entries from host objects -----------------------------------------------


def test_host_collections_are_written_as_iterated(tmp_path):
    class Number:
        def __format__(self, fmt):
            return f"N{fmt}"

    class Id:
        def __str__(self):
            return "id"

    class Key:
        def __str__(self):
            return "b"

    points = [[1, 2.5, True, "ignored"], (np.float32(0.1), Number(), 7), np.array([1.0, 2.0, 3.0])]
    faces = [[0, 1, 2], (3.0, Id(), np.int64(2)), np.array([2, 1, 0]), [], range(3)]
    owner = [3.9, True, -0.5, np.int32(4), "4"]
    neighbour = np.array([1.9, -0.9])
    out = write(tmp_path, points, faces, owner, neighbour, {"a": (4, 2, 3), Key(): range(0, 2)})
    assert body_lines(out, "points")[2:-1] == ["(1 2.5 1)", "(0.10000000149 N.12g 7)", "(1 2 3)"]
    assert body_lines(out, "faces")[2:-1] == [
        "3(0 1 2)",
        "3(3.0 id 2)",
        "3(2 1 0)",
        "0()",
        "3(0 1 2)",
    ]
    assert body_lines(out, "owner") == ["5", "(", "3", "1", "0", "4", "4", ")"]
    assert body_lines(out, "neighbour") == ["2", "(", "1", "0", ")"]
    boundary = body_lines(out, "boundary")
    assert boundary[0] == "2"
    assert boundary[2:8] == ["    a", "    {", "        type wall;", "        nFaces 3;", "        startFace 2;", "    }"]
    assert boundary[8] == "    b" and boundary[12] == "        startFace 0;"


def test_list_points_equal_array_points(tmp_path):
    arr = np.random.default_rng(3).normal(size=(50, 3)) * 1e3
    a = write(tmp_path / "a", arr)
    b = write(tmp_path / "b", arr.tolist())
    c = write(tmp_path / "c", np.hstack([arr, np.ones((50, 1))]))  # a fourth column is ignored
    assert (a / "points").read_bytes() == (b / "points").read_bytes() == (c / "points").read_bytes()


@pytest.mark.parametrize("dtype", [np.int64, np.int32])
def test_label_arrays_fast_and_strided(tmp_path, dtype):
    labels = np.arange(50, dtype=dtype)
    out = write(tmp_path, np.zeros((3, 3)), [[0, 1, 2]] * 50, owner=labels, neighbour=labels[::-3])
    assert body_lines(out, "owner") == ["50", "("] + [str(i) for i in range(50)] + [")"]
    assert body_lines(out, "neighbour")[2:-1] == [str(int(i)) for i in labels[::-3]]


def test_empty_inputs(tmp_path):
    out = write(tmp_path, np.zeros((0, 3)), [], np.zeros(0, dtype=np.int64), [], {})
    for name in POLYMESH_FILES:
        assert body_lines(out, name) == ["0", "(", ")"]


def test_patch_start_is_smallest_id_and_faces_keep_order(tmp_path):
    faces = [[i, i + 1, i + 2] for i in range(16)]
    out = write(tmp_path, np.zeros((18, 3)), faces, [0] * 16, patches={"innerWall": [10, 11, 12], "b": [7, 5, 6], "c": [2**65, 3]})
    assert body_lines(out, "boundary") == [
        "3",
        "(",
        "    innerWall",
        "    {",
        "        type wall;",
        "        nFaces 3;",
        "        startFace 10;",
        "    }",
        "    b",
        "    {",
        "        type wall;",
        "        nFaces 3;",
        "        startFace 5;",
        "    }",
        "    c",
        "    {",
        "        type wall;",
        "        nFaces 2;",
        "        startFace 3;",
        "    }",
        ")",
    ]
    assert body_lines(out, "faces")[2:-1] == [f"3({i} {i + 1} {i + 2})" for i in range(16)]


def test_non_ascii_patch_name_is_utf8(tmp_path):
    out = write(tmp_path, np.zeros((3, 3)), [[0, 1, 2]], [0], patches={"fl\u00fcgel": [0]})
    assert "    fl\u00fcgel\n".encode() in (out / "boundary").read_bytes()


# ---- patches must be exactly a dict ---------------------------------------


@pytest.mark.parametrize(
    "patches, name",
    [
        (collections.OrderedDict(a=[0]), "collections.OrderedDict"),
        (collections.defaultdict(list, a=[0]), "collections.defaultdict"),
        (None, "NoneType"),
        ([("a", [0])], "list"),
    ],
)
def test_patches_must_be_a_plain_dict(tmp_path, capsys, patches, name):
    out = tmp_path / "never"
    with pytest.raises(TypeError) as e:
        write_openfoam_polymesh(out, [], [], [], [], patches, verbose=True)
    assert str(e.value) == f"Argument 'patches' has incorrect type (expected dict, got {name})"
    assert not out.exists()
    assert capsys.readouterr().out == ""


# ---- failures leave nothing behind ------------------------------------------


def test_empty_patch_fails_before_anything_is_written(tmp_path, capsys):
    with pytest.raises(ValueError, match=r"patches\['b'\] holds no face ids"):
        write(tmp_path, [[0, 0, 0]], [[0]], [0], [], {"a": [0], "b": []}, verbose=True)
    assert not (tmp_path / "polyMesh").exists()
    assert capsys.readouterr().out == ""


def test_bad_row_deep_in_a_large_file_leaves_no_file(tmp_path):
    # Far more than one output chunk is written before the failing row.
    good = np.arange(3 * 200_000, dtype=np.float64).reshape(-1, 3) + 0.125
    rows = [*good.tolist(), [1.0, 2.0]]
    with pytest.raises(IndexError):
        write(tmp_path, rows)
    assert list((tmp_path / "polyMesh").iterdir()) == []


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"faces": [[0, 0], 5], "owner": [0, 0]}, TypeError),  # a face without a length
        ({"faces": [[0], [0]], "owner": [1, None]}, TypeError),
        ({"faces": [[0]], "owner": [0], "neighbour": [float("nan")]}, ValueError),
        ({"points": [[0, 1, "x"]]}, ValueError),  # text does not take ".12g"
        ({"points": 7}, TypeError),
    ],
)
def test_entry_errors_leave_no_file(tmp_path, kwargs, error):
    with pytest.raises(error):
        write(tmp_path, **{"points": [[0, 0, 0]], **kwargs})
    out = tmp_path / "polyMesh"
    assert not out.exists() or list(out.iterdir()) == []


# Files of several megabytes go to the disk past the page cache where its file
# system takes direct writes: in whole aligned pieces, the tail through the
# page cache. Written by a child, so that a failure can be injected into one
# of its writes (its first write() calls are those of the points file).
LARGE = """
import sys
import numpy as np
import vorlix_mesh as vm
n = int(sys.argv[2])
points = np.arange(3 * (n + 2), dtype=np.float64).reshape(-1, 3)
faces = np.stack([np.arange(n), np.arange(n) + 1, np.arange(n) + 2], axis=1)
try:
    vm.write_openfoam_polymesh(sys.argv[1], points, faces.tolist(), np.arange(n) % 7, np.zeros(0, np.int64), {"w": list(range(n))})
except OSError as e:
    print(e.errno, e.filename)
"""
# Rows whose points and faces files run past several 4 MiB pieces and end
# off any block boundary.
LARGE_ROWS = 700_003


def large_bodies(n):
    """The expected text of points, faces and owner after their headers."""
    points = "".join(f"({3 * i} {3 * i + 1} {3 * i + 2})\n" for i in range(n + 2))
    faces = "".join(f"3({i} {i + 1} {i + 2})\n" for i in range(n))
    owner = "".join(f"{i % 7}\n" for i in range(n))
    return {"points": f"{n + 2}\n(\n{points})\n", "faces": f"{n}\n(\n{faces})\n", "owner": f"{n}\n(\n{owner})\n"}


def takes_direct_writes(folder):
    try:
        fd = os.open(folder / "probe", os.O_WRONLY | os.O_CREAT | os.O_DIRECT, 0o600)
    except OSError:
        return False
    os.close(fd)
    os.unlink(folder / "probe")
    return True


@pytest.mark.parametrize(
    "fault, said",
    [
        (None, ""),
        ("error=EINVAL:when=1", ""),  # a direct write refused: the rest goes through the page cache
        ("error=ENOSPC:when=2", "28 {out}/points\n"),  # the disk full in the middle of the points
    ],
)
def test_large_files_are_written_whole_past_the_page_cache(tmp_path, fault, said):
    out = tmp_path / "polyMesh"
    write_openfoam_polymesh(out, [[0, 0, 0]], [], [], [], {})
    earlier = {name: (out / name).read_bytes() for name in POLYMESH_FILES}
    if fault and "EINVAL" in fault and not takes_direct_writes(tmp_path):
        pytest.skip("the file system of the test folder takes no direct writes")
    prefix = [*require_tools("strace"), "-f", "-qq", "-o", "/dev/null", "-e", f"inject=write:{fault}"] if fault else []
    r = run_child([*prefix, sys.executable, "-B", "-c", LARGE, str(out), str(LARGE_ROWS)])
    assert (r.returncode, r.stdout) == (0, said.format(out=out)), r.stderr
    assert sorted(p.name for p in out.iterdir()) == sorted(POLYMESH_FILES)
    if said:
        assert {name: (out / name).read_bytes() for name in POLYMESH_FILES} == earlier
        return
    for name, body in large_bodies(LARGE_ROWS).items():
        text = (out / name).read_text()
        assert text == header(CLASSES[POLYMESH_FILES.index(name)], name) + body, name


def test_large_files_written_past_the_page_cache_survive_a_power_cut(power_cut):
    folder = power_cut.root / "case" / "polyMesh"
    rows = 300_001  # points and faces a whole piece and a tail each, on a small disk
    r = run_child([sys.executable, "-B", "-c", LARGE, str(folder), str(rows)])
    assert (r.returncode, r.stdout) == (0, ""), r.stderr
    after = power_cut.cut() / "case" / "polyMesh"
    for name, body in large_bodies(rows).items():
        assert (after / name).read_text() == header(CLASSES[POLYMESH_FILES.index(name)], name) + body, name


def test_rewrite_replaces_the_five_files_only(tmp_path):
    out = tmp_path / "a" / "b" / "polyMesh"  # parents are created
    write_openfoam_polymesh(out, [[1, 2, 3]] * 5, [[0, 1, 2]] * 5, [0] * 5, [0] * 2, {"w": [2, 3, 4]})
    (out / "cellZones").write_text("keep me")
    write_openfoam_polymesh(str(out), [[0, 0, 0]], [], [], [], {})
    assert body_lines(out, "points") == ["1", "(", "(0 0 0)", ")"]
    assert body_lines(out, "boundary") == ["0", "(", ")"]
    assert (out / "cellZones").read_text() == "keep me"


def test_out_dir_that_is_a_file(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(FileExistsError):
        write_openfoam_polymesh(blocker, [], [], [], [], {})
    with pytest.raises(NotADirectoryError):
        write_openfoam_polymesh(blocker / "sub", [], [], [], [], {})


RESHAPED_WHILE_WRITTEN = """
import glob, os, signal, sys
out = sys.argv[1]
seen = []


def reshape(signum, frame):  # once the points' file holds text: three times the rows
    sizes = [os.path.getsize(p) for p in glob.glob(out + "/.points.*.tmp")]
    if not seen and any(sizes):
        seen.extend(sizes)
        points.shape = (-1, 1)


# Before anything is written: a SIGALRM comes with every write.
signal.signal(signal.SIGALRM, reshape)
import numpy as np
import vorlix_mesh

points = np.arange(3 * 300_000, dtype=np.float64).reshape(-1, 3) + 0.5
vorlix_mesh.write_openfoam_polymesh(out, points, [], [], [], {})
lines = open(out + "/points").read().split("\\n")
print(len(lines), lines[10], lines[-3], *seen)
"""


def test_points_reshaped_by_a_signal_handler_while_written(tmp_path):
    """A signal handler reshapes the points between two pieces of their
    file: the rows of the array as it was when its file began are written,
    and nothing past its buffer is read. strace sends a SIGALRM with every
    write; the handler acts on the first that comes once the points'
    temporary holds text, at the writer's check after that piece (the text
    is several pieces long), wherever the machine schedules the writer."""
    strace, = require_tools("strace")
    r = run_child([strace, "-f", "-qq", "-o", "/dev/null", "-e", "inject=write:signal=SIGALRM",
                   sys.executable, "-c", RESHAPED_WHILE_WRITTEN, str(tmp_path / "polyMesh")],
                  env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert r.returncode == 0, r.stderr
    n, *rows, size = r.stdout.split()
    assert [n, *rows] == [str(8 + 2 + 300_000 + 2), "(0.5", "1.5", "2.5)", "(899997.5", "899998.5", "899999.5)"]
    assert 0 < int(size) < (tmp_path / "polyMesh" / "points").stat().st_size  # the handler ran midway


# ---- progress lines -----------------------------------------------------------


def test_progress_lines(tmp_path, capsys, monkeypatch):
    class Truth:
        calls = 0

        def __bool__(self):
            Truth.calls += 1
            return True

    monkeypatch.chdir(tmp_path)
    assert write_openfoam_polymesh("rel/mesh", [], [], [], [], {}, Truth()) is None
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"[write] output dir: {(tmp_path / 'rel' / 'mesh').resolve()}"
    assert lines[1:6] == [f"[write] {name}" for name in POLYMESH_FILES]
    assert len(lines) == 7 and lines[6].startswith("[write] done in ") and lines[6].endswith(" s")
    assert f"{float(lines[6][16:-2]):.2f}" == lines[6][16:-2]
    assert Truth.calls == 7  # tested before every line

    write_openfoam_polymesh("rel/mesh", [], [], [], [], {}, verbose=0)
    assert capsys.readouterr().out == ""


# ---- the header through the module namespace -------------------------------


def test_writer_uses_a_rebound_header(tmp_path, monkeypatch):
    calls = []

    def fake(class_name, object_name):
        calls.append((class_name, object_name))
        return f"// {object_name}\n"

    monkeypatch.setattr(vorlix_mesh, "_foam_header", fake)
    out = write(tmp_path, [[0, 0, 0]], [[0, 0, 0]], owner=[0])
    assert calls == list(zip(CLASSES, POLYMESH_FILES))
    assert (out / "owner").read_text() == "// owner\n1\n(\n0\n)\n"

    monkeypatch.setattr(vorlix_mesh, "_foam_header", lambda c, o: 42)
    with pytest.raises(TypeError, match="must be str, not int"):
        write(tmp_path)
    assert (out / "points").read_text() == "// points\n1\n(\n(0 0 0)\n)\n"
