"""Airfoil coordinate-file reader: title, separators, number forms, line
boundaries and its errors; the real UIUC files of tests/data/airfoils."""
import locale
from pathlib import Path

import numpy as np
import pytest

from vorlix_mesh import _parse_uiuc_dat_points as read

FOUR = "1.0 0.0\n0.5 0.1\n0.0 0.0\n0.5 -0.1\n"
UTF8 = locale.getpreferredencoding(False).lower().replace("-", "") == "utf8"


def write(tmp_path, text, name="foil.dat", newline=""):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8", newline=newline)
    return path


@pytest.mark.parametrize(
    "row",
    [
        "0.5 0.25",
        "0.5,0.25",
        "0.5 , 0.25",
        "0.5,,0.25",
        "0.5\t0.25",
        "0.5\u00a00.25",
        "0.5\u30000.25",
        "0.5\x1f0.25",
        ",0.5 0.25,",
        "  0.5   0.25   ",
        "0.5 0.25 1.0 trailing words",
        "+0.5 2.5e-1",
        "0_0.5 0.2_5",
        "٠.٥ 0.25",
    ],
)
def test_row_forms_giving_the_same_point(tmp_path, row):
    header, points = read(write(tmp_path, f"Title\n{row}\n{FOUR}"))
    assert header == "Title"
    assert points.dtype == np.float64 and points.shape == (5, 2)
    assert points[0].tolist() == [0.5, 0.25]


@pytest.mark.parametrize(
    "row",
    [
        "0.5;0.25",
        "# 0.5 0.25",
        "0.5",
        "1.0D-02 0.25",
        "0.5 1.0D-02",
        "0x1p-1 0.25",
        "0.5 0.25m",
        "- 0.25",
        ". 0.25",
        "0__5 0.25",
        "",
        "   \t ",
    ],
)
def test_lines_that_are_no_coordinate_rows_are_skipped(tmp_path, row):
    _, points = read(write(tmp_path, f"Title\n{row}\n{FOUR}"))
    assert points.shape == (4, 2) and points[0].tolist() == [1.0, 0.0]


def test_special_values_and_decimal_commas(tmp_path):
    rows = "nan INF\n-Infinity +nan\n0,5 0,1\n61. 61.\n1e999 1e-999\n"
    _, points = read(write(tmp_path, "T\n" + rows))
    assert np.isnan(points[0, 0]) and points[0, 1] == np.inf
    assert points[1, 0] == -np.inf and np.isnan(points[1, 1])
    assert points[2:].tolist() == [[0.0, 5.0], [61.0, 61.0], [np.inf, 0.0]]


@pytest.mark.parametrize(
    "eol",
    ["\n", "\r\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"],
)
def test_every_line_boundary_of_the_host(tmp_path, eol):
    text = eol.join(["Title", "1 0", "0.5 0.1", "0 0", "0.5 -0.1"]) + eol
    header, points = read(write(tmp_path, text))
    assert header == "Title"
    assert points.tolist() == [[1.0, 0.0], [0.5, 0.1], [0.0, 0.0], [0.5, -0.1]]


def test_title_handling(tmp_path):
    # The title is stripped and never a point; a blank one gives the stem, and
    # a title on line 2 is then an ordinary (skipped) line.
    header, points = read(write(tmp_path, "  Clark Y, smoothed \n" + FOUR))
    assert header == "Clark Y, smoothed" and points.shape == (4, 2)
    header, _ = read(write(tmp_path, " \t\nE387 title\n" + FOUR, name="e387.dat"))
    assert header == "e387"
    header, points = read(write(tmp_path, "1.0 0.0\n" + FOUR))
    assert header == "1.0 0.0" and points.shape == (4, 2)
    # Repeated points stay, in file order.
    _, points = read(write(tmp_path, "T\n" + FOUR + "1.0 0.0\n"))
    assert points[0].tolist() == points[-1].tolist() == [1.0, 0.0] and len(points) == 5


@pytest.mark.skipif(not UTF8, reason="needs a UTF-8 default encoding")
def test_byte_order_mark_stays_in_the_header(tmp_path):
    path = tmp_path / "bom.dat"
    path.write_bytes(b"\xef\xbb\xbfTitle\n" + FOUR.encode())
    header, _ = read(path)
    assert header == "\ufeffTitle"


@pytest.mark.skipif(not UTF8, reason="needs a UTF-8 default encoding")
def test_undecodable_bytes_fail_in_the_read(tmp_path):
    path = tmp_path / "bad.dat"
    path.write_bytes(b"Title\n" + FOUR.encode() + b"\xff\xfe 1 2\n")
    with pytest.raises(UnicodeDecodeError):
        read(path)


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "Airfoil file is empty: {}"),
        ("\n", "Expected at least 4 coordinate rows in {}, found 0"),
        ("1.0 0.0\n0.5 0.1\n0.0 0.0\n0.5 -0.1\n", "Expected at least 4 coordinate rows in {}, found 3"),
        ("T\n1 0\nx y\n0 0\n\n0.5 -0.1\n", "Expected at least 4 coordinate rows in {}, found 3"),
    ],
)
def test_too_little_content(tmp_path, monkeypatch, text, message):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, text)
    with pytest.raises(ValueError) as info:
        read(Path("foil.dat"))
    assert str(info.value) == message.format("foil.dat")


