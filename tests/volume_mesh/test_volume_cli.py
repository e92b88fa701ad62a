"""main: the volume command line, and the vorlix-volume-mesh console script."""
import importlib.metadata
import os
import shutil
import sys
from pathlib import Path

import pytest

import vorlix_mesh
from conftest import in_namespace, run_child

DEFAULTS = {
    "input": "wing.xyz",
    "out_dir": "polyMesh",
    "collapsed_edge_poly_count": 2,
    "L": None,
    "d0": None,
    "y_plus": None,
    "mach_number": None,
    "reynolds_number": None,
    "ref_chord": 1.0,
    "N": 50,
    "hyperbolic_sweeps": 10,
    "neighbor_rings": 10,
    "diffuse_start": None,
    "non_orth_tol": 65.0,
    "sym_axis": "z",
    "sym_decay": None,
    "mesh_2d": False,
    "quiet": False,
}

HELP_TEXTS = [
    "Input Plot3D surface mesh file.",
    "Output OpenFOAM polyMesh directory.",
    "How many polygon faces to create from each collapsed-edge triangle fan. Use 1 to merge the full "
    "leading/trailing-edge fan into one polygon, 2 to split it into two larger polygons, and higher values to keep "
    "more pieces.",
    "Total radial march distance. Higher = farther outer boundary. Lower = tighter outer boundary.",
    "First extrusion step size in meters. Smaller = finer near-wall spacing and more anisotropic cells. Larger = "
    "coarser near-wall spacing. When given, -y_plus/-mach_number/-reynolds_number are not used; without it, all three"
    " are required to estimate d0.",
    "Target y+ used to estimate d0 when -d0 is not given. Lower = smaller first cell. Higher = larger first cell.",
    "Freestream Mach number used with -y_plus and -reynolds_number to estimate d0.",
    "Freestream Reynolds number used with -y_plus and -mach_number to estimate d0.",
    "Reference chord in meters used for d0 estimation from -y_plus, -mach_number, and -reynolds_number, and for the "
    "default -diffuse_start (2% of it). For wing workflows this is typically the mean chord.",
    "Number of extrusion layers. Higher = smoother growth and more cells. Lower = fewer, thicker layers.",
    "Number of explicit normal-smoothing sweeps of each layer's first attempt (>=0); every retry of a layer adds two."
    " Higher = stronger diffusion and smoother front motion. Lower = weaker diffusion and more local/shape-following "
    "motion.",
    "Neighbor ring depth for current-front normal diffusion (>=1) in each layer's first attempt; every retry removes "
    "one ring, down to 1, and a layer gets at most this + 5 attempts. Higher = broader, more global smoothing. Lower "
    "= more local smoothing.",
    "Smoothing onset distance in meters. Default: 2% of -ref_chord. Hyperbolic diffusion stays off until this marched"
    " distance, then ramps up to full at twice it. A layer's first attempt smooths only where the front needs it "
    "(normals that would fold before the march ends, concave creases); a retry smooths the whole front.",
    "Maximum accepted per-layer non-orthogonality, in degrees, before retrying smoothing parameters. A layer still "
    "above it after its retries is kept and reported with an [extrude] warning line (also with -quiet).",
    "Symmetry plane axis at axis=0. For example, 'z' means the symmetry plane is z=0 and the z-normal component is "
    "damped/pinned there. A closed wall (no open edge) is marched without it. Default: z.",
    "Decay length for symmetry-plane damping. Smaller = stronger confinement near the plane and less influence far "
    "away. Larger = damping extends farther from the plane and can open a larger gap between plane cells and the next"
    " layer. Default: 0.5 * max|axis-coordinate|.",
    "Keep all y coordinates fixed and extrude only in x/z. This expects the input surface mesh to contain exactly one"
    " cell in the y direction. Symmetry damping is off in this mode.",
    "Reduce live progress and timing output (the [config] lines, surface counts, warnings and the closing line still "
    "print).",
]
OPTIONS = [
    "-input", "-out_dir", "-collapsed_edge_poly_count", "-L", "-d0", "-y_plus", "-mach_number", "-reynolds_number",
    "-ref_chord", "-N", "-hyperbolic_sweeps", "-neighbor_rings", "-diffuse_start", "-non_orth_tol", "-sym_axis",
    "-sym_decay", "-2d_mesh", "-quiet",
]


