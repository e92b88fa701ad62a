"""write_openfoam_polymesh replaces the five polyMesh files in one step while
the folder stays the folder: whatever stops it (any catchable signal, a
failing system call, SIGKILL or a power cut followed by another write), the
folder holds one whole set of one mesh; its inode, mode, owner, ACL,
extended attributes, the processes working inside it, mounts in it and every
other entry (also those other programs change meanwhile) are left as they
are; a replaced file keeps its mode, owner, ACL and attributes; concurrent
writers (threads, processes, another PID namespace, another user) each leave
a whole set; refusals name the user's path.

The commit's journal lies in the writer's own state folder
($XDG_STATE_HOME/vorlix_mesh: each test gets one of its own, and a child
switched to another user one of that user's), never in the output folder:
what stands in the folder and looks like the writer's own (an old journal,
a backup, a link to a file elsewhere, a temporary's name that the writer's
key did not give) but no journal of the writer's lists is left as it is,
never followed and never a reason to stop; only the writer's own abandoned
temporaries are removed. Another user's stopped write stops nobody, and
that user's next write settles it. So a disk that shows one owner for every
file (ntfs-3g) works like any other, and a power cut is tried with the
state folder on the cut disk.

Moments and failures are made certain with strace (skipped where it is
missing): a signal or SIGKILL injected at a named system call of the commit
(found by name in a traced dry run), an error injected into one. The stops
at random moments assert nothing about what they hit. Every child is killed
(its whole process group) and reaped on every way out of a test."""
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

import vorlix_mesh as vm
from conftest import (DEFAULT_SIGNALS, POLYMESH_FILES, acl_of, in_bind, kill_group, polymesh_bytes, require_tools,
                      set_acl, system_tool, user_xattrs)

HERE = Path(__file__).parent
# Two meshes whose five files all differ: points, faces, internal faces, patches.
MESHES = {"A": (40, 30, 20, 1), "B": (3000, 2500, 2000, 2)}
# What the project names its hidden entries beside the files: temporaries,
# backups (and journals, which earlier versions kept there).
OWN_ENTRY = re.compile(r"^\..*\.vorlix-[0-9a-f]{12}\.(tmp|bak|journal)$")
# The signals a writer holds back while it puts the set in place (their
# default action ends the process; SIGINT is the host's KeyboardInterrupt).
HELD = ["SIGUSR1", "SIGALRM", "SIGXCPU", "SIGTERM", "SIGHUP", "SIGINT"]


def tables(n_points, n_faces, n_internal, n_patches):
    points = np.arange(3.0 * n_points).reshape(-1, 3) / 7.0
    faces = [[k % n_points, (k + 1) % n_points, (k + 2) % n_points] for k in range(n_faces)]
    owner = np.zeros(n_faces, dtype=np.int64)
    neighbour = np.ones(n_internal, dtype=np.int64)
    bounds = np.linspace(n_internal, n_faces, n_patches + 1).astype(int)
    patches = {f"wall{p}": list(range(bounds[p], bounds[p + 1])) for p in range(n_patches)}
    return points, faces, owner, neighbour, patches


def write(folder, mesh):
    vm.write_openfoam_polymesh(folder, *tables(*MESHES[mesh]))


@pytest.fixture(scope="module")
def sets(tmp_path_factory):
    """The five files of each mesh, as bytes."""
    out = {}
    for mesh in MESHES:
        folder = tmp_path_factory.mktemp("reference") / mesh
        write(folder, mesh)
        out[mesh] = polymesh_bytes(folder)
    return out


def whole_mesh(folder, sets):
    """The mesh whose whole set `folder` holds; fails on a mix or a cut file."""
    found = polymesh_bytes(folder)
    matches = [mesh for mesh, files in sets.items() if files == found]
    assert matches, {name: [m for m in sets if sets[m][name] == data] for name, data in found.items()}
    return matches[0]


def add_others(folder):
    """Entries of a polyMesh folder besides the five files."""
    (folder / "cellZones").write_text("zones\n")
    (folder / "sets").mkdir()
    (folder / "sets" / "inlet").write_text("set\n")
    (folder / "sets").chmod(0o750)
    (folder / "link").symlink_to("cellZones")


def others(folder):
    """Every entry but the five files and the project's own: kind, mode,
    owner, inode and content (a link's target)."""
    out = {}
    for p in sorted(folder.rglob("*")):
        rel = p.relative_to(folder)
        if str(rel) in POLYMESH_FILES or OWN_ENTRY.match(p.name):
            continue
        st = p.lstat()
        what = os.readlink(p) if p.is_symlink() else "dir" if p.is_dir() else p.read_bytes()
        out[str(rel)] = (what, st.st_mode, st.st_uid, st.st_gid, st.st_ino)
    return out


def leftovers(where):
    """The project's hidden entries anywhere under `where`."""
    return sorted(str(p.relative_to(where)) for p in where.rglob(".*") if OWN_ENTRY.match(p.name))


def journals(home):
    """What commits left in the writers' state folder under the
    XDG_STATE_HOME `home`: every entry (journals, backup copies,
    temporaries) but the key that the writer's temporaries' names carry."""
    folder = home / "vorlix_mesh"
    return sorted(p.name for p in folder.iterdir() if p.name != "key") if folder.exists() else []


@pytest.fixture(autouse=True)
def state_home(tmp_path, monkeypatch):
    """The writers' XDG_STATE_HOME for the test, this process's and its
    children's: a folder of the test's own, so that what a test leaves in
    the state folder is its own."""
    home = tmp_path / "state"
    monkeypatch.setenv("XDG_STATE_HOME", str(home))
    return home


@pytest.fixture
def mesh_folder(tmp_path, sets):
    """tmp_path/run/polyMesh holding mesh A and other entries."""
    folder = tmp_path / "run" / "polyMesh"
    write(folder, "A")
    add_others(folder)
    return folder


@pytest.fixture
def spawn():
    """Popen in a session of its own; at the end of the test the whole
    process group (strace's traced children too) is killed and every child
    reaped, however the test ends."""
    started = []

    def start(cmd, **kw):
        proc = subprocess.Popen(cmd, start_new_session=True, **kw)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream:
                stream.close()
        proc.wait()


