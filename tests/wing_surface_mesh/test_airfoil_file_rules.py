"""The airfoil rewrites and the files around them: a save made through a
descriptor opened earlier, the file's owner, ACL and extended attributes,
hard links, what a stopped call leaves and the next call mends, and the
flushes that make a returned call durable."""
import errno
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import vorlix_mesh as vm
from vorlix_base import _airfoil as airfoil
from conftest import acl_of, run_child, run_python, selig_text, set_acl, user_xattrs

FIRST = selig_text("first", n_side=12).encode()
SAVED = selig_text("saved through an open descriptor", n_side=15).encode()
NOBODY = 65534

CALLS = {
    "get_airfoil_profile": "vm.get_airfoil_profile(str(path), path.parent)",
    "prepare_airfoil_profile": "vm.prepare_airfoil_profile(str(path), profiles_dir=str(path.parent))",
    "ensure_airfoil_dat_format": "vm.ensure_airfoil_dat_format(path)",
}
# The callers that keep the user's versions beside the file.
KEEPING = ("get_airfoil_profile", "prepare_airfoil_profile")


def call(caller, path):
    eval(CALLS[caller], {"vm": vm, "path": path})


def kept_copies(path):
    """Bytes of "<name>.orig", "<name>.orig.1", ... up to the first missing one."""
    kept = []
    while (copy := path.with_name(path.name + (".orig" if not kept else f".orig.{len(kept)}"))).exists():
        kept.append(copy.read_bytes())
    return kept


def on_disk(folder):
    """The bytes of every regular file in `folder`."""
    return {p.read_bytes() for p in folder.iterdir() if p.is_file() and not p.is_symlink()}


