"""Both wingbox writers refuse element and root-node tables that would make a
file whose readers reject it or attach cards to the wrong nodes, before the
file is touched."""
import numpy as np
import pytest

from vorlix_mesh import _write_bdf, _write_tecplot_dat

NODES = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [0.0, 1.0, 0.0]]
FAMILIES = ("rib_elements", "spar_elements", "top_skin_elements", "bottom_skin_elements")


def call(writer, path, tables):
    lists = [tables.get(name, []) for name in FAMILIES]
    if writer == "bdf":
        _write_bdf(path, NODES, *lists, 0.01, tables.get("root_node_ids", []))
    else:
        _write_tecplot_dat(path, NODES, *lists)


CASES = [
    ({"rib_elements": [[1, 2, 3, 0]]}, IndexError, r"rib_elements\[0\]\[3\] is 0, which names no node "
                                                   r"\(node ids run from 1 to 4\)"),
    ({"spar_elements": [[1, 2, 3, 4], [1, -1, 3, 4]]}, IndexError, r"spar_elements\[1\]\[1\] is -1,"),
    ({"top_skin_elements": [[np.int64(5), 1, 2, 3]]}, IndexError, r"top_skin_elements\[0\]\[0\] is 5,"),
    ({"bottom_skin_elements": [[1, 2, 3, 2**70]]}, IndexError, r"\[0\]\[3\] is 1180591620717411303424,"),
    ({"rib_elements": [[1, 2, 3, 4, 1]]}, ValueError, r"rib_elements\[0\] holds 5 node ids; a quadrilateral "
                                                      r"needs exactly 4"),
    ({"spar_elements": [[1, 2, 3]]}, ValueError, r"spar_elements\[0\] holds 3 node ids"),
    ({"rib_elements": [[1, 2, 3, 4.0]]}, TypeError, r"rib_elements\[0\]\[3\] must be an integer node id, not float"),
    ({"rib_elements": [[1, 2, 3, "4"]]}, TypeError, r"must be an integer node id, not str"),
    ({"rib_elements": [7]}, TypeError, r"has no len\(\)"),
]


@pytest.mark.parametrize("writer", ["bdf", "dat"])
@pytest.mark.parametrize("tables, error, message", CASES)
def test_bad_element_tables(tmp_path, writer, tables, error, message):
    out = tmp_path / "keep"
    out.write_text("old\n")
    with pytest.raises(error, match=message):
        call(writer, out, tables)
    assert out.read_text() == "old\n"


@pytest.mark.parametrize("roots, message", [([1, 0], r"root_node_ids\[1\] is 0"), ([9], r"root_node_ids\[0\] is 9"),
                                            ([1.0], r"root_node_ids\[0\] must be an integer node id")])
def test_bad_root_nodes(tmp_path, roots, message):
    out = tmp_path / "keep.bdf"
    with pytest.raises((IndexError, TypeError), match=message):
        _write_bdf(out, NODES, [], [], [], [], 0.01, roots)
    assert not out.exists()


def test_no_nodes_message(tmp_path):
    with pytest.raises(IndexError, match=r"rib_elements\[0\]\[0\] is 1, which names no node \(there are no nodes\)"):
        _write_tecplot_dat(tmp_path / "x.dat", [], [[1, 1, 1, 1]], [], [], [])


def test_first_bad_entry_in_file_order_is_named(tmp_path):
    # A range fault in the rib table comes before a type fault in the spar table.
    with pytest.raises(IndexError, match=r"rib_elements\[0\]\[1\]"):
        _write_bdf(tmp_path / "x.bdf", NODES, [[1, 8, 1, 1]], [[1.5, 1, 1, 1]], [], [], 0.01, [])