@pytest.fixture
def run(spawn):
    """subprocess.run on `spawn`: output as text, 300 s ceiling for a hang."""

    def run_(cmd, input=None, **kw):
        proc = spawn(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
        out, err = proc.communicate(input, timeout=300)
        return subprocess.CompletedProcess(cmd, proc.returncode, out, err)

    return run_


def strace(*injections, trace=()):
    """The strace prefix injecting the given faults into a child and its
    children (where no signal is injected, only the syscalls named stop
    them: seccomp-bpf)."""
    syscalls = sorted({injection.split(":")[0] for injection in injections} | set(trace))
    cmd = [*require_tools("strace"), "-f", "-qq"]
    if not any(":signal=" in injection for injection in injections):
        cmd += ["--seccomp-bpf", "-e", "trace=" + ",".join(syscalls)]
    for injection in injections:
        cmd += ["-e", f"inject={injection}"]
    return cmd + ["-o", "/dev/null"]


def python(code, *args, prefix=()):
    """A child interpreter running `code` with this folder importable and
    its own signal state."""
    head = f"import sys\nsys.path[:0] = [{str(HERE)!r}, {str(HERE.parent)!r}]\n"
    return [*prefix, sys.executable, "-c", head + DEFAULT_SIGNALS + textwrap.dedent(code),
            *map(str, args)]


# Writes mesh B into each folder named on the command line; prints "ok" or
# the error of each.
WRITE_B = """
    import sys
    import vorlix_mesh as vm
    from test_polymesh_commit import MESHES, tables
    b = tables(*MESHES["B"])
    for folder in sys.argv[1:]:
        try:
            vm.write_openfoam_polymesh(folder, *b)
            print("ok")
        except OSError as e:
            print(e.errno, e.filename)
        except KeyboardInterrupt:
            print("interrupted")
"""
WRITE_A = WRITE_B.replace('MESHES["B"]', 'MESHES["A"]')
# The next write fails after it rolled back what a stopped writer left:
# giving the new points the old file's mode fails.
FAIL_NEXT = "fchmod:error=EIO"


# ---- the steps of a commit, found in a traced dry run ---------------------------

TRACED = ("renameat", "renameat2", "linkat", "unlinkat")
_steps_cache = {}


def commit_steps(folder, faults=(), writer=None, dry_in=None, env=None):
    """The system calls that succeeded (name, n-th call of that name, the
    entry names it touches) of a write of mesh B into a copy of `folder`
    with `faults`, in order; cached by the folder's layout. `writer`:
    the child's code (WRITE_B), printing "ok"; `dry_in`: where the copy is
    made (a temporary folder of its own), for a file system of its own;
    `env`: the child's environment."""
    writer = writer or WRITE_B
    key = (folder.name, tuple(sorted(p.name for p in folder.iterdir())), faults, writer, str(dry_in))
    if key not in _steps_cache:
        dry = Path(tempfile.mkdtemp(prefix="vorlix_dry_", dir=dry_in))
        trace = Path(tempfile.mkdtemp(prefix="vorlix_trace_")) / "trace"
        try:
            dry.chmod(0o755)
            shutil.copytree(folder, dry / folder.name, symlinks=True)
            cmd = [*strace(*faults, trace=TRACED), "-o", str(trace)]
            r = subprocess.run(python(writer, dry / folder.name, prefix=cmd), capture_output=True, text=True,
                               timeout=300, env=env)
            assert r.stdout == "ok\n", r.stderr
            steps, counts = [], {}
            for line in trace.read_text().splitlines():
                # strace counts every call, a failed one too (an exchange
                # that the file system refuses).
                call = re.search(r"\b(\w+)\((.*)\) = (-?\d+)", line)
                if call and call.group(1) in TRACED:
                    counts[call.group(1)] = counts.get(call.group(1), 0) + 1
                    if call.group(3) == "0":
                        steps.append((call.group(1), counts[call.group(1)], re.findall(r'"([^"]*)"', call.group(2))))
            _steps_cache[key] = steps
        finally:
            shutil.rmtree(dry)
            shutil.rmtree(trace.parent)
    return _steps_cache[key]


def nth_call(folder, syscall, target, faults=(), occurrence=1, **dry_run):
    """`syscall:when=N` for the `occurrence`-th call of `syscall` whose last
    name argument is `target` (a file's name, or "journal"/"bak" for those
    entries); `dry_run`: commit_steps's options."""
    steps = commit_steps(folder, faults, **dry_run)
    found = [n for name, n, args in steps
             if name == syscall and (args[-1] == target or args[-1].endswith("." + target))]
    if len(found) < occurrence:
        raise AssertionError(f"no {syscall} #{occurrence} of {target}: {steps}")
    return f"{syscall}:when={found[occurrence - 1]}"


# ---- stops at random moments ------------------------------------------------

# Starts a writer for each folder named on its input, forked from one
# interpreter that has imported everything: each loops over the two meshes
# until it is stopped. A writer's signal state and its extra host thread are
# set up before it says it is ready (its pid); the exit statuses come last.
WRITE_LOOPS = """
    import os, signal, sys, threading, time
    import vorlix_mesh as vm
    from test_polymesh_commit import MESHES, tables
    a, b = tables(*MESHES["A"]), tables(*MESHES["B"])
    writers = []
    for line in sys.stdin:
        ready, say_ready = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(ready)
            try:
                # A host thread beside the writer: a signal sent to the process may go to it.
                threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
                os.write(say_ready, b"r")
                while True:
                    vm.write_openfoam_polymesh(line.strip(), *b)
                    vm.write_openfoam_polymesh(line.strip(), *a)
            except KeyboardInterrupt:
                os._exit(130)
        os.close(say_ready)
        assert os.read(ready, 1) == b"r"
        os.close(ready)
        writers.append(pid)
        print(pid, flush=True)
    print(*[os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in writers])
"""


@pytest.mark.parametrize("stop", ["SIGKILL", "SIGTERM", "SIGINT", "SIGUSR1"])
def test_a_stop_at_any_moment_leaves_one_whole_set(tmp_path, sets, spawn, run, state_home, stop):
    signum = getattr(signal, stop)
    rng = random.Random(signum)
    folders = [tmp_path / f"round{r}" / "polyMesh" for r in range(20)]
    kept = []
    for folder in folders:
        write(folder, "A")
        add_others(folder)
        kept.append(others(folder))
    loops = spawn(python(WRITE_LOOPS), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    for folder in folders:
        loops.stdin.write(f"{folder}\n")
        loops.stdin.flush()
        pid = int(loops.stdout.readline())
        time.sleep(rng.uniform(0.0, 0.03))
        os.kill(pid, signum)
    statuses, _ = loops.communicate(timeout=300)
    assert statuses.split() == [str(130 if stop == "SIGINT" else -signum)] * len(folders)
    for folder, before in zip(folders, kept):
        assert others(folder) == before
        if stop != "SIGKILL":  # only SIGKILL can stop the renames halfway
            whole_mesh(folder, sets)
        if stop == "SIGINT":
            assert leftovers(folder.parent) == []  # a Ctrl-C cleans up after itself
    # The next write rolls back what a killed writer left before it fails:
    # one whole set, and nothing of either writer left.
    r = run(python(WRITE_B, *folders, prefix=strace(FAIL_NEXT)))
    assert r.stdout.splitlines() == [f"5 {folder}/points" for folder in folders], r.stderr
    for folder, before in zip(folders, kept):
        whole_mesh(folder, sets)
        assert leftovers(folder.parent) == []
        write(folder, "B")
        assert whole_mesh(folder, sets) == "B" and others(folder) == before
        assert leftovers(folder.parent) == []
    assert journals(state_home) == []


# ---- stops at certain moments ------------------------------------------------

# The steps of a commit over mesh A: the journal named in the state folder,
# each backup linked, each file exchanged into place and the earlier one,
# left at the temporary's name, unlinked, the journal named again saying
# committed (the commit point), each backup unlinked, the journal unlinked.
COMMIT_POINT = ("renameat", "committed journal")
COMMIT_STEPS = ([("renameat", "journal")] + [("linkat", f"{name}.vorlix") for name in POLYMESH_FILES]
                + [step for name in POLYMESH_FILES for step in (("renameat2", name), ("unlinkat", f"{name}.tmp"))]
                + [COMMIT_POINT] + [("unlinkat", f"{name}.vorlix") for name in POLYMESH_FILES]
                + [("unlinkat", "committed")])


def step_call(folder, syscall, target):
    """`syscall:when=N` for a commit step (a backup, or the earlier file at
    a temporary's name, found by its file's name; the journal's second
    naming, as committed, for the committed journal)."""
    if target == "committed journal":
        return nth_call(folder, syscall, "committed")
    for suffix, own in ((".vorlix", ".bak"), (".tmp", ".tmp")):
        if target.endswith(suffix):
            stem = target[: -len(suffix)]
            for name, n, args in commit_steps(folder):
                if name == syscall and args[-1].startswith(f".{stem}.vorlix-") and args[-1].endswith(own):
                    return f"{syscall}:when={n}"
            raise AssertionError(commit_steps(folder))
    return nth_call(folder, syscall, target)


def step_id(step):
    syscall, target = step
    return f"{syscall}-{target.replace('.vorlix', '.bak').replace(' ', '-')}"


@pytest.mark.parametrize("step", range(len(COMMIT_STEPS)), ids=[step_id(s) for s in COMMIT_STEPS])
def test_sigkill_at_each_step_then_the_next_write_puts_the_previous_set_back(mesh_folder, sets, run, state_home,
                                                                              step):
    syscall, target = COMMIT_STEPS[step]
    kept = others(mesh_folder)
    kill = step_call(mesh_folder, syscall, target).replace(":when", ":signal=SIGKILL:when")
    r = run(python(WRITE_B, mesh_folder, prefix=strace(kill)))
    assert r.returncode == -signal.SIGKILL, r.stderr
    # Killed before the journal says committed (the kill comes as the call
    # is entered), the commit is rolled back; after, it stands.
    previous = "A" if step <= COMMIT_STEPS.index(COMMIT_POINT) else "B"
    r = run(python(WRITE_B, mesh_folder, prefix=strace(FAIL_NEXT)))
    assert r.stdout == f"5 {mesh_folder}/points\n", r.stderr
    assert whole_mesh(mesh_folder, sets) == previous
    assert others(mesh_folder) == kept
    assert leftovers(mesh_folder.parent.parent) == [] and journals(state_home) == []
    write(mesh_folder, "B")
    assert whole_mesh(mesh_folder, sets) == "B" and leftovers(mesh_folder.parent.parent) == []
    assert journals(state_home) == []


@pytest.mark.parametrize("reach", ["renamed", "moved", "link to the new name", "bind mount"])
def test_a_killed_write_is_settled_however_its_case_folder_is_reached_next(tmp_path, mesh_folder, sets, run,
                                                                            state_home, reach):
    """Killed amid its renames, a write leaves its journal for the case
    folder; the case folder is then renamed (`mv run run2`), moved within
    its disk, reached through a link at its old name or through a bind
    mount: the next write there puts the previous set back, and neither
    backups, temporaries nor the journal stay."""
    kept = others(mesh_folder)
    kill = nth_call(mesh_folder, "renameat2", "faces").replace(":when", ":signal=SIGKILL:when")
    r = run(python(WRITE_B, mesh_folder, prefix=strace(kill)))
    assert r.returncode == -signal.SIGKILL, r.stderr
    assert len(journals(state_home)) == 1 and leftovers(tmp_path / "run")
    case, prefix = tmp_path / "run", []
    if reach == "bind mount":
        (tmp_path / "bind").mkdir()
        prefix, written = in_bind(case, tmp_path / "bind"), tmp_path / "bind" / "polyMesh"
    else:
        new = {"renamed": tmp_path / "run2", "moved": tmp_path / "deeper" / "down" / "run",
               "link to the new name": tmp_path / "run2"}[reach]
        new.parent.mkdir(parents=True, exist_ok=True)
        case.rename(new)
        if reach == "link to the new name":
            case.symlink_to("run2")
        written = (case if reach == "link to the new name" else new) / "polyMesh"
        case = new
    # The next write settles the killed one first, then fails.
    r = run(python(WRITE_B, written, prefix=[*prefix, *strace(FAIL_NEXT)]))
    assert r.stdout == f"5 {written}/points\n", r.stderr
    assert whole_mesh(case / "polyMesh", sets) == "A" and others(case / "polyMesh") == kept
    assert leftovers(tmp_path) == [] and journals(state_home) == []
    r = run(python(WRITE_B, written, prefix=prefix))
    assert r.stdout == "ok\n", r.stderr
    assert whole_mesh(case / "polyMesh", sets) == "B" and leftovers(tmp_path) == [] and journals(state_home) == []


@pytest.fixture(scope="module")
def rename_steps(tmp_path_factory, sets):
    """The renameat2 call that exchanges each file into place, in a folder
    like `mesh_folder`."""
    folder = tmp_path_factory.mktemp("steps") / "run" / "polyMesh"
    write(folder, "A")
    add_others(folder)
    return {name: nth_call(folder, "renameat2", name) for name in POLYMESH_FILES}


# A signal that arrives while the set is put in place ends the call once the
# set is whole: by its default action after the commit, or (Ctrl-C) as
# KeyboardInterrupt.
@pytest.mark.parametrize("at", POLYMESH_FILES)
@pytest.mark.parametrize("stop", HELD)
def test_a_signal_at_any_rename_comes_after_the_commit(mesh_folder, sets, run, state_home, rename_steps, stop, at):
    kept = others(mesh_folder)
    inject = rename_steps[at].replace(":when", f":signal={stop}:when")
    r = run(python(WRITE_B, mesh_folder, prefix=strace(inject)))
    expected = ("interrupted\n", 0) if stop == "SIGINT" else ("", -getattr(signal, stop))
    assert (r.stdout, r.returncode) == expected, r.stderr
    assert whole_mesh(mesh_folder, sets) == "B"
    assert others(mesh_folder) == kept
    assert leftovers(mesh_folder.parent.parent) == [] and journals(state_home) == []


# ---- failing system calls --------------------------------------------------

NO_LINKS = "linkat:error=EPERM"  # the backups are whole copies


def said(result, folder, state_home):
    """A pattern of a line of WRITE_B: "{folder}" stands for the folder,
    "{journal}" for a journal in the writer's state folder."""
    journal = re.escape(str(state_home / "vorlix_mesh")) + r"/commit-(?:[0-9a-f]{8}-)+[0-9a-f]{12}\.journal"
    return re.escape(result).replace(r"\{folder\}", re.escape(str(folder))).replace(r"\{journal\}", journal)


@pytest.mark.parametrize(
    "faults, rename_fails, result",
    [
        ((NO_LINKS,), None, "ok"),
        (("flock:error=ENOLCK",), None, "ok"),
        (("renameat2:error=EINVAL:when=2+",), None, "ok"),  # no exchange here: the files are renamed over
        (("renameat2:error=EIO",), None, "5 {folder}/points"),  # no file can be put in place: the first
        (("renameat:error=EIO:when=1",), None, "5 {journal}"),  # the journal cannot be named
        (("fdatasync:error=ENOSPC:when=6",), None, "28 {journal}"),  # the state folder's disk is full
        (("fsync:error=EIO:when=2",), None, "5 {journal}"),  # the journal cannot be put on the disk (the first
                                                             # flush is the key's, once a process)
        (("linkat:error=EIO:when=3",), None, "5 {folder}/owner"),  # a backup cannot be made
        ((), "owner", "5 {folder}/owner"),
        ((NO_LINKS,), "owner", "5 {folder}/owner"),
        ((), "boundary", "5 {folder}/boundary"),
    ],
)
def test_injected_failures_leave_one_whole_set(mesh_folder, sets, run, state_home, faults, rename_fails, result):
    kept = others(mesh_folder)
    if rename_fails:  # that file's rename fails after the earlier ones went through
        faults += (nth_call(mesh_folder, "renameat2", rename_fails, faults).replace(":when", ":error=EIO:when"),)
    r = run(python(WRITE_B, mesh_folder, prefix=strace(*faults)))
    assert re.fullmatch(said(result, mesh_folder, state_home), r.stdout.rstrip("\n")), r.stdout + r.stderr
    assert whole_mesh(mesh_folder, sets) == ("B" if result == "ok" else "A")
    assert others(mesh_folder) == kept
    assert leftovers(mesh_folder.parent.parent) == [] and journals(state_home) == []


def test_a_backup_that_cannot_be_put_back_is_named_and_the_next_write_uses_it(mesh_folder, sets, run, state_home,
                                                                               rename_steps):
    # The owner's exchange fails, and so does every rename after the
    # journal's: points and faces cannot be put back in the process.
    kept = others(mesh_folder)
    n = int(rename_steps["owner"].split("=")[1])
    journal = int(nth_call(mesh_folder, "renameat", "journal").split("=")[1])
    faults = (f"renameat2:error=EIO:when={n}+", f"renameat:error=EIO:when={journal + 1}+")
    r = run(python(WRITE_B, mesh_folder, prefix=strace(*faults)))
    assert re.fullmatch(rf"5 {re.escape(str(mesh_folder))}/\.points\.vorlix-[0-9a-f]{{12}}\.bak\n", r.stdout), r.stderr
    assert Path(r.stdout.split()[1]).is_file()
    [journal] = journals(state_home)  # kept for the next write
    r = run(python(WRITE_B, mesh_folder, prefix=strace(FAIL_NEXT)))
    assert r.stdout == f"5 {mesh_folder}/points\n", r.stderr
    assert whole_mesh(mesh_folder, sets) == "A"
    assert others(mesh_folder) == kept
    assert leftovers(mesh_folder.parent.parent) == [] and journals(state_home) == []


# ---- writers side by side ------------------------------------------------------

WRITERS = """
    import subprocess, sys, threading
    import vorlix_mesh as vm
    from test_polymesh_commit import MESHES, tables
    out, how, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    meshes = [tables(*MESHES["A"]), tables(*MESHES["B"])]

    def loop(k):
        for i in range(rounds):
            vm.write_openfoam_polymesh(out, *meshes[(i + k) % 2])

    if how == "one":
        loop(int(sys.argv[4]))
    elif how == "threads":
        errors = []
        def run(k):
            try:
                loop(k)
            except BaseException as e:
                errors.append(e)
        threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
    else:
        this = [sys.executable, *sys.orig_argv[1:3], out, "one", str(rounds)]
        children = [subprocess.Popen([*this, str(k)]) for k in range(4)]
        assert [c.wait() for c in children] == [0] * 4
"""


@pytest.mark.parametrize("how", ["threads", "processes"])
@pytest.mark.parametrize("faults", [(), (NO_LINKS,)], ids=["locked", "no-links"])
def test_concurrent_writers_each_leave_a_whole_set(mesh_folder, sets, run, state_home, how, faults):
    kept = others(mesh_folder)
    prefix = strace(*faults) if faults else ()
    r = run(python(WRITERS, mesh_folder, how, 12, prefix=prefix))
    assert r.returncode == 0, r.stderr
    whole_mesh(mesh_folder, sets)
    assert others(mesh_folder) == kept
    write(mesh_folder, "B")
    assert whole_mesh(mesh_folder, sets) == "B" and others(mesh_folder) == kept
    assert leftovers(mesh_folder.parent) == [] and journals(state_home) == []


def test_without_locks_a_killed_writer_is_rolled_back_all_the_same(mesh_folder, sets, run, rename_steps):
    """Where the file system keeps no locks, a journal cannot tell a live
    writer from a dead one: the next writer takes it for abandoned (writers
    of one folder at once may then fail or mix, which a lock prevents)."""
    no_locks = "flock:error=ENOLCK"
    kill = rename_steps["owner"].replace(":when", ":signal=SIGKILL:when")
    r = run(python(WRITE_B, mesh_folder, prefix=strace(kill, no_locks)))
    assert r.returncode == -signal.SIGKILL, r.stderr
    r = run(python(WRITE_B, mesh_folder, prefix=strace(FAIL_NEXT, no_locks)))
    assert r.stdout == f"5 {mesh_folder}/points\n", r.stderr
    assert whole_mesh(mesh_folder, sets) == "A"
    assert [p for p in leftovers(mesh_folder.parent) if not p.endswith(".tmp")] == []


def test_a_writer_in_another_pid_namespace_is_alive_to_this_one(mesh_folder, sets, spawn):
    # Each writer's pid means nothing in the other's namespace: its
    # temporaries and journal must still count as alive.
    if os.geteuid() != 0:
        pytest.skip("a new PID namespace needs root")
    pid_namespace = [*require_tools("unshare"), "--pid", "--fork", "--mount-proc"]
    if subprocess.run([*pid_namespace, "true"], capture_output=True).returncode:
        pytest.skip("no new PID namespace here")
    kept = others(mesh_folder)
    writers = [spawn(python(WRITERS, mesh_folder, "one", 40, k, prefix=prefix), stderr=subprocess.PIPE, text=True)
               for k, prefix in enumerate([pid_namespace, ()])]
    assert [w.communicate(timeout=300)[1] for w in writers] == ["", ""]
    assert [w.returncode for w in writers] == [0, 0]
    assert whole_mesh(mesh_folder, sets) in {"A", "B"}
    assert others(mesh_folder) == kept
    assert leftovers(mesh_folder.parent) == []


# A program beside the writer: in polyMesh/ and sets/ it creates files, saves
# one by rename and deletes files, until its input ends; then it prints what
# it left (path -> content, None when deleted).
NEIGHBOUR = """
    import json, os, sys, threading, time
    folder = sys.argv[1]
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    left = {}
    i = 0
    while i < 2000 and (not done.is_set() or i < 20):
        for sub in ("", "sets/"):
            made = f"{sub}made{i}"
            with open(os.path.join(folder, made), "w") as f:
                f.write(str(i))
            left[made] = str(i)
            with open(os.path.join(folder, sub + ".saved.new"), "w") as f:
                f.write(f"saved {i}")
            os.rename(os.path.join(folder, sub + ".saved.new"), os.path.join(folder, sub + "saved"))
            left[sub + "saved"] = f"saved {i}"
            os.unlink(os.path.join(folder, f"{sub}doomed{i}"))
            left[f"{sub}doomed{i}"] = None
        i += 1
        time.sleep(0.002)
    print(json.dumps(left))
"""


def test_a_neighbours_changes_during_the_writes_all_stay(mesh_folder, sets, spawn, run):
    for sub in (mesh_folder, mesh_folder / "sets"):
        for i in range(2000):
            (sub / f"doomed{i}").write_text("old")
    neighbour = spawn(python(NEIGHBOUR, mesh_folder), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    # Each rename of the writers waits a little, so that the neighbour's
    # changes come during their commits too.
    r = run(python(WRITERS, mesh_folder, "processes", 6, prefix=strace("renameat:delay_enter=20000", "renameat2:delay_enter=20000")))
    assert r.returncode == 0, r.stderr
    out, _ = neighbour.communicate("", timeout=300)
    assert neighbour.returncode == 0
    left = json.loads(out)
    for rel, content in left.items():
        path = mesh_folder / rel
        assert (path.read_text() if path.exists() else None) == content, rel
    whole_mesh(mesh_folder, sets)
    assert leftovers(mesh_folder.parent) == []


# Works inside the folder: waits for a line, then reads the points it sees
# and creates a file there.
INSIDE = """
    import os, sys
    print(os.stat(".").st_ino, flush=True)
    sys.stdin.readline()
    with open("points", "rb") as f:
        points = f.read()
    with open("made_inside", "w") as f:
        f.write("here")
    print(len(points), os.stat(".").st_ino, flush=True)
"""


@pytest.mark.parametrize("out_dir", ["absolute", "."])
def test_a_process_working_inside_the_folder_stays_in_it(mesh_folder, sets, spawn, run, out_dir):
    inside = spawn(python(INSIDE), cwd=mesh_folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    inode = int(inside.stdout.readline())
    assert inode == mesh_folder.stat().st_ino
    if out_dir == ".":  # the writer itself runs in the folder and names it "."
        r = run(python(WRITE_B, "."), cwd=mesh_folder)
        assert r.stdout == "ok\n", r.stderr
    else:
        write(mesh_folder, "B")
    out, _ = inside.communicate("go\n", timeout=300)
    assert out.split() == [str(len(sets["B"]["points"])), str(inode)]
    assert (mesh_folder / "made_inside").read_text() == "here"
    assert mesh_folder.stat().st_ino == inode
    assert whole_mesh(mesh_folder, sets) == "B"


def as_they_are(paths):
    """Each entry of `paths` as it stands: kind, inode, modification time
    and content (a link's target), or None where nothing is."""
    out = {}
    for p in paths:
        if not os.path.lexists(p):
            out[str(p)] = None
            continue
        st = p.lstat()
        what = os.readlink(p) if p.is_symlink() else p.read_bytes() if p.is_file() else None
        out[str(p)] = (stat_kind(st), st.st_ino, st.st_mtime_ns, what)
    return out


def stat_kind(st):
    return st.st_mode & 0o170000


# Writes mesh B into the folder given; once every file of the set has its
# temporary (locked, the folder's lock not held: the commit has not begun),
# prints their names and waits for a line; prints "ok" at the end.
PAUSED_WRITER = """
    import sys
    from pathlib import Path
    import vorlix_mesh as vm
    from test_polymesh_commit import MESHES, tables
    folder = Path(sys.argv[1])
    header = vm._foam_header

    def pause(class_name, object_name):
        if object_name == "boundary":
            print(*sorted(p.name for p in folder.glob(".*.vorlix-*.tmp")), flush=True)
            sys.stdin.readline()
        return header(class_name, object_name)

    vm._foam_header = pause
    vm.write_openfoam_polymesh(folder, *tables(*MESHES["B"]))
    print("ok")
"""


def paused_writer(spawn, folder):
    """A PAUSED_WRITER of `folder` and the temporaries it made."""
    before = {p.name for p in folder.iterdir()}
    writer = spawn(python(PAUSED_WRITER, folder), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    made = set(writer.stdout.readline().split()) - before
    assert len(made) == len(POLYMESH_FILES), made
    return writer, [folder / name for name in sorted(made)]


def test_only_the_writers_abandoned_temporaries_are_removed(mesh_folder, sets, spawn, run):
    parent = mesh_folder.parent
    # Left by a killed writer of this user's: its temporaries.
    killed, abandoned = paused_writer(spawn, mesh_folder)
    killed.kill()
    killed.wait()
    # Alive (a writer that has not begun its commit yet): its temporaries.
    live, alive = paused_writer(spawn, mesh_folder)
    # Not the writer's, or nothing it can tell for its own: lookalike names,
    # a temporary's name that no key of the writer's gave, backups that no
    # journal of the writer's lists, a journal an earlier version kept in
    # the folder, a backup that is a link, a FIFO, and a folder that an
    # earlier version made beside the folder.
    foreign = [".polyMesh.00123.0.tmp", ".polyMesh.vorlix-0123456789AB.tmp", ".polyMesh.vorlix-0123456789a.tmp",
               "polyMesh.vorlix-0123456789ab.tmp", ".points.vorlix-0123456789AB.bak", "points.vorlix-0123456789ab.bak",
               ".points.vorlix-00000000beef.tmp", ".faces.vorlix-0000000dead0.bak",
               ".cellZones.vorlix-bbbbbbbbbbbb.bak", ".points.vorlix-bbbbbbbbbbbb.journal",
               ".polyMesh.vorlix-0123456789ab.journal"]
    planted = [folder / name for folder in (parent, mesh_folder) for name in foreign]
    for p in planted:
        p.write_text("not the writer's")
    planted += [mesh_folder / ".faces.vorlix-cccccccccccc.bak", mesh_folder / ".owner.vorlix-dddddddddddd.tmp",
                parent / ".polyMesh.vorlix-ba9876543210.tmp"]
    planted[-3].symlink_to("cellZones")
    os.mkfifo(planted[-2])
    planted[-1].mkdir()
    (planted[-1] / "points").write_text("an earlier version's")
    kept = as_they_are([*planted, *alive])
    r = run(python(WRITE_B, mesh_folder))
    assert r.stdout == "ok\n", r.stderr
    assert as_they_are(abandoned) == dict.fromkeys(map(str, abandoned))
    assert as_they_are([*planted, *alive]) == kept
    out, _ = live.communicate("go\n", timeout=300)
    assert out == "ok\n" and live.returncode == 0
    assert whole_mesh(mesh_folder, sets) == "B"
    assert as_they_are(planted) == {p: v for p, v in kept.items() if p not in map(str, alive)}
    assert sorted(p.name for p in parent.iterdir()) == sorted([*foreign, planted[-1].name, "polyMesh"])
    assert sorted(leftovers(mesh_folder)) == sorted(p.name for p in planted if p.parent == mesh_folder
                                                    and OWN_ENTRY.match(p.name))


# ---- the folder itself -------------------------------------------------------


def mounted_tmpfs(folder, options="size=16m"):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount, umount = require_tools("mount", "umount")
    if subprocess.run([mount, "-t", "tmpfs", "-o", options, "tmpfs", str(folder)], capture_output=True).returncode:
        pytest.skip("a tmpfs cannot be mounted here")
    return lambda: subprocess.run([umount, str(folder)], check=True)


def acl_and_xattrs(path):
    return acl_of(path), user_xattrs(path)


@pytest.mark.parametrize("case", ["mode and owner", "acl and xattrs", "link given", "250-byte name", "255-byte name",
                                  "undecodable name", "mount point", "mount inside"])
def test_the_folder_keeps_what_it_was(tmp_path, sets, case):
    names = {"250-byte name": "p" * 250, "255-byte name": "\u00e9" * 127 + "q", "undecodable name": "mesh\udcff"}
    name = names.get(case, "polyMesh")
    folder = tmp_path / "run" / name
    folder.mkdir(parents=True)
    undo = []
    try:
        if case == "mount point":
            undo.append(mounted_tmpfs(folder))
        write(folder, "A")
        add_others(folder)
        if case == "mount inside":
            undo.append(mounted_tmpfs(folder / "sets"))
            (folder / "sets" / "inlet").write_text("on the mount\n")
        if case == "mode and owner":
            if os.geteuid() != 0:
                pytest.skip("giving a folder away needs root")
            os.chown(folder, 1234, 5678)
            folder.chmod(0o2751)
        if case == "acl and xattrs":
            set_acl(folder, "-m", "u:65534:rwx", "-m", "d:u:65534:rx")
            os.setxattr(folder, "user.origin", b"case setup")
        given = folder
        if case == "link given":
            given = tmp_path / "link"
            given.symlink_to(folder)
        before, kept = folder.lstat(), others(folder)
        attributes = acl_and_xattrs(folder) if case == "acl and xattrs" else None
        write(given, "B")
        after = folder.lstat()
        assert (after.st_ino, after.st_mode, after.st_uid, after.st_gid) == (
            before.st_ino, before.st_mode, before.st_uid, before.st_gid)
        assert whole_mesh(folder, sets) == "B"
        assert others(folder) == kept
        assert leftovers(tmp_path) == []
        if attributes:
            assert acl_and_xattrs(folder) == attributes
        if case == "link given":
            assert given.is_symlink() and os.readlink(given) == str(folder)
        if case == "mount inside":
            assert os.path.ismount(folder / "sets")
    finally:
        for step in reversed(undo):
            step()


def test_a_replaced_file_keeps_its_mode_owner_acl_and_xattrs(mesh_folder, sets, monkeypatch):
    if os.geteuid() != 0:
        pytest.skip("giving a file away needs root")
    require_tools("setfacl", "getfacl")
    points = mesh_folder / "points"
    os.chown(points, 65534, 65534)
    points.chmod(0o640)
    set_acl(points, "-m", "u:1234:rw")
    os.setxattr(points, "user.checked", b"by hand")
    before, attributes = points.stat(), acl_and_xattrs(points)
    # While they are written, the new files are the writer's own, 0600.
    seen = []
    header = vm._foam_header

    def spy(class_name, object_name):
        seen.extend((p.name, p.stat().st_mode & 0o7777) for p in mesh_folder.glob(".*.vorlix-*.tmp"))
        return header(class_name, object_name)

    monkeypatch.setattr(vm, "_foam_header", spy)
    write(mesh_folder, "B")
    after = points.stat()
    assert (after.st_mode, after.st_uid, after.st_gid) == (before.st_mode, before.st_uid, before.st_gid)
    assert acl_and_xattrs(points) == attributes
    assert whole_mesh(mesh_folder, sets) == "B"
    assert seen and {mode for _, mode in seen} == {0o600}


def test_a_write_that_fits_an_inode_limited_file_system(tmp_path, sets):
    folder = tmp_path / "polyMesh"
    folder.mkdir()
    undo = mounted_tmpfs(folder, "size=16m,nr_inodes=64")
    try:
        write(folder, "A")
        add_others(folder)
        for i in range(8):  # subfolders the commit must not remake
            (folder / f"zone{i}").mkdir()
        kept = others(folder)
        st = os.statvfs(folder)
        used = st.f_files - st.f_ffree
        # Room for the five new files, the journal and the five backups
        # beside the old set (tmpfs counts a hard link as an inode).
        remount = [system_tool("mount"), "-o", f"remount,nr_inodes={used + 11}", str(folder)]
        if subprocess.run(remount, capture_output=True).returncode:
            pytest.skip("the tmpfs cannot be remounted here")
        write(folder, "B")
        assert whole_mesh(folder, sets) == "B" and others(folder) == kept
        assert leftovers(folder) == []
    finally:
        undo()


# ---- as a user without privileges ------------------------------------------------

# Everything is imported first: the interpreter's own files may be out of
# nobody's reach. Writes the mesh named second on the command line (B where
# none is) into the folder named first.
AS_NOBODY = """
    import os
    import sys
    import vorlix_mesh as vm
    from test_polymesh_commit import MESHES, tables
    mesh = tables(*MESHES[sys.argv[2] if len(sys.argv) > 2 else "B"])
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
    try:
        vm.write_openfoam_polymesh(sys.argv[1], *mesh)
        print("ok")
    except OSError as e:
        print(type(e).__name__, e.filename)
"""


@pytest.fixture
def nobody_home():
    """The XDG_STATE_HOME of a child switched to nobody (65534): a folder of
    that user's own, mode 0700, in a place it can reach (else its writes
    would keep their journals in the machine's /var/tmp/vorlix_mesh-65534)."""
    if os.geteuid() != 0:
        pytest.skip("switching to another user needs root")
    home = Path(tempfile.mkdtemp(prefix="vorlix_state_"))
    try:
        os.chown(home, 65534, 65534)
        yield home
    finally:
        shutil.rmtree(home)


def env_of(home):
    """This process's environment with `home` as XDG_STATE_HOME."""
    return dict(os.environ, XDG_STATE_HOME=str(home))


@pytest.fixture
def shared_folder(sets):
    """base/polyMesh holding mesh A and other entries, all owned by nobody
    (65534), in a folder a child switched to nobody can reach."""
    if os.geteuid() != 0:
        pytest.skip("switching to another user needs root")
    base = Path(tempfile.mkdtemp(prefix="vorlix_nobody_"))
    try:
        base.chmod(0o755)
        folder = base / "polyMesh"
        write(folder, "A")
        add_others(folder)
        for p in [base, *base.rglob("*")]:
            os.chown(p, 65534, 65534, follow_symlinks=False)
        yield folder
    finally:
        shutil.rmtree(base)


@pytest.mark.parametrize(
    "case, result",
    [
        ("own folder", "ok"),
        ("read-only points", "PermissionError {folder}/points"),
        ("read-only folder", "PermissionError {folder}"),
        ("folder at faces", "IsADirectoryError {folder}/faces"),
        ("write-only folder", "PermissionError {folder}"),  # can neither be locked nor searched
        ("another user's folder", "ok"),  # the files' owner cannot be given: rewritten in place
        ("parent not writable", "ok"),
        ("read-only subfolder", "ok"),
    ],
)
def test_unprivileged_writer(shared_folder, sets, run, nobody_home, case, result):
    folder = shared_folder
    if case == "read-only points":
        (folder / "points").chmod(0o444)
    elif case == "read-only folder":
        folder.chmod(0o555)
    elif case == "folder at faces":
        (folder / "faces").unlink()
        (folder / "faces").mkdir()
    elif case == "write-only folder":
        folder.chmod(0o333)
    elif case == "another user's folder":
        for p in [folder, *folder.rglob("*")]:
            os.chown(p, 0, 0, follow_symlinks=False)
        folder.chmod(0o777)
        for name in POLYMESH_FILES:
            (folder / name).chmod(0o666)
    elif case == "parent not writable":
        os.chown(folder.parent, 0, 0)
    elif case == "read-only subfolder":
        (folder / "sets").chmod(0o555)
    before = {p.name: (p.lstat().st_mode, p.read_bytes() if p.is_file() else None) for p in folder.iterdir()}
    owners = {name: (folder / name).lstat().st_uid for name in POLYMESH_FILES if (folder / name).is_file()}
    kept = others(folder)
    r = run(python(AS_NOBODY, folder), env=env_of(nobody_home))
    assert r.stdout == result.format(folder=folder) + "\n", r.stderr
    assert others(folder) == kept
    if result == "ok":
        assert whole_mesh(folder, sets) == "B"
        assert {name: (folder / name).lstat().st_uid for name in POLYMESH_FILES} == owners
    else:
        assert {p.name: (p.lstat().st_mode, p.read_bytes() if p.is_file() else None) for p in folder.iterdir()} == before
    assert leftovers(folder.parent) == [] and journals(nobody_home) == []


def test_writers_of_different_rights_exclude_each_other(shared_folder, sets, spawn, state_home, nobody_home):
    """root and nobody writing one shared folder at once queue on the same
    lock: each write succeeds and the folder always holds one whole set."""
    shared_folder.chmod(0o777)
    kept = others(shared_folder)
    as_nobody = "    import os\n    os.setgroups([]); os.setgid(65534); os.setuid(65534)\n    meshes = ["
    writers = [spawn(python(code, shared_folder, "one", 12, k), stderr=subprocess.PIPE, text=True, env=env_of(home))
               for k, (code, home) in enumerate([(WRITERS.replace("    meshes = [", as_nobody), nobody_home),
                                                 (WRITERS, state_home)])]
    assert [w.communicate(timeout=300)[1] for w in writers] == ["", ""]
    assert [w.returncode for w in writers] == [0, 0]
    whole_mesh(shared_folder, sets)
    assert others(shared_folder) == kept
    assert leftovers(shared_folder.parent) == []
    assert journals(nobody_home) == [] and journals(state_home) == []


# ---- after a stop: another user, the user's own edits, a power cut --------------------


@pytest.mark.parametrize("killed", ["nobody", "root"])
def test_another_users_stopped_write_neither_steers_nor_stops_ours(shared_folder, sets, run, state_home, nobody_home,
                                                                   killed):
    """A write killed in the middle of its commit leaves backups and
    temporaries in a shared folder and its journal in its user's own state
    folder. The other user's write neither follows them nor stops at them:
    it writes a whole set of its own and leaves every one of them as it is.
    The killed user's next write settles its own commit (the files it
    changed have been replaced since: they stay as they are), and its write
    after that leaves nothing of either behind."""
    shared_folder.chmod(0o777)
    kept = others(shared_folder)
    other = "root" if killed == "nobody" else "nobody"
    homes = {"nobody": nobody_home, "root": state_home}

    def write_as(user, mesh, faults=()):
        prefix = strace(*faults) if faults else ()
        # WRITE_B takes the last argument for the mesh's name.
        code = AS_NOBODY if user == "nobody" else WRITE_B.replace('MESHES["B"]', "MESHES[sys.argv.pop()]")
        return run(python(code, shared_folder, mesh, prefix=prefix), env=env_of(homes[user]))

    kill = nth_call(shared_folder, "renameat2", "faces").replace(":when", ":signal=SIGKILL:when")
    r = write_as(killed, "B", (kill,))
    assert r.returncode == -signal.SIGKILL, r.stderr
    theirs = [p for p in shared_folder.iterdir() if OWN_ENTRY.match(p.name)]
    assert {p.name.rsplit(".", 1)[1] for p in theirs} == {"bak", "tmp"}
    assert sum(name.endswith(".journal") for name in journals(homes[killed])) == 1
    stopped = as_they_are([*theirs, *(homes[killed] / "vorlix_mesh").iterdir()])
    r = write_as(other, "A")
    assert r.stdout == "ok\n", r.stderr
    assert whole_mesh(shared_folder, sets) == "A" and others(shared_folder) == kept
    assert as_they_are([*theirs, *(homes[killed] / "vorlix_mesh").iterdir()]) == stopped
    assert leftovers(shared_folder) == sorted(p.name for p in theirs) and journals(homes[other]) == []
    # The killed user's next write settles its commit first, then fails.
    r = write_as(killed, "B", (FAIL_NEXT,))
    assert r.stdout == ("OSError" if killed == "nobody" else "5") + f" {shared_folder}/points\n", r.stderr
    assert whole_mesh(shared_folder, sets) == "A" and others(shared_folder) == kept
    assert leftovers(shared_folder.parent) == [] and journals(homes[killed]) == []
    r = write_as(killed, "B")
    assert r.stdout == "ok\n", r.stderr
    assert whole_mesh(shared_folder, sets) == "B" and others(shared_folder) == kept
    assert leftovers(shared_folder.parent) == []
    assert journals(nobody_home) == [] and journals(state_home) == []


def journal_name(id_, folders):
    """The name a writer gives the journal of `folders` (absolute path,
    inode) in its state folder: a key of each folder, then the id."""
    from vorlix_base._files import content_digest

    return "commit-" + "".join(content_digest(f"{path}\0{ino}".encode())[:8] + "-" for path, ino in folders) + (
        f"{id_}.journal")


def commit_journal(id_, folders, records):
    """A journal in the form the writers give theirs, begun: `folders`
    (absolute path, inode), `records` (folder index, name, backup kind, what
    stood at the name, what the commit put there: os.stat_result or None).
    One taken on trust would be acted on: each file that holds what the
    commit put there rolled back (removed, or its backup renamed over it)."""
    def stamp(st):
        return [str(st.st_ino), str(st.st_size), str(st.st_mtime_ns), str(stat_kind(st))] if st else ["0"] * 4

    fields = ["vorlix commit journal 4", id_, str(len(folders))]
    for path, ino in folders:
        fields += [str(path), str(ino)]
    fields.append(str(len(records)))
    for folder, name, backup, previous, placed in records:
        fields += [str(folder), name, "renamed", backup, *stamp(previous), *stamp(placed), "", "", ""]
    fields.append("end")
    return "".join(field + "\0" for field in fields).encode()


@pytest.mark.parametrize("mode, group", [(0o1777, 0), (0o2775, 65534)], ids=["sticky 1777", "setgid 2775"])
def test_entries_planted_in_a_shared_folder_are_left_as_they_are(tmp_path, sets, run, state_home, mode, group):
    """In a folder others may write, nobody plants what looks like a stopped
    write of root's: journals (in the form root's own take) that list a
    root-only file elsewhere and root's points as changed, and backups
    under the names such a write gives them (a hard link to nobody's own
    file elsewhere, junk, a FIFO, a link to the secret). root's next write
    follows none of it: it writes its set, deletes and writes nothing
    outside the folder, and leaves every planted entry as it is."""
    if os.geteuid() != 0:
        pytest.skip("giving entries away needs root")
    folder = tmp_path / "shared" / "polyMesh"
    write(folder, "A")
    add_others(folder)
    os.chown(folder, 0, group)
    folder.chmod(mode)
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    secret = private / "secret"
    secret.write_text("root's own\n")
    secret.chmod(0o600)
    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "points").write_text("nobody's points\n")
    for p in (mine, mine / "points"):
        os.chown(p, 65534, 65534)
    id_ = "5eed0000beef"
    listed = [(folder, folder.stat().st_ino), (private, private.stat().st_ino)]
    journal = commit_journal(
        id_, listed, [(1, "secret", "none", None, secret.stat()),
                      (0, "points", "link", (mine / "points").stat(), (folder / "points").stat())])
    named = journal_name(id_, listed)
    planted = {name: folder / name for name in (
        f".polyMesh.vorlix-{id_}.journal", named, f"commit-{id_}-0.bak", f".points.vorlix-{id_}.bak",
        f".faces.vorlix-{id_}.bak", f".owner.vorlix-{id_}.bak", f".neighbour.vorlix-{id_}.bak")}
    for name in (f".polyMesh.vorlix-{id_}.journal", named):
        planted[name].write_bytes(journal)
    planted[f"commit-{id_}-0.bak"].write_text("junk\n")
    os.link(mine / "points", planted[f".points.vorlix-{id_}.bak"])
    planted[f".faces.vorlix-{id_}.bak"].write_text("junk\n")
    os.mkfifo(planted[f".owner.vorlix-{id_}.bak"])
    planted[f".neighbour.vorlix-{id_}.bak"].symlink_to(secret)
    for p in planted.values():
        os.chown(p, 65534, 65534, follow_symlinks=False)
    kept = others(folder)
    outside = as_they_are([private, secret, mine, mine / "points", *planted.values()])
    links = (mine / "points").stat().st_nlink
    r = run(python(WRITE_B, folder))
    assert r.stdout == "ok\n", r.stderr
    assert whole_mesh(folder, sets) == "B" and others(folder) == kept
    assert as_they_are([private, secret, mine, mine / "points", *planted.values()]) == outside
    assert sorted(private.iterdir()) == [secret] and sorted(mine.iterdir()) == [mine / "points"]
    assert (mine / "points").stat().st_nlink == links
    assert leftovers(folder) == sorted(name for name in planted if name.startswith("."))
    assert journals(state_home) == []


# ---- a disk that shows one owner for every file --------------------------------------


@pytest.fixture
def one_owner_disk():
    """An NTFS image mounted by root with ntfs-3g's defaults: every file shows
    as root's with mode 0777, whoever made it. Its mount point lies where a
    child switched to nobody can reach it. Skipped where there is no
    mkntfs, ntfs-3g or FUSE, or the test does not run as root."""
    if os.geteuid() != 0:
        pytest.skip("mounting an ntfs-3g disk needs root")
    mkntfs, ntfs_3g, umount = require_tools("mkntfs", "ntfs-3g", "umount")
    if not os.path.exists("/dev/fuse"):
        pytest.skip("an ntfs-3g disk needs /dev/fuse")
    base = Path(tempfile.mkdtemp(prefix="vorlix_ntfs_"))
    base.chmod(0o755)
    image, mount_point = base / "disk.img", base / "disk"
    mount_point.mkdir()
    driver = None
    try:
        with open(image, "wb") as f:
            f.truncate(32 << 20)
        r = subprocess.run([mkntfs, "-F", "-Q", "-q", str(image)], capture_output=True, text=True)
        if r.returncode:
            pytest.skip(f"mkntfs cannot make an NTFS image here: {r.stderr}")
        # In the foreground, so that it is this test's child and is reaped.
        with open(base / "driver.log", "wb") as log:
            driver = subprocess.Popen([ntfs_3g, "-o", "no_detach", str(image), str(mount_point)],
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        deadline = time.monotonic() + 60
        while not os.path.ismount(mount_point):
            if driver.poll() is not None:
                pytest.skip("ntfs-3g cannot mount an image here: " + (base / "driver.log").read_text()[-2000:])
            assert time.monotonic() < deadline, "ntfs-3g did not mount the image within a minute"
            time.sleep(0.05)
        st = mount_point.stat()
        if (st.st_uid, st.st_mode & 0o777) != (0, 0o777):
            pytest.skip("this ntfs-3g does not show every file as root's with mode 0777")
        yield mount_point
    finally:
        if driver is not None:
            if os.path.ismount(mount_point):
                if subprocess.run([umount, str(mount_point)], capture_output=True).returncode:
                    subprocess.run([umount, "-l", str(mount_point)], capture_output=True)
            try:
                driver.wait(timeout=60)
            except subprocess.TimeoutExpired:
                kill_group(driver)
        shutil.rmtree(base)


def hidden(where):
    """Every hidden entry anywhere under `where`."""
    return sorted(str(p.relative_to(where)) for p in where.rglob(".*"))


def test_a_one_owner_disk_is_written_like_any_other(one_owner_disk, sets, run, nobody_home):
    """nobody writes a set twice into a folder of a disk that shows every
    file as root's: after each write the set is whole and nothing hidden is
    left (nothing there is another user's to keep: the backups are the
    writer's own, listed in its own journal)."""
    folder = one_owner_disk / "case" / "polyMesh"
    folder.mkdir(parents=True)
    (folder / "cellZones").write_text("zones\n")
    kept = others(folder)
    for mesh in ("A", "B"):
        r = run(python(AS_NOBODY, folder, mesh), env=env_of(nobody_home))
        assert r.stdout == "ok\n", r.stderr
        assert whole_mesh(folder, sets) == mesh and others(folder) == kept
        assert hidden(one_owner_disk) == [] and journals(nobody_home) == []


def test_a_stopped_write_on_a_one_owner_disk_is_put_back_by_the_next(one_owner_disk, sets, run, nobody_home):
    """nobody's write killed while it renames the new files into place on a
    disk that shows every file as root's: its journal lies in nobody's own
    state folder, so nobody's next write rolls the commit back (though that
    write then fails), and the write after it leaves one whole set and
    nothing hidden."""
    folder = one_owner_disk / "case" / "polyMesh"
    folder.mkdir(parents=True)
    r = run(python(AS_NOBODY, folder, "A"), env=env_of(nobody_home))
    assert r.stdout == "ok\n", r.stderr
    # The file system may refuse the exchange: then faces is renamed over.
    steps = commit_steps(folder, writer=AS_NOBODY, dry_in=one_owner_disk, env=env_of(nobody_home))
    [kill] = [f"{name}:signal=SIGKILL:when={n}" for name, n, args in steps
              if name in ("renameat", "renameat2") and args[-1] == "faces"]
    r = run(python(AS_NOBODY, folder, "B", prefix=strace(kill)), env=env_of(nobody_home))
    assert r.returncode == -signal.SIGKILL, r.stderr
    assert sum(name.endswith(".journal") for name in journals(nobody_home)) == 1
    assert [name for name in hidden(folder) if name.endswith(".journal")] == []
    r = run(python(AS_NOBODY, folder, "B", prefix=strace(FAIL_NEXT)), env=env_of(nobody_home))
    assert r.stdout == f"OSError {folder}/points\n", r.stderr
    assert whole_mesh(folder, sets) == "A"
    assert hidden(one_owner_disk) == [] and journals(nobody_home) == []
    r = run(python(AS_NOBODY, folder, "B"), env=env_of(nobody_home))
    assert r.stdout == "ok\n", r.stderr
    assert whole_mesh(folder, sets) == "B"
    assert hidden(one_owner_disk) == [] and journals(nobody_home) == []


@pytest.mark.parametrize("edit", ["appended to", "saved by rename over"])
def test_the_users_edit_after_a_killed_write_stays(mesh_folder, sets, run, state_home, edit):
    """Killed after points and faces went in place: the user then edits
    points. The next write puts back what the commit changed and the user
    did not (even when that write then fails), and leaves the user's file."""
    kept = others(mesh_folder)
    kill = nth_call(mesh_folder, "renameat2", "owner").replace(":when", ":signal=SIGKILL:when")
    r = run(python(WRITE_B, mesh_folder, prefix=strace(kill)))
    assert r.returncode == -signal.SIGKILL, r.stderr
    points = mesh_folder / "points"
    edited = points.read_bytes() + b"// the user's own line\n"
    if edit == "appended to":
        with open(points, "ab") as f:
            f.write(b"// the user's own line\n")
    else:
        (mesh_folder / "points.new").write_bytes(edited)
        os.replace(mesh_folder / "points.new", points)
    r = run(python(WRITE_B, mesh_folder, prefix=strace(FAIL_NEXT)))
    assert r.stdout == f"5 {mesh_folder}/points\n", r.stderr
    assert points.read_bytes() == edited
    assert {n: d for n, d in polymesh_bytes(mesh_folder).items() if n != "points"} == {
        n: d for n, d in sets["A"].items() if n != "points"}
    assert others(mesh_folder) == kept
    assert leftovers(mesh_folder.parent) == [] and journals(state_home) == []


def test_new_files_get_what_open_gives_them_under_a_default_acl(tmp_path, sets):
    folder = tmp_path / "polyMesh"
    folder.mkdir()
    set_acl(folder, "-m", "d:g::rw-", "-m", "d:u:65534:rw-")
    probe = folder / "made_by_open"
    probe.touch()
    write(folder, "A")
    for name in POLYMESH_FILES:
        assert ((folder / name).stat().st_mode, acl_of(folder / name)) == (probe.stat().st_mode, acl_of(probe))


class PowerCut:
    """An ext4 disk (conftest's Ext4Disk) seen at one path, `root`, before
    and after a power cut, as a disk is mounted again where it was after a
    reboot (a journal names its folders by path), with the writers' state
    folder on it (XDG_STATE_HOME `root`/state): `cut()` puts at `root` what
    the disk holds at that moment."""

    def __init__(self, disk):
        self.disk = disk
        self.root = Path(tempfile.mkdtemp(prefix="vorlix_power_"))
        self.home = self.root / "state"
        self._bind(disk.root)

    def _bind(self, source):
        subprocess.run([self.disk.mount, "--bind", str(source), str(self.root)], check=True, capture_output=True)

    def cut(self):
        after = self.disk.cut()
        subprocess.run([self.disk.umount, str(self.root)], check=True, capture_output=True)
        self._bind(after)
        return self.root

    def close(self):
        if os.path.ismount(self.root) and subprocess.run([self.disk.umount, str(self.root)],
                                                          capture_output=True).returncode:
            subprocess.run([self.disk.umount, "-l", str(self.root)], capture_output=True)
        os.rmdir(self.root)


@pytest.fixture
def power_cut(ext4_disk, monkeypatch):
    """A PowerCut of the test's ext4 disk, the writers' XDG_STATE_HOME on it."""
    try:
        cut = PowerCut(ext4_disk)
    except subprocess.CalledProcessError as e:
        pytest.skip(f"no bind mount here: {e.stderr}")
    try:
        monkeypatch.setenv("XDG_STATE_HOME", str(cut.home))
        yield cut
    finally:
        cut.close()


def test_a_write_that_returned_survives_a_power_cut(power_cut, sets):
    folder = power_cut.root / "case" / "polyMesh"
    write(folder, "A")
    os.sync()
    write(folder, "B")
    after = power_cut.cut() / "case" / "polyMesh"
    assert whole_mesh(after, sets) == "B"
    assert leftovers(after.parent) == []
    write(after, "A")
    assert whole_mesh(after, sets) == "A"
    assert leftovers(after.parent) == [] and journals(power_cut.home) == []


@pytest.mark.parametrize("step, previous", [(("linkat", "faces.vorlix"), "A"), (("renameat2", "neighbour"), "A"),
                                            (COMMIT_POINT, "A"), (("unlinkat", "points.vorlix"), "B")],
                         ids=["backups", "renames", "commit point", "after the commit point"])
def test_a_power_cut_in_the_middle_leaves_what_the_next_write_puts_back(power_cut, sets, run, step, previous):
    """Before the commit point the disk holds the journal and the backups
    (both synced before any file is changed): the earlier set comes back.
    From the commit point on (the journal named again saying committed, and
    synced) the new set stands."""
    folder = power_cut.root / "case" / "polyMesh"
    write(folder, "A")
    add_others(folder)
    os.sync()
    kept = others(folder)
    kill = step_call(folder, *step).replace(":when", ":signal=SIGKILL:when")
    r = run(python(WRITE_B, folder, prefix=strace(kill)))
    assert r.returncode == -signal.SIGKILL, r.stderr
    after = power_cut.cut() / "case" / "polyMesh"
    assert journals(power_cut.home) != []  # the stopped commit's journal is on the disk
    r = run(python(WRITE_B, after, prefix=strace(FAIL_NEXT)))
    assert r.stdout == f"5 {after}/points\n", r.stderr
    assert whole_mesh(after, sets) == previous
    assert others(after) == kept
    assert leftovers(after.parent) == [] and journals(power_cut.home) == []
    write(after, "B")
    assert whole_mesh(after, sets) == "B"


def test_a_power_cut_in_a_first_write_leaves_no_temporary_for_good(power_cut, tmp_path, sets, run, monkeypatch):
    """The writer's first write, its state folder (and so the key that tags
    its temporaries' names) on another disk than the output, cut when every
    new file is flushed under a temporary's name and before the journal is
    (nothing else has flushed the state folder's disk yet): the key is on the
    disk before any temporary tagged with it, so the next write after the
    cut knows them for its own and removes them."""
    from conftest import Ext4Disk

    (tmp_path / "state_disk").mkdir()
    try:
        disk = Ext4Disk(tmp_path / "state_disk")
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"no second loop-device file system here: {e}")
    try:
        folder = power_cut.root / "case" / "polyMesh"
        folder.mkdir(parents=True)
        kill = "fdatasync:signal=SIGKILL:when=6"  # the journal's, after the five files'
        monkeypatch.setenv("XDG_STATE_HOME", str(disk.root / "state"))  # the write below is its first
        r = run(python(WRITE_B, folder, prefix=strace(kill)))
        assert r.returncode == -signal.SIGKILL, r.stderr
        state_after = disk.cut()
        after = power_cut.cut() / "case" / "polyMesh"
        assert [p for p in after.iterdir() if p.name.endswith(".tmp")]  # whole-size temporaries, flushed
        monkeypatch.setenv("XDG_STATE_HOME", str(state_after / "state"))
        write(after, "B")
        assert whole_mesh(after, sets) == "B"
        assert leftovers(after.parent) == [] and journals(state_after / "state") == []
    finally:
        disk.close()


@pytest.fixture
def group_state_home(tmp_path, monkeypatch):
    """An XDG_STATE_HOME inside a group's shared folder (mode 2775): a
    member of the group could rename the state folder away."""
    group = tmp_path / "group"
    group.mkdir()
    group.chmod(0o2775)
    monkeypatch.setenv("XDG_STATE_HOME", str(group / "state"))
    return group / "state"


# In a child: the folder vorlix_base's writers keep their records in.
STATE_FOLDER_PATH = """
    from vorlix_base import _files
    with _files.StateFolder() as state:
        print(state.path)
"""


def test_a_state_home_others_may_rename_is_not_used(tmp_path, mesh_folder, group_state_home, sets, run,
                                                    fallback_user):
    """Its journals would be orphaned by a rename: the writers (the
    extension's and vorlix_base's alike) keep them in the fallback
    /var/tmp/vorlix_mesh-<euid> instead, make nothing in the group's
    folder, and a killed write is still settled by the next one.  The
    writers run as a uid of the test's own in a user namespace, whose
    fallback is the test's (fallback_user)."""
    # (mesh_folder comes before group_state_home: mesh A is written in this
    # process, under the test's own state home.)
    uid, in_namespace = fallback_user
    fallback = Path(f"/var/tmp/vorlix_mesh-{uid}")
    r = run(python(STATE_FOLDER_PATH, prefix=in_namespace))
    assert r.stdout == f"{fallback}\n", r.stderr
    kill = nth_call(mesh_folder, "renameat2", "neighbour",
                    env=dict(os.environ, XDG_STATE_HOME=str(tmp_path / "dry state")))
    kill = kill.replace(":when", ":signal=SIGKILL:when")
    r = run(python(WRITE_B, mesh_folder, prefix=[*in_namespace, *strace(kill)]))
    assert r.returncode == -signal.SIGKILL, r.stderr
    stopped = [name for name in os.listdir(fallback) if name.endswith(".journal")
               and os.fsencode(mesh_folder) + b"\0" in (fallback / name).read_bytes()]
    assert stopped
    assert not group_state_home.exists()
    r = run(python(WRITE_A, mesh_folder, prefix=in_namespace))
    assert r.stdout == "ok\n", r.stderr
    assert whole_mesh(mesh_folder, sets) == "A"
    assert leftovers(mesh_folder.parent.parent) == [] and sorted(os.listdir(fallback)) == ["key"]


def test_journals_of_other_folders_are_never_opened(tmp_path, sets, run, state_home):
    """A killed write into a case folder that is then removed leaves its
    journal for good; the next writes of other folders list it and never
    open it, while a journal of their own folder is opened and settled."""
    gone, here = tmp_path / "gone" / "polyMesh", tmp_path / "here" / "polyMesh"
    for folder in (gone, here):
        write(folder, "A")
        kill = nth_call(folder, "renameat2", "faces").replace(":when", ":signal=SIGKILL:when")
        r = run(python(WRITE_B, folder, prefix=strace(kill)))
        assert r.returncode == -signal.SIGKILL, r.stderr
    shutil.rmtree(gone.parent)
    left = journals(state_home)
    assert len(left) == 2
    trace = tmp_path / "trace"
    r = run(python(WRITE_B, here, prefix=[*strace(trace=("openat",))[:-2], "-o", str(trace)]))
    assert r.stdout == "ok\n", r.stderr
    opened = {name for line in trace.read_text().splitlines() if "openat(" in line
              for name in re.findall(r'"([^"]*)"', line)}
    [theirs] = journals(state_home)  # the removed folder's, never settled
    [mine] = set(left) - {theirs}
    assert mine in opened and theirs not in opened
    assert whole_mesh(here, sets) == "B" and leftovers(here.parent) == []


# ---- where the state folder is: opened to others, read-only, without hard links ----


def test_a_state_folder_opened_to_others_still_settles_its_journals(mesh_folder, sets, run, state_home):
    """A write killed mid-commit, then `chmod -R go+rX` over the state home
    (the state folder 0755: others may read it, not write it): the next
    write still finds the journal there, makes the folder private again and
    puts the previous set back; nothing of either write is left."""
    kill = nth_call(mesh_folder, "renameat2", "neighbour").replace(":when", ":signal=SIGKILL:when")
    r = run(python(WRITE_B, mesh_folder, prefix=strace(kill)))
    assert r.returncode == -signal.SIGKILL, r.stderr
    assert [name for name in journals(state_home) if name.endswith(".journal")]
    assert leftovers(mesh_folder.parent.parent)
    for p in [state_home, *state_home.rglob("*")]:
        p.chmod(stat.S_IMODE(p.stat().st_mode) | 0o044 | (0o011 if p.is_dir() else 0))
    write(mesh_folder, "A")
    assert whole_mesh(mesh_folder, sets) == "A"
    assert leftovers(mesh_folder.parent.parent) == [] and journals(state_home) == []
    assert stat.S_IMODE((state_home / "vorlix_mesh").stat().st_mode) == 0o700


def test_a_read_only_state_folder_is_passed_over(mesh_folder, sets, run, state_home, fallback_user):
    """A state folder that exists on a read-only mount (a home mounted
    read-only, a read-only bind) is passed over for the fallback, as a
    missing one that cannot be made is: the writers (the extension's and
    vorlix_base's alike, as a uid of the test's own in a user namespace:
    fallback_user) write through /var/tmp/vorlix_mesh-<euid>."""
    if os.geteuid() != 0:
        pytest.skip("a read-only bind mount needs root")
    mount, umount = require_tools("mount", "umount")
    uid, in_namespace = fallback_user
    folder = state_home / "vorlix_mesh"  # made by mesh A's write
    held = sorted(os.listdir(folder))
    r = subprocess.run([mount, "--bind", str(folder), str(folder)], capture_output=True, text=True)
    if r.returncode:
        pytest.skip(f"no bind mount here: {r.stderr.strip()}")
    try:
        r = subprocess.run([mount, "-o", "remount,bind,ro", str(folder)], capture_output=True, text=True)
        if r.returncode:
            pytest.skip(f"no read-only bind mount here: {r.stderr.strip()}")
        r = run(python(WRITE_B, mesh_folder, prefix=in_namespace))
        assert r.stdout == "ok\n", r.stderr
        r = run(python(STATE_FOLDER_PATH, prefix=in_namespace))
        assert r.stdout == f"/var/tmp/vorlix_mesh-{uid}\n", r.stderr
        assert sorted(os.listdir(folder)) == held
    finally:
        subprocess.run([umount, str(folder)], check=True)
    assert whole_mesh(mesh_folder, sets) == "B" and leftovers(mesh_folder.parent.parent) == []
    assert os.listdir(f"/var/tmp/vorlix_mesh-{uid}") == ["key"]


def test_a_state_folder_without_hard_links_keeps_no_temporary_for_good(mesh_folder, sets, run, tmp_path, state_home):
    """Where the state folder's disk makes no hard links (FAT, exFAT: link()
    fails with EPERM), the key of the temporaries' names is renamed in,
    whole, and never over another: a write killed with its temporaries
    beside the files is followed by one that removes them, and nothing of
    the key's making stays."""
    dry_home = tmp_path / "dry state"  # the dry run makes its key elsewhere
    kill = nth_call(mesh_folder, "renameat2", "neighbour", faults=(NO_LINKS,),
                    env=dict(os.environ, XDG_STATE_HOME=str(dry_home)))
    r = run(python(WRITE_B, mesh_folder, prefix=strace(NO_LINKS, kill.replace(":when", ":signal=SIGKILL:when"))))
    assert r.returncode == -signal.SIGKILL, r.stderr
    state = state_home / "vorlix_mesh"
    assert re.fullmatch(r"[0-9a-f]{32}", (state / "key").read_text())
    assert not [name for name in os.listdir(state) if name.startswith(".key.")]
    assert leftovers(mesh_folder.parent.parent)
    r = run(python(WRITE_B, mesh_folder, prefix=strace(NO_LINKS)))
    assert r.stdout == "ok\n", r.stderr
    assert whole_mesh(mesh_folder, sets) == "B"
    assert leftovers(mesh_folder.parent.parent) == [] and journals(state_home) == []


@pytest.fixture
def vfat_state_home(tmp_path, monkeypatch):
    """The writers' XDG_STATE_HOME on a FAT disk (a loop image, root's and
    private: uid=0, umask=077), which makes no hard links."""
    if os.geteuid() != 0:
        pytest.skip("mounting a FAT disk image needs root")
    tool, mount, umount = require_tools("mkfs.vfat", "mount", "umount")
    image, where = tmp_path / "fat.img", tmp_path / "fat"
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    subprocess.run([tool, str(image)], check=True, capture_output=True)
    where.mkdir()
    r = subprocess.run([mount, "-t", "vfat", "-o", "loop,uid=0,gid=0,umask=077", str(image), str(where)],
                       capture_output=True, text=True)
    if r.returncode:
        pytest.skip(f"a FAT disk cannot be mounted here: {r.stderr.strip().splitlines()[0]}")
    monkeypatch.setenv("XDG_STATE_HOME", str(where / "state"))
    try:
        yield where / "state"
    finally:
        subprocess.run([umount, str(where)], check=True)


def test_a_state_folder_on_a_fat_disk(mesh_folder, sets, run, vfat_state_home):
    """A state folder on FAT works fully: the key is made there without a
    hard link, and a killed write's temporaries and journal are settled by
    the next write."""
    kill = nth_call(mesh_folder, "renameat2", "neighbour").replace(":when", ":signal=SIGKILL:when")
    r = run(python(WRITE_B, mesh_folder, prefix=strace(kill)))
    assert r.returncode == -signal.SIGKILL, r.stderr
    state = vfat_state_home / "vorlix_mesh"
    assert re.fullmatch(r"[0-9a-f]{32}", (state / "key").read_text())
    write(mesh_folder, "A")
    assert whole_mesh(mesh_folder, sets) == "A"
    assert leftovers(mesh_folder.parent.parent) == [] and journals(vfat_state_home) == []