def hidden(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


def rewrite_of(data, n_points=200, name="foil.dat"):
    """What the rewrite makes of `data` for a file called `name`."""
    return airfoil._rewritten(data, Path(name), n_points)


def save_through(fd, data):
    """A save as many scripts make it: into the file they opened earlier,
    without truncating it first, then cut to length."""
    os.pwrite(fd, data, 0)
    os.ftruncate(fd, len(data))


# ---------------------------------------------------------------- a save through a descriptor opened earlier

# The file holds the user's version (kept beside it) or an earlier call's
# output (no copy): either way a save written through a descriptor opened
# before the rewrite is swapped in stays on disk, whether it lands during
# the swap (the file goes back and is rewritten in turn, the version read
# kept) or after the call returned (it goes into the file taken away, kept
# beside the file while the descriptor is open: the save replaces what it
# held, as in the file itself, but never the kept copy of a version).
@pytest.mark.parametrize("caller, content", [
    ("get_airfoil_profile", "user's version"),
    ("get_airfoil_profile", "earlier output"),
    ("prepare_airfoil_profile", "user's version"),
    ("ensure_airfoil_dat_format", "user's version"),
])
@pytest.mark.parametrize("when", ["during the swap", "after the call"])
def test_a_save_through_an_earlier_descriptor_is_never_lost(tmp_path, monkeypatch, caller, content, when):
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    if content == "earlier output":
        call(caller, path)
    before = path.read_bytes()
    fd = os.open(path, os.O_RDWR)
    try:
        exchange = airfoil.exchange
        swaps = []

        def swap(first, second):
            swapped = exchange(first, second)
            swaps.append(first)
            if when == "during the swap" and len(swaps) == 1:
                save_through(fd, SAVED)
            return swapped

        monkeypatch.setattr(airfoil, "exchange", swap)
        call(caller, path)
        monkeypatch.undo()
        if when == "after the call":
            save_through(fd, SAVED)
    finally:
        os.close(fd)
    assert SAVED in on_disk(tmp_path)
    assert hidden(tmp_path) == []
    if caller in KEEPING and content == "user's version":
        # The kept copy of the user's version is no file the save can reach.
        assert FIRST in set(kept_copies(path))
    if when == "during the swap":
        assert path.read_bytes() == rewrite_of(SAVED)
        if caller in KEEPING and content == "user's version":
            # The two versions, then the file taken away by the second
            # look, which the descriptor still reaches.
            assert kept_copies(path) == [FIRST, SAVED, SAVED]
    else:
        assert path.read_bytes() == rewrite_of(before)


# A version renamed over the file just before the swap is swapped back to
# the name, and the rewrite comes back from it: a program that opened the
# file in the moment the rewrite stood at the name writes into the rewrite
# after the call has returned.
@pytest.mark.parametrize("caller", ["get_airfoil_profile", "ensure_airfoil_dat_format"])
def test_a_save_into_the_rewrite_that_stood_at_the_name_for_a_moment(tmp_path, monkeypatch, caller):
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    second = selig_text("second", n_side=14).encode()
    exchange = airfoil.exchange
    swaps, opened = [], []

    def swap(first, other):
        swaps.append(first)
        if len(swaps) == 1:
            Path(f"{path}.editor").write_bytes(second)
            os.replace(f"{path}.editor", path)
        swapped = exchange(first, other)
        if len(swaps) == 1:
            opened.append(os.open(path, os.O_RDWR))
        return swapped

    monkeypatch.setattr(airfoil, "exchange", swap)
    try:
        call(caller, path)
        monkeypatch.undo()
        assert os.pread(opened[0], 1 << 16, 0) == rewrite_of(FIRST)  # it is the rewrite
        save_through(opened[0], SAVED)
    finally:
        for fd in opened:
            os.close(fd)
    assert SAVED in on_disk(tmp_path)
    assert path.read_bytes() == rewrite_of(second)
    if caller in KEEPING:
        assert {FIRST, second} <= on_disk(tmp_path)
    assert hidden(tmp_path) == []


@pytest.mark.parametrize("caller, names", [
    ("ensure_airfoil_dat_format", ["foil.dat"]),
    ("get_airfoil_profile", ["foil.dat", "foil.dat.orig"]),  # the second call's file is the first's output
])
def test_a_file_nobody_holds_open_goes_without_a_copy(tmp_path, caller, names):
    """Without a version to keep and with no other descriptor open, the file
    taken away from the name is removed."""
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    for _ in range(2):
        call(caller, path)
    assert sorted(os.listdir(tmp_path)) == names


def test_a_file_that_already_holds_its_rewrite_is_not_touched(tmp_path):
    path = tmp_path / "foil.dat"
    data = FIRST
    while (new := rewrite_of(data)) != data:
        data = new
    path.write_bytes(data)
    before = os.stat(path)
    vm.ensure_airfoil_dat_format(path)
    vm.get_airfoil_profile(str(path), tmp_path)
    after = os.stat(path)
    assert (after.st_ino, after.st_mtime_ns, after.st_ctime_ns) == (before.st_ino, before.st_mtime_ns, before.st_ctime_ns)
    assert sorted(os.listdir(tmp_path)) == ["foil.dat"]


def test_a_version_a_swap_takes_away_is_no_abandoned_temporary(tmp_path, monkeypatch):
    """A version renamed over the file just before the swap sits for a
    moment under the temporary's name, unlocked: another call cleaning up
    the folder right then leaves it, and it goes back and is rewritten."""
    from vorlix_base import _files

    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    exchange = airfoil.exchange
    swaps = []

    def swap(first, second):
        swaps.append(first)
        if len(swaps) == 1:
            Path(f"{path}.editor").write_bytes(SAVED)
            os.replace(f"{path}.editor", path)
        swapped = exchange(first, second)
        if len(swaps) == 1:
            with _files.Folder(tmp_path) as folder:  # another call's clean-up
                folder.remove_abandoned_temporaries()
        return swapped

    monkeypatch.setattr(airfoil, "exchange", swap)
    vm.ensure_airfoil_dat_format(path)
    assert path.read_bytes() == rewrite_of(SAVED)
    assert hidden(tmp_path) == []


# ---------------------------------------------------------------- owner, mode, ACL, extended attributes

def attributes(path):
    info = os.stat(path)
    return info.st_uid, info.st_gid, info.st_mode, acl_of(path), user_xattrs(path)


@pytest.fixture
def shared_folder():
    """A folder of root's that everybody may write (as a shared project
    folder), reachable by the unprivileged user nobody."""
    if os.geteuid() != 0:
        pytest.skip("needs root to own files of other users")
    folder = Path(tempfile.mkdtemp(prefix="vorlix-airfoil-"))
    folder.chmod(0o777)
    yield folder
    shutil.rmtree(folder)


@pytest.mark.parametrize("caller", list(CALLS))
def test_root_normalising_nobodys_file_keeps_its_owner_acl_and_xattrs(shared_folder, caller):
    path = shared_folder / "foil.dat"
    path.write_bytes(FIRST)
    path.chmod(0o640)
    set_acl(path, "-m", "user:daemon:rw-")  # the mask gives the group class rw
    os.setxattr(path, "user.origin", b"wind tunnel run 12")
    os.chown(path, NOBODY, NOBODY)
    before = attributes(path)
    call(caller, path)
    assert attributes(path) == before
    assert path.read_bytes() == rewrite_of(FIRST)
    if caller in KEEPING:
        kept = path.with_name("foil.dat.orig")
        assert kept.read_bytes() == FIRST and attributes(kept) == before


def as_nobody(code, cwd):
    """`code` run by the user nobody in a child (everything imported
    first: the interpreter's own files may be out of nobody's reach)."""
    r = run_python(f"""
        import encodings.utf_8_sig
        import os
        from pathlib import Path
        import vorlix_mesh as vm
        os.setgroups([])
        os.setresgid({NOBODY}, {NOBODY}, {NOBODY})
        os.setresuid({NOBODY}, {NOBODY}, {NOBODY})
        {textwrap.indent(textwrap.dedent(code), " " * 8).strip()}
    """, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return r.stdout


# Attributes that a new file of nobody's cannot carry: another owner, or an
# extended attribute that nobody can read but only root may set.  The file is then rewritten in
# place: it keeps its inode, and so all of them.
@pytest.mark.parametrize("case", ["root's 0666 file", "a security xattr"])
@pytest.mark.parametrize("caller", list(CALLS))
def test_what_a_new_file_cannot_carry_is_kept_by_rewriting_in_place(shared_folder, case, caller):
    path = shared_folder / "foil.dat"
    path.write_bytes(FIRST)
    path.chmod(0o666)
    if case == "a security xattr":
        try:
            os.setxattr(path, "security.vorlix-check", b"root's")
        except OSError as exc:
            pytest.skip(f"no security xattrs here: {exc}")
        os.chown(path, NOBODY, NOBODY)
    before = os.stat(path)
    out = as_nobody(f"""
        path = Path({str(path)!r})
        {CALLS[caller]}
        print("done")
    """, cwd=shared_folder)
    assert out.splitlines()[-1] == "done"
    after = os.stat(path)
    assert (after.st_ino, after.st_uid, after.st_gid, after.st_mode) == (
        before.st_ino, before.st_uid, before.st_gid, before.st_mode)
    if case == "a security xattr":
        assert os.getxattr(path, "security.vorlix-check") == b"root's"
    assert path.read_bytes() == rewrite_of(FIRST)
    assert kept_copies(path) == ([FIRST] if caller in KEEPING else [])
    assert hidden(shared_folder) == []


# ---------------------------------------------------------------- hard links

@pytest.mark.parametrize("caller", list(CALLS))
def test_a_hard_linked_file_is_rewritten_in_place(tmp_path, caller):
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    other = tmp_path / "elsewhere.dat"
    os.link(path, other)
    call(caller, path)
    assert os.path.samefile(path, other)
    assert other.read_bytes() == rewrite_of(FIRST)
    assert kept_copies(path) == ([FIRST] if caller in KEEPING else [])
    assert hidden(tmp_path) == []


# ---------------------------------------------------------------- a stopped call, and the next one

STOPPED = """
import os, signal
from pathlib import Path
import vorlix_mesh as vm
from vorlix_base import _airfoil, _files

path = Path({path!r})
signum = {signum}
where = {where!r}
target = os.stat(path)


def stop():
    os.kill(os.getpid(), signum)


if where == "temporary":
    # The rewrite is complete in its temporary, not yet given its attributes.
    _files.carry_attributes = lambda *args: stop()
else:
    # Half the rewrite written over the file, after its backup was made.
    write_over = _files.write_over

    def torn(fd, data):
        info = os.fstat(fd)
        if (info.st_dev, info.st_ino) == (target.st_dev, target.st_ino):
            os.pwrite(fd, data[: len(data) // 2], 0)
            stop()
        write_over(fd, data)

    _files.write_over = torn
{call}
print("not stopped")
"""


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM])
@pytest.mark.parametrize("caller", list(CALLS))
def test_the_temporary_of_a_stopped_call_is_removed_by_the_next(tmp_path, caller, signum):
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    r = run_python(STOPPED.format(path=str(path), signum=int(signum), where="temporary", call=CALLS[caller]))
    assert r.returncode == -signum, r.stdout + r.stderr
    assert path.read_bytes() == FIRST
    assert [name.endswith(".tmp") for name in hidden(tmp_path)] == [True]
    call(caller, path)
    assert hidden(tmp_path) == []
    assert path.read_bytes() == rewrite_of(FIRST)
    assert kept_copies(path) == ([FIRST] if caller in KEEPING else [])


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM])
@pytest.mark.parametrize("caller", list(CALLS))
def test_a_file_torn_by_a_stopped_call_is_put_back_by_the_next(tmp_path, caller, signum):
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    os.link(path, tmp_path / "elsewhere.dat")  # rewritten in place
    r = run_python(STOPPED.format(path=str(path), signum=int(signum), where="file", call=CALLS[caller]))
    assert r.returncode == -signum, r.stdout + r.stderr
    torn = path.read_bytes()
    assert torn != FIRST
    backups = [tmp_path / name for name in hidden(tmp_path)]
    assert [p.name.endswith(".bak") for p in backups] == [True] and backups[0].read_bytes() == FIRST
    call(caller, path)
    assert hidden(tmp_path) == []
    assert path.read_bytes() == rewrite_of(FIRST)
    assert torn not in on_disk(tmp_path)
    assert kept_copies(path) == ([FIRST] if caller in KEEPING else [])


