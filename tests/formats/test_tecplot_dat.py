"""_write_tecplot_dat: one Tecplot FE quadrilateral zone of the wingbox mesh."""
import math
import random
import re

import numpy as np
import pytest

from conftest import read_tecplot_with_meshio
from vorlix_mesh import _write_tecplot_dat

TITLE = ['TITLE = "wingbox"', 'VARIABLES = "X", "Y", "Z"']


def test_square_golden(tmp_path, file_lines):
    out = tmp_path / "s.dat"
    nodes = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [0.0, 1.0, 0.0]]
    assert _write_tecplot_dat(out, nodes, [[1, 2, 3, 4]], [], [], []) is None
    assert file_lines(out) == TITLE + ["ZONE N=4, E=1, DATAPACKING=POINT, ZONETYPE=FEQUADRILATERAL",
                                     "0 0 0", "1 0 0", "1 1 0", "0 1 0", "1 2 3 4"]


def test_empty_and_family_order(tmp_path, file_lines):
    out = tmp_path / "e.dat"
    _write_tecplot_dat(out, [], [], [], [], [])
    assert file_lines(out) == TITLE + ["ZONE N=0, E=0, DATAPACKING=POINT, ZONETYPE=FEQUADRILATERAL"]
    nodes = [np.array([0.1 + 0.2, -0.0, 2.5e12])] + [np.zeros(3)] * 4
    skin = lambda *ids: [np.int64(i) for i in ids]
    _write_tecplot_dat(out, nodes, [[4, 3, 2, 1]], [[1, 2, 3, 5]], [skin(5, 4, 3, 2)], [skin(2, 2, 2, 2)])
    assert file_lines(out)[2:] == ["ZONE N=5, E=4, DATAPACKING=POINT, ZONETYPE=FEQUADRILATERAL",
                                 "0.3 -0 2.5e+12", "0 0 0", "0 0 0", "0 0 0", "0 0 0",
                                 "4 3 2 1", "1 2 3 5", "5 4 3 2", "2 2 2 2"]


def test_coordinates_match_host_general_format(tmp_path, file_lines):
    rng = random.Random(11)
    values = [1.0, 1e-4, 1e-5, -3.5e-05, 1 / 3, 999999999999.5, 1e12, math.inf, -math.inf, math.nan, -math.nan,
              5e-324, 1e300, 123456789012.5]
    values += [rng.choice([1, -1]) * 10 ** rng.uniform(-20, 20) for _ in range(600)]
    values += [0.0] * (-len(values) % 3)
    nodes = [values[i:i + 3] for i in range(0, len(values), 3)] + [[np.float32(0.1), 7, True]]
    out = tmp_path / "g.dat"
    _write_tecplot_dat(out, nodes, [], [], [], [])
    assert file_lines(out)[3:] == [f"{x:.12g} {y:.12g} {z:.12g}" for x, y, z in nodes]


def test_refusals_and_none_lists(tmp_path):
    out = tmp_path / "keep.dat"
    out.write_text("old\n")
    with pytest.raises(TypeError, match=r"Argument 'top_skin_elements' has incorrect type \(expected list, got L\)"):
        _write_tecplot_dat(out, [], [], [], type("L", (list,), {})(), [])
    # The element lists are measured before the node list.
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
        _write_tecplot_dat(out, None, [], [], [], None)
    with pytest.raises(IndexError):
        _write_tecplot_dat(out, [[0, 0]], [], [], [], [])
    with pytest.raises(AttributeError):
        _write_tecplot_dat(str(out), [], [], [], [], [])
    assert out.read_text() == "old\n"


def test_meshio_reads_the_zone_back(tmp_path):
    nodes = [[float(i), float(j), 0.25 * i * j] for j in range(3) for i in range(3)]
    quads = [[1 + i + 3 * j, 2 + i + 3 * j, 5 + i + 3 * j, 4 + i + 3 * j] for j in range(2) for i in range(2)]
    out = tmp_path / "m.dat"
    _write_tecplot_dat(out, nodes, quads[:1], quads[1:2], quads[2:3], quads[3:])
    mesh = read_tecplot_with_meshio(out)
    np.testing.assert_array_equal(mesh.points, np.array(nodes))
    assert [b.type for b in mesh.cells] == ["quad"]
    np.testing.assert_array_equal(mesh.cells[0].data, np.array(quads) - 1)


# Writer faults as meshio meets them: a zone whose header counts more node or
# element lines than it holds sends its reader into an endless loop, a line
# it cannot parse makes it raise.
FAULTS = {
    "a node line dropped": lambda lines: lines[:4] + lines[5:],
    "an element line dropped": lambda lines: lines[:-1],
    "a coordinate garbled": lambda lines: lines[:4] + ["0 x 0"] + lines[5:],
}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_a_file_meshio_cannot_read_fails_naming_it_within_the_ceiling(tmp_path, fault):
    nodes = [[float(i), float(j), 0.0] for j in range(2) for i in range(3)]
    out = tmp_path / "faulty.dat"
    _write_tecplot_dat(out, nodes, [[1, 2, 5, 4]], [[2, 3, 6, 5]], [], [])
    out.write_text("\n".join(FAULTS[fault](out.read_text().splitlines())) + "\n")
    with pytest.raises(pytest.fail.Exception, match=f"meshio .* {re.escape(str(out))}"):
        read_tecplot_with_meshio(out, timeout=10)