@pytest.fixture
def cli(monkeypatch):
    """Run main() with the given arguments; extrude_volume_mesh is a recorder."""
    calls = []
    result = {"marker": object()}

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return result

    monkeypatch.setattr(vorlix_mesh, "extrude_volume_mesh", fake)

    def call(*argv):
        monkeypatch.setattr(sys, "argv", ["vorlix-volume-mesh", *argv])
        return vorlix_mesh.main()

    call.calls = calls
    call.result = result
    return call


def test_defaults_and_types_handed_on(cli):
    assert cli("-L", "10", "-d0", "1e-5") is cli.result
    (args, kwargs), = cli.calls
    assert args == ()
    assert list(kwargs) == list(DEFAULTS)
    assert kwargs == {**DEFAULTS, "L": 10.0, "d0": 1e-5}
    assert [type(v) for v in kwargs.values()] == [type(v) for v in {**DEFAULTS, "L": 0.0, "d0": 0.0}.values()]


def test_every_option_reaches_its_keyword(cli):
    cli(
        "-input", "s.fmt", "-out_dir", "case/constant/polyMesh", "-collapsed_edge_poly_count", "0", "-L", "1e3",
        "-d0", "-1", "-y_plus", "1", "-mach_number", "0.2", "-reynolds_number", "1e6", "-ref_chord", "nan",
        "-N", "-3", "-hyperbolic_sweeps", "0", "-neighbor_rings", "4", "-diffuse_start", "0.5",
        "-non_orth_tol", "70", "-sym_axis", "x", "-sym_decay", "2", "-2d_mesh", "-quiet", "-N", "7",
    )
    kwargs = cli.calls[0][1]
    nan = kwargs.pop("ref_chord")
    assert nan != nan
    assert kwargs == {
        "input": "s.fmt", "out_dir": "case/constant/polyMesh", "collapsed_edge_poly_count": 0, "L": 1000.0,
        "d0": -1.0, "y_plus": 1.0, "mach_number": 0.2, "reynolds_number": 1e6, "N": 7, "hyperbolic_sweeps": 0,
        "neighbor_rings": 4, "diffuse_start": 0.5, "non_orth_tol": 70.0, "sym_axis": "x", "sym_decay": 2.0,
        "mesh_2d": True, "quiet": True,
    }
    assert type(kwargs["y_plus"]) is float and type(kwargs["N"]) is int


@pytest.mark.parametrize(
    "argv, complaint",
    [
        ((), "-L"),
        (("-L", "1", "-N", "2.5"), "-N"),
        (("-L", "1", "-hyperbolic_sweeps", "1e1"), "-hyperbolic_sweeps"),
        (("-L", "x"), "-L"),
        (("-L", "1", "-sym_axis", "Z"), "-sym_axis"),
        (("-L", "1", "-quiet", "true"), "true"),
        (("-L", "1", "--mesh_2d"), "--mesh_2d"),
        (("-L", "1", "-mesh_2d"), "-mesh_2d"),
        (("-L",), "-L"),
        (("-L", "1", "extra"), "extra"),
    ],
)
def test_usage_errors_exit_2(cli, capsys, argv, complaint):
    with pytest.raises(SystemExit) as e:
        cli(*argv)
    assert e.value.code == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("usage: vorlix-volume-mesh ") and complaint in err.splitlines()[-1]
    assert cli.calls == []


def test_help_screen_shows_every_text_literally(cli, capsys, monkeypatch):
    monkeypatch.setenv("COLUMNS", "10000")  # one help text per line
    with pytest.raises(SystemExit) as e:
        cli("-h")
    assert e.value.code == 0
    out, err = capsys.readouterr()
    assert err == "" and cli.calls == []
    assert "Extrude a Plot3D surface mesh into an OpenFOAM polyMesh. Use -h to see how each control changes the " \
           "marching and smoothing behavior." in out
    entries = []  # an option's entry may continue on the next line
    for ln in out.split("options:")[1].splitlines()[1:]:
        if ln.startswith("  -"):
            entries.append(ln.strip())
        elif ln.strip():
            entries[-1] += " " + ln.strip()
    assert entries[0].startswith("-h, --help")
    assert entries[-1].split() == ["--version", "show", "program's", "version", "number", "and", "exit"]
    assert len(entries) == 20
    for entry, option, text in zip(entries[1:], OPTIONS, HELP_TEXTS):
        assert entry.startswith(option + " ") and entry.endswith(" " + text)
    assert "Default: 2% of -ref_chord." in out