# What a call does with entries named like the ones it makes: it removes
# only abandoned temporaries (regular files whose lock it can take) and puts
# back only its own file's abandoned backup.
@pytest.mark.parametrize("name, kind, stays", [
    (".foil.dat.vorlix-0123456789ab.tmp", "file", False),
    (".other.dat.vorlix-0123456789ab.tmp", "file", False),  # any file's temporary in the folder
    (".foil.dat.vorlix-0123456789ab.tmp", "locked file", True),  # its writer is at work
    (".foil.dat.vorlix-0123456789ab.tmp", "link", True),
    (".foil.dat.vorlix-0123456789ab.tmp", "folder", True),
    (".foil.dat.vorlix-0123456789AB.tmp", "file", True),  # not a name this project makes
    (".foil.dat.vorlix-0123456789a.tmp", "file", True),
    (".other.dat.vorlix-0123456789ab.bak", "file", True),  # another file's backup
    (".foil.dat.vorlix-0123456789ab.bak", "locked file", True),  # its rewrite is at work
])
def test_entries_named_like_ours(tmp_path, name, kind, stays):
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    entry = tmp_path / name
    held = None
    if kind == "link":
        entry.symlink_to(path)
    elif kind == "folder":
        entry.mkdir()
    else:
        entry.write_bytes(b"left here\n")
        if kind == "locked file":
            held = os.open(entry, os.O_RDONLY)
            fcntl.flock(held, fcntl.LOCK_EX)
    try:
        vm.ensure_airfoil_dat_format(path)
    finally:
        if held is not None:
            os.close(held)
    assert os.path.lexists(entry) == stays
    assert path.read_bytes() == rewrite_of(FIRST)


