"""STL reading: the binary/text decision, binary records, text corner lines,
and the errors of malformed files."""
import struct
from pathlib import Path

import numpy as np
import pytest

import vorlix_mesh as vm

T1 = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
T2 = [[1, 2, 3], [4, 5, 6], [7, 8, 9.5]]


def binary(tris, header=b"", count=None, tail=b""):
    out = header.ljust(80, b"\0")[:80] + struct.pack("<I", len(tris) if count is None else count)
    for t in tris:
        out += struct.pack("<3f", 9, 9, 9) + struct.pack("<9f", *np.ravel(t)) + struct.pack("<H", 7)
    return out + tail


def text(tris, indent="  ", word="vertex", eol="\n"):
    lines = ["solid s"]
    for t in tris:
        lines += [" facet normal 0 0 1", "  outer loop"]
        lines += [f"{indent}{word} {x!r} {y!r} {z!r}" for x, y, z in np.asarray(t, float).tolist()]
        lines += ["  endloop", " endfacet"]
    return (eol.join(lines + ["endsolid s"]) + eol).encode()


@pytest.fixture
def stl(tmp_path):
    def write(data, name="w.stl"):
        p = tmp_path / name
        p.write_bytes(data)
        return p
    return write


@pytest.mark.parametrize("data, expect", [
    (binary([T1, T2]), [T1, T2]),
    (binary([T2], header=b"solid looks like text"), [T2]),
    (text([T1, T2]), [T1, T2]),
    (text([T1, T2], eol="\r\n"), [T1, T2]),
    (text([T1, T2], eol="\r"), [T1, T2]),
    (text([T1], indent="\t \u00a0", word="VERTEX"), [T1]),
    (text([T1], word="Vertexes"), [T1]),
    (b"vertex 1 2 3 4\nvertex 4 5 6\nvertex 7 8 9 extra tokens\n", [[[1, 2, 3], [4, 5, 6], [7, 8, 9]]]),
    (b"vertex 1_000 2 3\x0bvertex 1e3 -2.5E-1 .5\x1cvertex 1. +4 0\n", [[[1000, 2, 3], [1000, -0.25, 0.5], [1, 4, 0]]]),
    ("vertex 1 2 3\u2028vertex\u30004 5 6\u0085vertex \uff17 8 9".encode(), [[[1, 2, 3], [4, 5, 6], [7, 8, 9]]]),
    # facets play no part: corners group by position among the vertex lines
    (b"facet\nvertex 0 0 0\nvertex 1 0 0\nendfacet\nfacet\nvertex 0 1 0\n", [T1]),
])
def test_reads_binary_and_text(stl, data, expect):
    t = vm._read_stl_triangles(str(stl(data)))
    assert t.dtype == np.float64 and t.flags.c_contiguous and t.tolist() == expect


def test_text_that_happens_to_match_the_binary_length_is_binary(stl):
    data = text([T1]) + b" " * 50
    data = data[:80] + struct.pack("<I", 1) + data[84:134]
    assert len(data) == 134
    assert vm._read_stl_triangles(stl(data)).shape == (1, 3, 3)


def test_binary_values_widen_exactly(stl):
    vals = [np.float32(0.1), np.nan, np.inf, -np.inf, np.float32(-3.3e-39), 1e30, 0.0, -0.0, 7]
    t = vm._read_stl_triangles(stl(binary([np.reshape(vals, (3, 3))])))
    assert t.reshape(-1).tobytes() == np.array(vals, dtype=np.float32).astype(np.float64).tobytes()


def test_text_special_numbers(stl):
    t = vm._read_stl_triangles(stl(b"vertex nan inf -inf\nvertex -NaN Infinity 1e400\nvertex 1e-400 0 0\n"))
    v = t.reshape(-1)
    assert np.isnan(v[0]) and v[1] == np.inf and v[2] == -np.inf and np.isnan(v[3])
    assert v[4] == np.inf and v[5] == np.inf and v[6] == 0.0