def test_argument_errors(tmp_path):
    with pytest.raises(AttributeError):
        read(str(write(tmp_path, "T\n" + FOUR)))
    with pytest.raises(FileNotFoundError):
        read(tmp_path / "missing.dat")
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(0 given\)"):
        read()
    assert read.__annotations__ == {"dat_path": "Path"}


@pytest.mark.parametrize(
    "name, header, rows, first",
    [
        ("e387.dat", "E387", 61, (1.0, 0.0)),
        ("e423.dat", "E423", 72, (1.0, 0.0)),
        # Lednicer files: the count line is a two-number row like any other.
        ("n0012.dat", "NACA 0012 AIRFOILS", 133, (66.0, 66.0)),
        ("b737d.dat", "BOEING 737 OUTBOARD AIRFOIL", 47, (23.0, 23.0)),
        ("n63412.dat", "NACA 63-412 AIRFOIL", 53, (26.0, 26.0)),
    ],
)
def test_real_uiuc_files(real_airfoil, name, header, rows, first):
    path = real_airfoil(name)
    got_header, points = read(path)
    assert got_header == header
    assert points.shape == (rows, 2) and tuple(points[0]) == first
    # Same numbers as NumPy reads from the coordinate rows.
    lines = path.read_text().splitlines()[1:]
    expected = np.array([[float(f) for f in ln.split()[:2]] for ln in lines if len(ln.split()) >= 2])
    np.testing.assert_array_equal(points, expected)


def reference_read(path):
    """The reader's rules written with the host's own text operations; the
    header is None for a file without lines."""
    lines = path.read_text().splitlines()
    if not lines:
        return None, []
    header = lines[0].strip() or path.stem
    points = []
    for line in lines[1:]:
        fields = line.strip().replace(",", " ").split()
        if len(fields) < 2:
            continue
        try:
            points.append((float(fields[0]), float(fields[1])))
        except ValueError:
            continue
    return header, points


NUMBERS = ["1", "0.5", "-2e3", ".25", "7.", "nan", "-inf", "1_0", "1e999"]
TOKENS = 3 * NUMBERS + ["x", "#", "1;2", "1.0D-02", "0x10", "+", "0__1"]
SEPARATORS = [" ", "  ", "\t", ",", ", ", ",,", "\x1f"]
BOUNDARIES = ["\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e"]
UNICODE = {"tokens": ["é", "٣"], "separators": ["\u00a0", "\u3000"], "boundaries": ["\u2028", "\x85"]}


def random_text(rng, unicode):
    tokens = TOKENS + (UNICODE["tokens"] if unicode else [])
    separators = SEPARATORS + (UNICODE["separators"] if unicode else [])
    boundaries = BOUNDARIES + (UNICODE["boundaries"] if unicode else [])
    lines = []
    for _ in range(rng.integers(0, 16)):
        fields = [str(rng.choice(tokens)) for _ in range(rng.integers(0, 4))]
        seps = [str(rng.choice(separators)) for _ in range(len(fields) + 1)]
        line = "".join(sep + field for sep, field in zip(seps, fields + [""]))
        lines.append(line + str(rng.choice(boundaries)))
    return "".join(lines)[: rng.integers(0, 600)]


@pytest.mark.parametrize("unicode", [False, True])
def test_random_texts_read_as_the_host_rules_say(tmp_path, unicode):
    rng = np.random.default_rng(11 + unicode)
    path = tmp_path / "r.dat"
    for _ in range(300):
        text = random_text(rng, unicode)
        path.write_text(text, encoding="utf-8", newline="")
        header, expected = reference_read(path)
        if header is None or len(expected) < 4:
            message = "Airfoil file is empty" if header is None else f"found {len(expected)}$"
            with pytest.raises(ValueError, match=message):
                read(path)
            continue
        got_header, points = read(path)
        assert got_header == header
        np.testing.assert_array_equal(points, np.array(expected, dtype=np.float64).reshape(-1, 2))


def test_ctrl_c_stops_the_read_of_a_large_file(tmp_path):
    """A Ctrl-C that comes while the rows of a large coordinate file (about
    64 MB) are read stops the reader itself with KeyboardInterrupt."""
    from conftest import where_a_read_is_interrupted

    path = write(tmp_path, "big foil\n" + "0.123456 -0.654321\n" * 3_500_000)
    assert path.stat().st_size > 60e6
    assert where_a_read_is_interrupted(f"vm._parse_uiuc_dat_points(StartingPath({str(path)!r}))") == \
        "interrupted in vorlix_mesh._parse_uiuc_dat_points"