# ---------------------------------------------------------------- on disk when the call returns

NAMESPACE_CALLS = ("rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat")


@pytest.mark.parametrize("caller, setup", [
    ("get_airfoil_profile", "user's version"),
    ("ensure_airfoil_dat_format", "user's version"),
    ("get_airfoil_profile", "hard link"),
])
def test_everything_put_in_place_is_flushed_before_the_call_returns(tmp_path, caller, setup):
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    if setup == "hard link":
        os.link(path, tmp_path / "elsewhere.dat")
    log = tmp_path.parent / f"{tmp_path.name}.strace"
    code = f"from pathlib import Path\nimport vorlix_mesh as vm\npath = Path({str(path)!r})\n{CALLS[caller]}\n"
    r = run_child(["strace", "-f", "-qq", "-y", "-o", str(log),
                   "-e", "trace=fsync,fdatasync,pwrite64,write,ftruncate," + ",".join(NAMESPACE_CALLS),
                   sys.executable, "-c", code])
    assert r.returncode == 0, r.stderr
    lines = [line for line in log.read_text().splitlines() if str(tmp_path) in line and "resumed" not in line]
    log.unlink()
    folder = f"<{tmp_path}>)"
    changes = [k for k, line in enumerate(lines) if line.split("(")[0].split()[-1] in NAMESPACE_CALLS]
    flushes = [k for k, line in enumerate(lines) if "fsync(" in line and line.rstrip().endswith(folder + " = 0")]
    assert changes and flushes and max(flushes) > max(changes), "\n".join(lines)
    # Every file written is flushed after its last write.
    written = {}
    for k, line in enumerate(lines):
        name = line.split("(", 1)[1].split(">", 1)[0].split("<", 1)[-1] if "<" in line else None
        call_name = line.split("(")[0].split()[-1]
        if call_name in ("write", "pwrite64", "ftruncate"):
            written[name] = k
        elif call_name in ("fsync", "fdatasync") and name in written:
            written[name] = None
    assert [name for name, k in written.items() if k is not None] == [], "\n".join(lines)
    assert path.read_bytes() == rewrite_of(FIRST)
