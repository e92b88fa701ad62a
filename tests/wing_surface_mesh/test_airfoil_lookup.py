"""Profile folder choice and the local coordinate-file lookup."""
import os
import pathlib
from pathlib import Path

import pytest

import vorlix_mesh as vm


@pytest.fixture
def site(tmp_path, monkeypatch):
    """Current directory work/, a case folder case/ with profiles/, a home."""
    work = tmp_path / "work"
    profiles = tmp_path / "case" / "profiles"
    home = tmp_path / "home"
    for d in (work, profiles, home):
        d.mkdir(parents=True)
    monkeypatch.chdir(work)
    monkeypatch.setenv("HOME", str(home))
    return work, profiles, home


@pytest.fixture
def queries(monkeypatch):
    """Texts of the paths asked with is_file(), in order."""
    asked = []
    real = pathlib.Path.is_file

    def is_file(self, *args, **kwargs):
        asked.append(str(self))
        return real(self, *args, **kwargs)

    monkeypatch.setattr(pathlib.Path, "is_file", is_file)
    return asked


@pytest.mark.parametrize(
    "token, expected",
    [
        (" E387 ", ["{w}/E387", "{p}/E387", "{p}/E387.dat", "{p}/e387.dat"]),
        # Repeated candidates are skipped without a query.
        ("e387.dat", ["{w}/e387.dat", "{p}/e387.dat"]),
        ("foils/sd7037.dat", ["{w}/foils/sd7037.dat", "{p}/sd7037.dat"]),
        ("{t}/data/Clark Y.DAT", ["{t}/data/Clark Y.DAT", "{p}/Clark Y.dat", "{p}/clark y.dat"]),
        ("~/foils/E387.dat", ["{h}/foils/E387.dat", "{p}/E387.dat", "{p}/e387.dat"]),
        ("", ["{w}", "{p}"]),
        (" \t ", ["{w}", "{p}"]),
        ("./a/../B.txt", ["{w}/B.txt", "{p}/B.txt", "{p}/B.dat", "{p}/b.dat"]),
    ],
)
def test_candidates_in_order_when_nothing_is_found(site, queries, tmp_path, token, expected):
    work, profiles, home = site
    names = dict(w=work, p=profiles, h=home, t=tmp_path)
    assert vm.find_existing_airfoil_file(token.format(**names), profiles) is None
    assert queries == [e.format(**names) for e in expected]


def test_first_regular_file_wins(site):
    work, profiles, _ = site
    (profiles / "e387.dat").write_text("x")
    assert vm.find_existing_airfoil_file(" E387 ", profiles) == profiles / "e387.dat"
    (profiles / "E387.dat").write_text("x")
    assert vm.find_existing_airfoil_file(" E387 ", profiles) == profiles / "E387.dat"
    # A folder named like an earlier candidate is passed over.
    (work / "E387.dat").mkdir()
    assert vm.find_existing_airfoil_file("E387.dat", profiles) == profiles / "E387.dat"
    (work / "E387").write_text("x")
    assert vm.find_existing_airfoil_file("E387", profiles) == work / "E387"


def test_links_and_relative_folders(site, tmp_path):
    work, profiles, _ = site
    target = tmp_path / "real" / "foil.dat"
    target.parent.mkdir()
    target.write_text("x")
    link = tmp_path / "link.dat"
    link.symlink_to(target)
    # An absolute token comes back as written, link and all.
    found = vm.find_existing_airfoil_file(f"{tmp_path}/./link.dat", profiles)
    assert found == link and found.is_symlink()
    # Other candidates are resolved.
    (work / "rel.dat").symlink_to(target)
    assert vm.find_existing_airfoil_file("rel.dat", profiles) == target
    # A relative profiles folder is taken against the current directory.
    (work / "local").mkdir()
    (work / "local" / "n0012.dat").write_text("x")
    assert vm.find_existing_airfoil_file("N0012", Path("local")) == work / "local" / "n0012.dat"


def test_lookup_argument_errors(site):
    _, profiles, _ = site
    with pytest.raises(TypeError, match=r"Argument 'profile' has incorrect type \(expected str, got NoneType\)"):
        vm.find_existing_airfoil_file(None, profiles)

    class Token(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Token"):
        vm.find_existing_airfoil_file(Token("e387"), profiles)
    # A folder that does not join with text fails at the first join ...
    with pytest.raises(TypeError):
        vm.find_existing_airfoil_file("e387", str(profiles))
    # ... and an absolute token without a stem never needs one.
    assert vm.find_existing_airfoil_file("/", object()) is None
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(0 given\)"):
        vm.find_existing_airfoil_file(profiles_dir=profiles)
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        vm.find_existing_airfoil_file("e387", other=1)


@pytest.mark.skipif(os.geteuid() == 0, reason="root ignores folder permissions")
def test_permission_errors_reach_the_caller(site, tmp_path):
    _, profiles, _ = site
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0)
    try:
        with pytest.raises(PermissionError):
            vm.find_existing_airfoil_file(f"{locked}/foil.dat", profiles)
    finally:
        locked.chmod(0o755)


@pytest.mark.parametrize(
    "output_dir, make, expected",
    [
        ("case", ["case/profiles", "profiles"], "{w}/case/profiles"),
        ("case", ["profiles"], "{w}/profiles"),
        ("case", [], "{w}/case/profiles"),
        ("case", ["case/profiles:file", "profiles"], "{w}/case/profiles"),
        # No home expansion here: "~" is a folder name.
        ("~/case", [], "{w}/~/case/profiles"),
        ("", ["profiles"], "{w}/profiles"),
        (".", [], "{w}/profiles"),
        (Path("case/sub/.."), [], "{w}/case/profiles"),
    ],
)
def test_profiles_folder_choice(site, output_dir, make, expected):
    work, _, _ = site
    for entry in make:
        name, _, kind = entry.partition(":")
        (work / name).parent.mkdir(parents=True, exist_ok=True)
        if kind == "file":
            (work / name).write_text("x")
        else:
            (work / name).mkdir()
    got = vm.resolve_profiles_dir(output_dir)
    assert isinstance(got, Path) and str(got) == expected.format(w=work)
    assert not (work / "~").exists()


def test_profiles_folder_follows_links_and_refuses_non_paths(site, tmp_path):
    work, _, _ = site
    (tmp_path / "elsewhere").mkdir()
    (work / "case").symlink_to(tmp_path / "elsewhere")
    assert vm.resolve_profiles_dir("case") == tmp_path / "elsewhere" / "profiles"
    with pytest.raises(TypeError):
        vm.resolve_profiles_dir(None)