def test_the_version_is_the_packages(cli, capsys):
    """--version prints the version the package was installed as (one
    source, pyproject.toml), which the module shows too, and runs nothing."""
    with pytest.raises(SystemExit) as e:
        cli("--version")
    assert e.value.code == 0 and cli.calls == []
    assert capsys.readouterr() == (f"vorlix-volume-mesh {vorlix_mesh.__version__}\n", "")
    assert vorlix_mesh.__version__ == importlib.metadata.version("vorlix_mesh")
    assert vorlix_mesh.__version__ != "0.1.0"  # the formats on disk changed since that release


def test_main_takes_no_arguments_and_documents_itself(cli):
    with pytest.raises(TypeError) as e:
        vorlix_mesh.main(1)
    assert str(e.value) == "main() takes no arguments (1 given)"
    with pytest.raises(TypeError) as e:
        vorlix_mesh.main(argv=[])
    assert str(e.value) == "main() takes no keyword arguments"
    assert cli.calls == []
    assert vorlix_mesh.main.__doc__ == (
        "\n    Parse command-line arguments and run the volume-mesh generator.\n\n    Inputs:\n"
        "    - command-line arguments defined in the local `argparse` configuration.\n\n    Output:\n"
        "    - returns the dictionary produced by `extrude_volume_mesh()`.\n    "
    )


def test_errors_of_the_run_pass_out_unchanged(monkeypatch):
    monkeypatch.setattr(sys, "argv", ["prog", "-L", "1"])
    with pytest.raises(ValueError) as e:
        vorlix_mesh.main()
    assert str(e.value) == "Provide either `d0` or `y_plus`, `mach_number`, and `reynolds_number`."


CONSOLE = """
import sys
import vorlix_mesh
def fake(**kwargs):
    print("run", kwargs["L"], kwargs["quiet"])
    return {"a": 1}
vorlix_mesh.extrude_volume_mesh = fake
sys.argv = ["vorlix-volume-mesh", *sys.argv[1:]]
from vorlix_cli import volume_mesh
sys.exit(volume_mesh())
"""


@pytest.mark.parametrize(
    "argv, code, out",
    [(["-L", "2", "-quiet"], 0, "run 2.0 True\n"), (["-N", "1"], 2, ""), (["-h"], 0, "usage: "),
     (["--version"], 0, f"vorlix-volume-mesh {vorlix_mesh.__version__}\n")],
)
def test_console_entry_exit_status(argv, code, out):
    r = run_child([sys.executable, "-c", CONSOLE, *argv])
    assert r.returncode == code, r.stderr
    assert r.stdout.startswith(out)


def test_the_command_makes_nothing_of_its_own_before_the_run(tmp_path):
    """The command starts the run without a folder of its own: with a HOME,
    an XDG_STATE_HOME and a /var/tmp of the test's (in a namespace of its
    own), the run starts (a stand-in that prints its arguments) and nothing
    is made in any of them."""
    home, xdg, var_tmp = tmp_path / "home", tmp_path / "xdg", tmp_path / "var_tmp"
    home.mkdir()
    var_tmp.mkdir()
    var_tmp.chmod(0o1777)
    env = dict(os.environ, HOME=str(home), XDG_STATE_HOME=str(xdg))
    r = run_child([*in_namespace("unshare -r", var_tmp), sys.executable, "-c", CONSOLE, "-L", "2", "-quiet"],
                  cwd=tmp_path, env=env)
    assert (r.returncode, r.stdout) == (0, "run 2.0 True\n"), r.stderr
    assert os.listdir(home) == [] and not xdg.exists() and os.listdir(var_tmp) == []


# The command installed with this interpreter's packages: beside the
# interpreter (a virtual environment's bin/ is on PATH only when activated),
# else on PATH.
SCRIPT = shutil.which(
    "vorlix-volume-mesh", path=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", os.defpath)])
)


@pytest.mark.skipif(SCRIPT is None, reason="console script not installed")
def test_installed_console_script(tmp_path):
    wide = dict(os.environ, COLUMNS="10000")  # help texts unwrapped
    r = run_child([SCRIPT, "-h"], cwd=tmp_path, env=wide)
    assert r.returncode == 0 and "2% of -ref_chord" in r.stdout
    r = run_child([SCRIPT, "-L", "1"], cwd=tmp_path)
    assert r.returncode == 1 and "Provide either `d0`" in r.stderr