@pytest.mark.parametrize("data", [
    b"",
    b"solid empty\nendsolid empty\n",
    binary([], count=0),                         # 84 bytes, count 0: text, no vertices
    # one byte short of / beyond the count's length (9.0 and 0.0 encode as ASCII bytes)
    binary([[[0, 0, 0], [9, 9, 9], [0, 9, 0]]] * 2)[:-1],
    binary([[[0, 0, 0], [9, 9, 9], [0, 9, 0]]]) + b"\0",
    text([T1])[: -len(b"endsolid s\n")] + b"vertex 1 2 3\n",  # four corners
    b"vertex 1 2 3\n" * 2,
])
def test_no_triangles(stl, data):
    p = stl(data)
    with pytest.raises(RuntimeError) as e:
        vm._read_stl_triangles(p)
    assert str(e.value) == f"Could not parse any STL triangles from {p}"


def test_error_names_the_resolved_path(stl, tmp_path, monkeypatch):
    stl(b"", name="empty.stl")
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path / "sub")
    with pytest.raises(RuntimeError, match=f"from {tmp_path / 'empty.stl'}$"):
        vm._read_stl_triangles("../empty.stl")
    with pytest.raises(FileNotFoundError):
        vm._read_stl_triangles("missing.stl")


def test_truncated_binary_file_names_offset_and_the_expected_length(stl):
    data = binary([T1, T2])
    with pytest.raises(ValueError) as e:
        vm._read_stl_triangles(stl(data[:-10]))
    message = str(e.value)
    assert "is not UTF-8" in message and "byte offset" in message
    assert f"a triangle count of 2 needs {len(data)} bytes, the file has {len(data) - 10}" in message


@pytest.mark.parametrize("data, offset", [
    (b"vertex 1\xff2 3 4\nvertex 0 0 0\nvertex 0 0 0\n", 8),   # would read as 12 if dropped
    (b"solid x\nvertex 0 0 0\nvertex 0 0 0\nvertex 0 0 0\nendsolid \xc0\x80\n", 56),  # overlong form
    (b"vertex 0 0 0\nvertex 0 0 0\nvertex 0 0 \xed\xa0\x80\n", 37),  # a surrogate
    (b"vertex 1 2 x\n\xe2\x82", 13),  # decoding fails before the bad number is reported
])
def test_undecodable_text_is_an_error(stl, data, offset):
    with pytest.raises(ValueError, match=f"at byte offset {offset} is not UTF-8"):
        vm._read_stl_triangles(stl(data))


@pytest.mark.parametrize("data, line", [
    (b"solid\nvertex 1 2\nvertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\n", 2),
    (b"vertex 1 2 3\r\nvertex 4 5 6\r\n  VERTEX\r\nvertex 1 1 1\r\n", 3),
])
def test_short_vertex_line_is_an_error(stl, data, line):
    p = stl(data)
    with pytest.raises(ValueError) as e:
        vm._read_stl_triangles(p)
    assert str(e.value) == f"STL vertex line {line} of {p} holds fewer than three coordinates"


@pytest.mark.parametrize("token", ["1,5", "0x10", "1__0", "abc", "1e", "--1"])
def test_bad_number_token(stl, token):
    with pytest.raises(ValueError, match="could not convert string to float"):
        vm._read_stl_triangles(stl(f"vertex 0 0 0\nvertex {token} 0 0\nvertex 0 0 0\n".encode()))


def test_rebound_as_path_is_used(stl, monkeypatch):
    p = stl(binary([T1]))
    seen = []

    def fake(path_like):
        seen.append(path_like)
        return Path(p)

    monkeypatch.setattr(vm, "_as_path", fake)
    assert vm._read_stl_triangles("anything").shape == (1, 3, 3)
    assert seen == ["anything"]


