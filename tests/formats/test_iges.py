"""The pyGeo copy of an IGES file: empty parameters of parameter-data
records filled with 0.0, everything else copied line for line."""

import locale
from pathlib import Path

import pytest

import vorlix_mesh as vm


def record(data, letter="P", sequence=1):
    """An 80-column IGES record."""
    assert len(data) <= 72
    return data.ljust(72) + letter + f"{sequence:7d}"


def repaired(tmp_path, text, name="wing.iges"):
    source = tmp_path / name
    source.write_bytes(text.encode("utf-8"))
    copy = vm.sanitize_iges(source)
    return copy.read_bytes().decode("utf-8")


P_ONE = record("126,1,1,0,1,0,0,,0.0,1.0;", sequence=7)
P_NONE = record("110,0.0,0.0,0.0,1.0,0.0,0.0;", sequence=3)


@pytest.mark.parametrize(
    "line, expected",
    [
        # one empty parameter: three more columns, the letter moves to column 76
        (P_ONE, "126,1,1,0,1,0,0,0.0,0.0,1.0;".ljust(72 + 3) + "P      7"),
        (record("1,,,2;"), "1,0.0,0.0,2;".ljust(72 + 6) + "P      1"),
        (record("1,,,,2;"), "1,0.0,0.0,0.0,2;".ljust(72 + 9) + "P      1"),
        (record(",,"), ",0.0,".ljust(75) + "P      1"),
        (P_NONE, P_NONE),
        # not empty parameters: a comma before the semicolon, a blank between
        (record("1,2,;"), record("1,2,;")),
        (record("1, ,2;"), record("1, ,2;")),
        # data columns only: commas in the sequence field stay
        (record("1,2;")[:74] + ",,1234", record("1,2;")[:74] + ",,1234"),
        # other sections, a lower-case letter, a record one column short
        (record("1,,2;", "D"), record("1,,2;", "D")),
        (record("1,,2;", "p"), record("1,,2;", "p")),
        (record("1,,2;")[:79], record("1,,2;")[:79]),
        # anything beyond column 80 is kept behind the shifted sequence field
        (record("1,,2;") + "xyz", "1,0.0,2;".ljust(75) + "P      1xyz"),
        # columns are characters, not bytes
        (record("1,,2;é😀"), "1,0.0,2;é😀".ljust(75) + "P      1"),
    ],
)
def test_records(tmp_path, line, expected):
    assert repaired(tmp_path, line + "\n") == expected + "\n"


def test_comma_pair_across_two_records_is_left(tmp_path):
    text = record("1,2,3,", sequence=1) + "\n" + record(",4;", sequence=2) + "\n"
    assert repaired(tmp_path, text) == text


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", "\n"),
        ("\n", "\n"),
        ("a\r\nb\rc\n", "a\nb\nc\n"),
        ("a\nb", "a\nb\n"),
        ("a\n\n", "a\n\n"),
        ("a\fb\n", "a\nb\n"),
        ("a\x0bb\x1cc\x1dd\x1ee\x85f\u2028g\u2029h", "a\nb\nc\nd\ne\nf\ng\nh\n"),
    ],
)
def test_line_boundaries(tmp_path, text, expected):
    assert repaired(tmp_path, text) == expected


def test_a_file_that_is_not_iges_is_copied_line_for_line(tmp_path):
    text = "solid wing\n  facet normal 0 0 1\n,,,\n" + "x" * 100 + "\n"
    assert repaired(tmp_path, text, name="wing.stl") == text
    assert (tmp_path / "wing_pygeo.stl").exists()


def test_whole_file_copy_name_and_input_left_alone(tmp_path):
    start = record("S section", "S", 1)
    lines = [start, record("186,1,0", "D", 1), P_ONE, P_NONE, record("S      1G      1", "T", 1)]
    text = "\r\n".join(lines) + "\r\n"
    source = tmp_path / "wing.iges"
    source.write_bytes(text.encode())
    copy = vm.sanitize_iges(source)
    assert copy == tmp_path / "wing_pygeo.iges" and isinstance(copy, Path)
    assert source.read_bytes() == text.encode()
    out = copy.read_text().split("\n")
    assert out[-1] == "" and len(out) == len(lines) + 1
    assert out[:2] == lines[:2] and out[3:5] == lines[3:5]
    assert len(out[2]) == 83 and out[2][75] == "P" and out[2][76:] == "      7"


@pytest.mark.parametrize(
    "name, copy_name",
    [("wing.final.igs", "wing.final_pygeo.igs"), ("wing", "wing_pygeo"), (".iges", ".iges_pygeo")],
)
def test_default_copy_names(tmp_path, name, copy_name):
    (tmp_path / name).write_text(P_ONE + "\n")
    assert vm.sanitize_iges(tmp_path / name) == tmp_path / copy_name


def test_given_copy_path_is_returned_as_passed(tmp_path):
    (tmp_path / "wing.iges").write_text(P_ONE + "\n")
    target = tmp_path / "out.iges"
    assert vm.sanitize_iges(tmp_path / "wing.iges", target) is target
    assert vm.sanitize_iges(pygeo_iges_path=str(target), iges_path=str(tmp_path / "wing.iges")) == str(target)
    assert target.read_text().startswith("126,1,1,0,1,0,0,0.0,0.0,1.0;")
    # the same path for both repairs in place
    same = tmp_path / "wing.iges"
    assert vm.sanitize_iges(same, same) is same
    assert same.read_text() == target.read_text()


def test_failures_write_nothing(tmp_path):
    with pytest.raises(FileNotFoundError):
        vm.sanitize_iges(tmp_path / "none.iges")
    assert not (tmp_path / "none_pygeo.iges").exists()
    (tmp_path / "wing.iges").write_text(P_ONE + "\n")
    with pytest.raises(FileNotFoundError):
        vm.sanitize_iges(tmp_path / "wing.iges", tmp_path / "missing" / "copy.iges")
    with pytest.raises(ValueError, match="empty name"):
        vm.sanitize_iges(Path("/"))
    with pytest.raises(TypeError):
        vm.sanitize_iges()


@pytest.mark.skipif(locale.getpreferredencoding(False).lower() not in ("utf-8", "utf8"),
                    reason="needs UTF-8 as the default encoding")
def test_undecodable_bytes_are_an_error(tmp_path):
    (tmp_path / "wing.iges").write_bytes(b"\xff\xfe" + P_ONE.encode() + b"\n")
    with pytest.raises(UnicodeDecodeError):
        vm.sanitize_iges(tmp_path / "wing.iges")
    assert not (tmp_path / "wing_pygeo.iges").exists()


def test_ctrl_c_stops_the_repair_of_a_large_file(tmp_path):
    """A Ctrl-C that comes while a large IGES file (about 64 MB) is repaired
    stops the call itself with KeyboardInterrupt, and no copy is written."""
    from conftest import where_a_read_is_interrupted

    source = tmp_path / "big.iges"
    source.write_text((record("126,1,1,0,1,0,0,,0.0,1.0;") + "\n") * 800_000)
    assert source.stat().st_size > 60e6
    assert where_a_read_is_interrupted(f"vm.sanitize_iges({str(source)!r})") == \
        "interrupted in vorlix_mesh.sanitize_iges"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big.iges"]