def test_m6_wing_binary_and_its_text_copy_agree(stl, m6_stl):
    t = vm._read_stl_triangles(m6_stl)
    assert t.shape == (30464, 3, 3)
    raw = np.frombuffer(m6_stl.read_bytes()[84:], dtype=np.dtype([("n", "<f4", 3), ("v", "<f4", 9), ("a", "<u2")]))
    assert t.reshape(-1, 9).tobytes() == raw["v"].astype(np.float64).tobytes()
    as_text = "solid m6\n" + "".join(
        "facet normal 0 0 0\nouter loop\n" + "".join(f"vertex {x!r} {y!r} {z!r}\n" for x, y, z in tri)
        + "endloop\nendfacet\n" for tri in t.tolist()) + "endsolid m6\n"
    assert vm._read_stl_triangles(stl(as_text.encode())).tobytes() == t.tobytes()


# --- large files: Ctrl-C, memory -------------------------------------------------------

def big_text_stl(path, n_triangles):
    """A text STL of `n_triangles` (a multiple of 1000) triangles, written fast: one
    block of 1000 facets repeated."""
    rng = np.random.default_rng(7)
    block = text(rng.random((1000, 3, 3)).round(6))
    head, body = block.split(b"\n", 1)
    body = body[: body.rindex(b"endsolid")]
    with open(path, "wb") as f:
        f.write(head + b"\n" + body * (n_triangles // 1000) + b"endsolid s\n")
    return path


def big_binary_stl(path, n_triangles):
    records = np.zeros(n_triangles, dtype=[("normal", "<f4", 3), ("corners", "<f4", 9), ("attr", "<u2")])
    records["corners"] = np.arange(9, dtype=np.float32)
    path.write_bytes(b"big".ljust(80) + np.uint32(n_triangles).tobytes() + records.tobytes())
    return path


@pytest.mark.parametrize("layout", ["text", "binary"])
def test_ctrl_c_stops_the_read_of_a_large_file(tmp_path, layout):
    """A Ctrl-C that comes while a large STL (64 MB of text, 128 MB binary) is
    parsed stops the reader itself with KeyboardInterrupt."""
    from conftest import where_a_read_is_interrupted

    if layout == "text":
        path = big_text_stl(tmp_path / "big.stl", 400_000)
    else:
        path = big_binary_stl(tmp_path / "big.stl", 2_600_000)
    assert path.stat().st_size > 60e6
    assert where_a_read_is_interrupted(f"vm._read_stl_triangles({str(path)!r})") == \
        "interrupted in vorlix_mesh._read_stl_triangles"


OUT_OF_MEMORY = """
import resource
import vorlix_mesh as vm

# The address space this process has now, and `room` bytes more.
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + {room}, resource.RLIM_INFINITY))
try:
    {call}
except MemoryError as e:
    # the host's own MemoryError (NumPy's is a subclass) kept as the cause
    print("cause:", "MemoryError" if isinstance(e.__cause__, MemoryError) else e.__cause__)
    print(e)
"""


@pytest.mark.parametrize("layout, n, room, doing, cause", [
    # the corners collected from 33 MB of text outgrow the few megabytes left
    ("text", 200_000, lambda size: size + 4 * 2**20, "reading the triangles of the text STL file", None),
    # 100 MB of records read, the 144 MB triangle array cannot be made
    ("binary", 2_002_000, lambda size: size + 60 * 2**20, "reading the triangles of the binary STL file",
     "MemoryError"),
    # the file itself cannot be read into memory
    ("binary", 2_002_000, lambda size: size // 2, "reading the STL file", "MemoryError"),
])
@pytest.mark.parametrize("call", ["vm._read_stl_triangles({path!r})", "vm.generate_wing_fea_mesh({path!r})"],
                         ids=["reader", "wingbox run"])
def test_out_of_memory_names_the_file_and_what_was_read(tmp_path, layout, n, room, doing, cause, call):
    from conftest import run_python

    path = tmp_path / "w.stl"
    if layout == "text":
        big_text_stl(path, n)
        counts = f"{path.stat().st_size} bytes of text"
    else:
        big_binary_stl(path, n)
        counts = f"{n} triangles" if "triangles" in doing else f"{path.stat().st_size} bytes"
    proc = run_python(OUT_OF_MEMORY.format(room=room(path.stat().st_size), call=call.format(path=str(path))))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-2:] == [f"cause: {cause}", f"Out of memory while {doing} '{path}' ({counts})."]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w.stl"]
