"""The airfoil rewrites and the files around them: a save made through a
descriptor opened earlier, the file's owner, ACL and extended attributes,
hard links, what a stopped call leaves and the next call mends, and the
flushes that make a returned call durable."""
import errno
import fcntl
import hashlib
import json
import os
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
from vorlix_base import _airfoil as airfoil
from conftest import (DEFAULT_SIGNALS, acl_of, in_bind, require_tools, run_child, run_python, selig_text, set_acl,
                      user_xattrs)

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


# ---------------------------------------------------------------- a save through a descriptor open during the call

def leases_work(path):
    """Whether the caller gets a write lease on the file `path`."""
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


# Another program saves into the file in two parts through one descriptor:
# the first part is in when the call begins, the second comes later.  The
# call waits for that descriptor to close, as it waits for its turn in the
# folder.  Closed while it waits, the whole save is what the call keeps and
# rewrites (never the half file); still open when the wait ends, the file
# is left as it is, with EBUSY naming it, and the save lands whole.
@pytest.mark.parametrize("caller", list(CALLS))
@pytest.mark.parametrize("closed", ["while the call waits", "after the call"])
def test_a_save_in_two_parts_during_a_call(tmp_path, monkeypatch, private_state_folder, caller, closed):
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    if not leases_work(path):
        pytest.skip("the file system grants no leases here")
    half = len(SAVED) // 2
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, SAVED[:half], 0)
        halfway = path.read_bytes()

        def second_part():
            nonlocal fd
            save_through(fd, SAVED)
            os.close(fd)
            fd = -1

        if closed == "while the call waits":
            sleep = airfoil._files.time.sleep

            def waiting(seconds):
                if fd >= 0:
                    second_part()
                sleep(seconds)

            monkeypatch.setattr(airfoil._files.time, "sleep", waiting)
            call(caller, path)
            monkeypatch.undo()
            assert fd < 0
            assert path.read_bytes() == rewrite_of(SAVED)
            assert kept_copies(path) == ([SAVED] if caller in KEEPING else [])
        else:
            monkeypatch.setattr(airfoil, "ALONE_WAIT", 0.2)
            with pytest.raises(OSError) as info:
                call(caller, path)
            assert (info.value.errno, info.value.filename) == (errno.EBUSY, str(path))
            assert "open in another program" in info.value.strerror
            assert path.read_bytes() == halfway
            second_part()
            assert path.read_bytes() == SAVED
            assert kept_copies(path) == []
    finally:
        if fd >= 0:
            os.close(fd)
    assert halfway not in on_disk(tmp_path)
    assert hidden(tmp_path) == [] and records_left(private_state_folder) == []


@pytest.mark.parametrize("caller, names", [
    ("ensure_airfoil_dat_format", ["foil.dat"]),
    ("get_airfoil_profile", ["foil.dat", "foil.dat.orig"]),  # the second call's file is the first's output
])
def test_repeated_calls_leave_nothing_but_the_kept_version(tmp_path, caller, names):
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    for _ in range(2):
        call(caller, path)
    assert sorted(os.listdir(tmp_path)) == names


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
    first: the interpreter's own files may be out of nobody's reach), with
    a private state folder of nobody's own, removed afterwards."""
    state = tempfile.mkdtemp(prefix="vorlix-state-")
    os.chown(state, NOBODY, NOBODY)
    try:
        r = run_python(f"""
            import encodings.utf_8_sig
            import os
            from pathlib import Path
            import vorlix_mesh as vm
            os.setgroups([])
            os.setresgid({NOBODY}, {NOBODY}, {NOBODY})
            os.setresuid({NOBODY}, {NOBODY}, {NOBODY})
            {textwrap.indent(textwrap.dedent(code), " " * 12).strip()}
        """, cwd=cwd, env_extra={"XDG_STATE_HOME": state})
        private = Path(state, "vorlix_mesh")
        leftovers = [p.name for p in private.iterdir() if p.suffix != ".kept" and p.name != "key"] if private.is_dir() else []
    finally:
        shutil.rmtree(state)
    assert r.returncode == 0, r.stderr
    assert leftovers == []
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


# ---------------------------------------------------------------- a link at the staged name

# profiles/foil.dat a symbolic link to a file kept elsewhere:
# prepare_airfoil_profile follows it as get_airfoil_profile does.  The
# linked file found by its name is rewritten in place, its versions kept
# beside it; the link stays a link, and a later edit of the linked file is
# what both functions then see.  A source found elsewhere replaces the link
# and never goes through it: the linked file may be anybody's (a link a
# neighbour put in a shared profiles folder), and it is left as it is.
@pytest.mark.parametrize("source", ["the staged name", "a file elsewhere"])
def test_a_link_at_the_staged_name_is_followed(tmp_path, source):
    store, profiles = tmp_path / "store", tmp_path / "profiles"
    store.mkdir()
    profiles.mkdir()
    linked = store / "foil.dat"
    linked.write_bytes(FIRST)
    (profiles / "foil.dat").symlink_to(linked)
    elsewhere = tmp_path / "foil.dat"
    elsewhere.write_bytes(SAVED)
    token = "foil" if source == "the staged name" else str(elsewhere)
    vm.prepare_airfoil_profile(token, profiles_dir=str(profiles))
    assert os.listdir(profiles) == ["foil.dat"] and elsewhere.read_bytes() == SAVED
    if source == "a file elsewhere":
        assert not (profiles / "foil.dat").is_symlink() and (profiles / "foil.dat").read_bytes() == rewrite_of(SAVED)
        assert linked.read_bytes() == FIRST and os.listdir(store) == ["foil.dat"]
        return
    assert (profiles / "foil.dat").is_symlink()
    assert linked.read_bytes() == rewrite_of(FIRST) and kept_copies(linked) == [FIRST]
    linked.write_bytes(SAVED)  # the user's next version, saved in the linked file
    vm.prepare_airfoil_profile("foil", profiles_dir=str(profiles))
    assert linked.read_bytes() == rewrite_of(SAVED) and kept_copies(linked) == [FIRST, SAVED]
    before = os.stat(linked)
    assert vm.get_airfoil_profile("foil", profiles)["file_path"] == str(linked)
    assert linked.read_bytes() == rewrite_of(SAVED) and os.stat(linked).st_mtime_ns == before.st_mtime_ns
    assert (profiles / "foil.dat").is_symlink() and sorted(os.listdir(store)) == [
        "foil.dat", "foil.dat.orig", "foil.dat.orig.1"]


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
if signum != signal.SIGKILL:
    signal.signal(signum, signal.SIG_DFL)  # whatever the test run was started with


def stop():
    os.kill(os.getpid(), signum)


def ours(fd):
    info = os.fstat(fd)
    return (info.st_dev, info.st_ino) == (target.st_dev, target.st_ino)


def before(module, name, when):
    # `when(*args)` is looked at before each call of module.name.
    real = getattr(module, name)
    setattr(module, name, lambda *args, **kwargs: (when(*args), real(*args, **kwargs))[1])


if where == "kept copy":
    # The kept copy is complete in its temporary, not yet given its attributes.
    _files.carry_attributes = lambda *args: stop()
elif where == "copy's link":
    # The copy listed in the record, not yet linked to its name.
    before(os, "link", lambda source, name: ".orig" in name and stop())
elif where == "copy's temporary":
    # The copy linked to its name, its temporary not yet removed.
    before(os, "unlink", lambda name: ".vorlix-" in name and stop())
elif where == "copy's record":
    # The record listing the copy complete in its temporary, not yet renamed.
    before(os, "rename", lambda source, name: name.endswith(".kept") and stop())
elif where == "cut":
    # The rewrite written whole (padded to the old length), not yet cut.
    before(os, "ftruncate", lambda fd, length: ours(fd) and stop())
elif where == "write":
    # The record on disk, not a byte of the rewrite written.
    before(os, "pwrite", lambda fd, data, at: ours(fd) and stop())
else:
    # The rewrite written over the file up to a page boundary, where the
    # kernel ends a write for SIGKILL.
    write_over = _airfoil._write_over

    def torn(fd, data):
        if ours(fd):
            page = os.sysconf("SC_PAGE_SIZE")
            os.pwrite(fd, data[: (len(data) - 1) // page * page], 0)
            stop()
        write_over(fd, data)

    _airfoil._write_over = torn
{call}
print("not stopped")
"""


def stop_in(where, caller, path, signum=signal.SIGKILL, call=None):
    r = run_python(STOPPED.format(path=str(path), signum=int(signum), where=where, call=call or CALLS[caller]))
    assert r.returncode == -signum, r.stdout + r.stderr


def records_left(state_folder):
    """The caller's records of rewrites under way (what a stop leaves) and
    the temporaries of records; the records of kept copies and the key of
    temporaries' names stay."""
    return [name for name in os.listdir(state_folder / "vorlix_mesh") if not name.endswith(".kept") and name != "key"]


# A call stopped while it keeps the user's version or writes its record:
# the next call removes what the stop left beside the file and in the state
# folder, and keeps the version once, whichever step the stop came after.
@pytest.mark.parametrize("where", ["kept copy", "copy's record", "copy's link", "copy's temporary"])
@pytest.mark.parametrize("caller", KEEPING)
def test_what_a_stopped_call_leaves_goes_with_the_next_and_the_version_is_kept_once(
        tmp_path, private_state_folder, caller, where):
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    stop_in(where, caller, path)
    assert path.read_bytes() == FIRST
    assert [name.endswith(".tmp") for name in hidden(tmp_path)] == [True]
    call(caller, path)
    assert hidden(tmp_path) == [] and records_left(private_state_folder) == []
    assert path.read_bytes() == rewrite_of(FIRST)
    assert sorted(os.listdir(tmp_path)) == ["foil.dat", "foil.dat.orig"]
    assert kept_copies(path) == [FIRST]


def trimmed(data, rows=2):
    """`data` with its last `rows` rows deleted, as an editor saves it."""
    return b"".join(data.splitlines(keepends=True)[:-rows])


def like_the_rewrite(data, rewrite):
    """`data` with one digit changed to the digit the rewrite has at that
    offset: a one-digit edit saved in place that, byte for byte, the write
    of the rewrite could also have made."""
    at = next(k for k, (a, b) in enumerate(zip(data, rewrite))
              if a != b and chr(a).isdigit() and chr(b).isdigit() and k > data.index(b"\n"))
    return data[:at] + rewrite[at:at + 1] + data[at + 1:]


# A call killed as it writes the rewrite over the file (SIGKILL, which
# alone can stop that write midway: the kernel ends it at a page boundary):
# the next call on the file puts the version back and rewrites it, by the
# record in the caller's state folder.  A save the user makes before that
# next call (written into the file, renamed over it, the old text cut short
# in place, or one digit changed to the rewrite's digit at that offset,
# every byte of which the torn write could also have left) is what the
# next call finds, keeps and rewrites; the record's version never
# overwrites it.
@pytest.mark.parametrize("where, then", [
    ("file", "next call"),
    ("file", "save in place"),
    ("file", "save by rename"),
    ("file", "trimmed in place"),
    ("write", "one digit like the rewrite"),
])
@pytest.mark.parametrize("caller", list(CALLS))
def test_a_file_torn_by_a_stopped_call_is_mended_by_the_next(tmp_path, private_state_folder, caller, where, then):
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    stop_in(where, caller, path)
    torn = path.read_bytes()
    assert (torn == FIRST) == (where == "write") and hidden(tmp_path) == []
    assert records_left(private_state_folder) != []
    saved = {"trimmed in place": trimmed(FIRST),
             "one digit like the rewrite": like_the_rewrite(FIRST, rewrite_of(FIRST))}.get(then, SAVED)
    if then in ("save in place", "trimmed in place", "one digit like the rewrite"):
        path.write_bytes(saved)
    elif then == "save by rename":
        (tmp_path / "editor").write_bytes(saved)
        os.replace(tmp_path / "editor", path)
    call(caller, path)
    assert records_left(private_state_folder) == [] and hidden(tmp_path) == []
    assert torn == FIRST or torn not in on_disk(tmp_path)
    if then == "next call":
        assert path.read_bytes() == rewrite_of(FIRST)
        assert kept_copies(path) == ([FIRST] if caller in KEEPING else [])
    else:
        assert path.read_bytes() == rewrite_of(saved)
        assert kept_copies(path) == ([FIRST, saved] if caller in KEEPING else [])


def reach_again(how, tmp_path, case):
    """The folder `case` reached by another path, as `how` says; returns
    that path, or for a bind mount (which lives in a child's mount
    namespace) the folder it is mounted on."""
    if how == "renamed":
        os.rename(case, tmp_path / "case2")
        return tmp_path / "case2"
    if how == "moved, a link left at its old path":
        (tmp_path / "elsewhere").mkdir()
        os.rename(case, tmp_path / "elsewhere" / "case")
        case.symlink_to(tmp_path / "elsewhere" / "case")
        return case
    if how == "through a link to it":
        (tmp_path / "link").symlink_to(case)
        return tmp_path / "link"
    (tmp_path / "mount").mkdir()
    return tmp_path / "mount"


def call_through(how, caller, case, folder):
    """The call on "foil.dat" of `folder` (reach_again's); a bind mount of
    `case` on it is made in a mount namespace of the call's own."""
    if how != "through a bind mount":
        call(caller, folder / "foil.dat")
        return
    code = DEFAULT_SIGNALS + f"from pathlib import Path\nimport vorlix_mesh as vm\npath = Path({str(folder / 'foil.dat')!r})\n" \
        + CALLS[caller] + "\n"
    r = run_child([*in_bind(case, folder), sys.executable, "-c", code])
    assert r.returncode == 0, r.stdout + r.stderr


REACHED = ["renamed", "moved, a link left at its old path", "through a link to it", "through a bind mount"]


# The caller's record of a rewrite belongs to the file's folder, not to its
# path: a write killed midway is mended by the next call however the folder
# is reached then (renamed, moved within its disk, through a link or a bind
# mount), and the version it kept is not kept again.
@pytest.mark.parametrize("how", REACHED)
@pytest.mark.parametrize("caller", list(CALLS))
def test_a_torn_file_is_mended_however_its_folder_is_reached_next(tmp_path, private_state_folder, caller, how):
    if how == "through a bind mount":
        in_bind(tmp_path, tmp_path)  # skipped, with the reason, where no bind mount can be had
    case = tmp_path / "case"
    case.mkdir()
    (case / "foil.dat").write_bytes(FIRST)
    stop_in("file", caller, case / "foil.dat")
    torn = (case / "foil.dat").read_bytes()
    assert torn != FIRST and records_left(private_state_folder) != []
    folder = reach_again(how, tmp_path, case)
    call_through(how, caller, case, folder)
    files = folder if how != "through a bind mount" else case
    path = files / "foil.dat"
    assert records_left(private_state_folder) == [] and hidden(files) == []
    assert path.read_bytes() == rewrite_of(FIRST) and torn not in on_disk(files)
    assert kept_copies(path) == ([FIRST] if caller in KEEPING else [])


# The record of the copies kept follows the folder too: the version a call
# kept (or was keeping when it was stopped) is not kept again by a call
# through the folder's new path, be it still in the file or put back by the
# user.
@pytest.mark.parametrize("where", ["copy's temporary", "write", "put back by the user"])
@pytest.mark.parametrize("caller", KEEPING)
def test_a_kept_version_is_not_kept_again_once_its_folder_is_renamed(tmp_path, private_state_folder, caller, where):
    case = tmp_path / "case"
    case.mkdir()
    (case / "foil.dat").write_bytes(FIRST)
    if where == "put back by the user":
        call(caller, case / "foil.dat")
    else:
        stop_in(where, caller, case / "foil.dat")
    os.rename(case, tmp_path / "case2")
    path = tmp_path / "case2" / "foil.dat"
    path.write_bytes(FIRST)
    call(caller, path)
    assert path.read_bytes() == rewrite_of(FIRST) and kept_copies(path) == [FIRST]
    assert hidden(path.parent) == [] and records_left(private_state_folder) == []


def previous_release_name(folder, kind):
    """The name the previous release gave its record of "foil.dat" in `folder`:
    a hash of the folder's path and the file's name."""
    where = os.fsencode(os.path.realpath(folder)) + b"\0foil.dat"
    return f"airfoil-{hashlib.sha256(where).hexdigest()[:32]}.{kind}"


def as_previous_release(state, folder, kind):
    """The one record `kind` in `state` written again as the previous release
    wrote it: named by the folder's path, telling the path and the folder's
    inode (a record of a rewrite: that head line, then the version and its
    rewrite); the record goes."""
    [entry] = [p for p in state.iterdir() if p.name.endswith("." + kind)]
    head, newline, rest = entry.read_bytes().partition(b"\n")
    record = json.loads(head)
    del record["folder_id"]
    record.update(folder=os.path.realpath(folder), folder_ino=os.stat(folder).st_ino)
    (state / previous_release_name(folder, kind)).write_bytes(json.dumps(record).encode() + newline + rest)
    entry.unlink()


# Records left by the previous release (named by the folder's path) are
# still settled where the folder is at that path: a torn write is mended,
# a kept version is not kept again, and the kept copies' record goes under
# its present name (its listing then follows the folder when it is
# renamed).  A stopped writer's temporary of such a record goes with it.
@pytest.mark.parametrize("record", ["rewrite", "kept"])
def test_the_previous_releases_records_are_settled_at_their_folders_path(tmp_path, monkeypatch, record):
    state = tmp_path / "state"
    state.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_STATE_HOME", str(state))
    case = tmp_path / "case"
    case.mkdir()
    path = case / "foil.dat"
    path.write_bytes(FIRST)
    if record == "rewrite":
        stop_in("file", "get_airfoil_profile", path)
        assert path.read_bytes() != FIRST
    else:
        call("get_airfoil_profile", path)
        path.write_bytes(FIRST)
    as_previous_release(state / "vorlix_mesh", case, record)
    (state / "vorlix_mesh" / previous_release_name(case, "new")).write_bytes(b"{")
    call("get_airfoil_profile", path)
    assert path.read_bytes() == rewrite_of(FIRST) and kept_copies(path) == [FIRST] and hidden(case) == []
    left = sorted(name.rpartition(".")[2] for name in os.listdir(state / "vorlix_mesh"))
    assert left == ["kept", "key"]
    assert previous_release_name(case, "kept") not in os.listdir(state / "vorlix_mesh")
    os.rename(case, tmp_path / "case2")
    path = tmp_path / "case2" / "foil.dat"
    path.write_bytes(FIRST)
    call("get_airfoil_profile", path)
    assert kept_copies(path) == [FIRST]


BIG = selig_text("big", n_side=200).encode()  # two pages and more, longer than its rewrite


def pieces(*texts):
    """512-byte pieces taken in turn from `texts` (what a power loss can
    leave of a write of one over the other)."""
    size = len(texts[0])
    return b"".join(texts[(at // 512) % len(texts)][at:at + 512] for at in range(0, size, 512))


def one_digit_changed(data):
    at = next(k for k in range(len(data) // 3, len(data)) if chr(data[k]).isdigit())
    return data[:at] + str((int(chr(data[at])) + 1) % 10).encode() + data[at + 1:]


# What a stop can leave of the write of the rewrite over a version longer
# than a page, or of the put-back of the version over that write: whole
# pages (SIGKILL) or sectors (a power loss) of either text.  The owner's
# next call puts the version back by its record and rewrites it, keeping it
# once.  The same file with one digit edited afterwards is a save: kept as
# a version of its own and rewritten, never overwritten by the record's.
@pytest.mark.parametrize("left, mended", [
    (lambda old, padded: padded[:4096] + old[4096:], True),
    (lambda old, padded: pieces(old, padded), True),
    (lambda old, padded: pieces(padded, old), True),
    (lambda old, padded: old[:4096] + padded[4096:], True),
    (lambda old, padded: one_digit_changed(padded[:4096] + old[4096:]), False),
    (lambda old, padded: one_digit_changed(pieces(old, padded)), False),
], ids=["first page written", "sectors of both", "sectors of both, the rewrite's first",
        "version put back over its first page", "first page written, then a digit edited",
        "sectors of both, then a digit edited"])
def test_what_a_stop_leaves_of_a_write_of_pages(tmp_path, private_state_folder, left, mended):
    path = tmp_path / "foil.dat"
    path.write_bytes(BIG)
    stop_in("write", "get_airfoil_profile", path)
    assert path.read_bytes() == BIG and records_left(private_state_folder) != []
    padded = rewrite_of(BIG).ljust(len(BIG), b"\n")
    found = left(BIG, padded)
    assert len(found) == len(BIG) and found not in (BIG, padded)
    path.write_bytes(found)
    call("get_airfoil_profile", path)
    assert records_left(private_state_folder) == [] and hidden(tmp_path) == []
    if mended:
        assert path.read_bytes() == rewrite_of(BIG)
        assert kept_copies(path) == [BIG]
    else:
        assert path.read_bytes() == rewrite_of(found)
        assert kept_copies(path) == [BIG, found]


SIGNALLED = """
import errno, os, signal
from pathlib import Path
import vorlix_mesh as vm

path = Path({path!r})
target = os.stat(path)


def ours(fd):
    info = os.fstat(fd)
    return (info.st_dev, info.st_ino) == (target.st_dev, target.st_ino)


{setup}
try:
    {call}
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
"""

# Stops sent to the whole process from inside the call, as Ctrl-C or `kill`
# sends them: any thread of it (NumPy's too) may take them.
KILL_AT_THE_WRITE = """
real_pwrite = os.pwrite


def pwrite(fd, data, at):
    if ours(fd):
        os.kill(os.getpid(), {signum})
    return real_pwrite(fd, data, at)


os.pwrite = pwrite
"""


def signalled(path, call, setup="", prefix=()):
    code = DEFAULT_SIGNALS + textwrap.dedent(SIGNALLED).format(path=str(path), setup=setup, call=call)
    return run_child([*prefix, sys.executable, "-c", code])


# SIGINT, SIGTERM and SIGHUP arriving as the rewrite is written over the
# file: into the write's own system call (strace), or sent to the process
# from there.  None of them stops the write: each is acted on once the cut
# is on disk, so the file holds the whole rewrite, the version is kept, no
# record is left, and then the process ends by the signal or (Ctrl-C) the
# call raises KeyboardInterrupt.
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
@pytest.mark.parametrize("how", ["into the write", "to the process"])
@pytest.mark.parametrize("caller", ["get_airfoil_profile", "ensure_airfoil_dat_format"])
def test_a_signal_at_the_write_comes_after_it(tmp_path, private_state_folder, caller, how, signum):
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    if how == "into the write":
        if shutil.which("strace") is None:
            pytest.skip("strace is not installed")
        name = signal.Signals(signum).name
        prefix = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", str(path.resolve()), "-e", "trace=pwrite64",
                  "-e", f"inject=pwrite64:signal={name}:when=1"]
        r = signalled(path, CALLS[caller], prefix=prefix)
    else:
        r = signalled(path, CALLS[caller], setup=KILL_AT_THE_WRITE.format(signum=int(signum)))
    if signum == signal.SIGINT:
        assert (r.stdout, r.returncode) == ("interrupted\n", 0), r.stderr
    else:
        assert (r.stdout, r.returncode) == ("", -signum), r.stderr
    assert path.read_bytes() == rewrite_of(FIRST)
    assert kept_copies(path) == ([FIRST] if caller in KEEPING else [])
    assert hidden(tmp_path) == [] and records_left(private_state_folder) == []


# Two Ctrl-Cs in one call: both during the write, or one during a write
# that fails halfway (an I/O error) and one while the version is put back.
# The call ends with one KeyboardInterrupt once the file holds the rewrite,
# or the version whole again; the next call finds no record, and the
# version is kept once.
TWO_CTRL_CS = """
real_pwrite, real_fsync = os.pwrite, os.fsync
writes = []


def pwrite(fd, data, at):
    if ours(fd):
        writes.append(bytes(data))
        os.kill(os.getpid(), signal.SIGINT)
        if {fail} and len(writes) == 1:
            real_pwrite(fd, bytes(data)[: len(data) // 2], at)
            raise OSError(errno.EIO, "Input/output error")
    return real_pwrite(fd, data, at)


def fsync(fd):
    if ours(fd) and not {fail}:
        os.kill(os.getpid(), signal.SIGINT)
    return real_fsync(fd)


os.pwrite, os.fsync = pwrite, fsync
"""


@pytest.mark.parametrize("fail", [False, True])
def test_two_ctrl_cs_in_one_call(tmp_path, private_state_folder, fail):
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    r = signalled(path, CALLS["get_airfoil_profile"], setup=TWO_CTRL_CS.format(fail=fail))
    assert (r.stdout, r.returncode) == ("interrupted\n", 0), r.stderr
    assert path.read_bytes() == (FIRST if fail else rewrite_of(FIRST))
    assert hidden(tmp_path) == [] and records_left(private_state_folder) == []
    call("get_airfoil_profile", path)
    assert path.read_bytes() == rewrite_of(FIRST)
    assert sorted(os.listdir(tmp_path)) == ["foil.dat", "foil.dat.orig"]
    assert kept_copies(path) == [FIRST]


# A rewrite from 200 points to 150 killed once it is written, before its
# cut: the file holds the 150 new rows and blank lines, never old rows
# after them.  Every reader takes it for the 150-point profile: the
# extension's reader, a caller without the record (another state home)
# asking for 150 points (nothing to do, nothing kept) or for 200 (the
# 150-point profile resampled, nothing kept); and the owner's next call
# cuts the padding by its record, or rewrites what the other caller wrote.
@pytest.mark.parametrize("reader", [None, "prepare_airfoil_profile at 150", "get_airfoil_profile"])
def test_a_rewrite_stopped_before_its_cut_reads_as_the_new_profile(tmp_path, private_state_folder, monkeypatch, reader):
    folder = tmp_path / "profiles"
    folder.mkdir()
    path = folder / "foil.dat"
    path.write_bytes(rewrite_of(FIRST, 200))
    new = rewrite_of(path.read_bytes(), 150)
    (tmp_path / "new.dat").write_bytes(new)
    owner = "vm.ensure_airfoil_dat_format(path, target_points=150)"
    stop_in("cut", None, path, call=owner)
    left = path.read_bytes()
    assert left == new.ljust(len(rewrite_of(FIRST, 200)), b"\n") and len(left) > len(new)
    assert np.array_equal(vm._parse_uiuc_dat_points(path)[1], vm._parse_uiuc_dat_points(tmp_path / "new.dat")[1])
    with monkeypatch.context() as m:
        m.setenv("XDG_STATE_HOME", str(tmp_path / "another state home"))
        if reader == "prepare_airfoil_profile at 150":
            vm.prepare_airfoil_profile(str(path), profiles_dir=str(folder), target_points=150)
            assert path.read_bytes() == left  # the program's output: left as it is
        elif reader == "get_airfoil_profile":
            vm.get_airfoil_profile(str(path), folder)
            assert path.read_bytes() == rewrite_of(new, 200)
    eval(owner)
    assert airfoil.normalised_rows(path.read_bytes()) == 150 and records_left(private_state_folder) == []
    if reader != "get_airfoil_profile":
        assert path.read_bytes() == new
    assert os.listdir(folder) == ["foil.dat"]  # nothing kept as a version of the user's


@pytest.fixture
def full_state_disk(tmp_path, monkeypatch):
    """The caller's state home on a small tmpfs, filled up (by the file
    "filler") once the caller's key is in it; yields (home, filler)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount, umount = require_tools("mount", "umount")
    home = tmp_path / "state home"
    home.mkdir()
    r = run_child([mount, "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", str(home)])
    if r.returncode:
        pytest.skip(f"no tmpfs here: {r.stderr}")
    try:
        monkeypatch.setenv("XDG_STATE_HOME", str(home))
        first = tmp_path / "first.dat"
        first.write_bytes(FIRST)
        vm.ensure_airfoil_dat_format(first)  # the key made while there is room
        filler = home / "filler"
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as exc:
            assert exc.errno == errno.ENOSPC
        finally:
            os.close(fd)
        yield home, filler
    finally:
        run_child([umount, str(home)])


# A full state disk stops the call before the file or anything beside it
# changes, with an error that names the state folder's entry, not the
# profile on its disk with room; once there is room again, the next call
# keeps the version once and rewrites the file.
@pytest.mark.parametrize("caller", list(CALLS))
def test_a_full_state_disk(full_state_disk, tmp_path, caller):
    home, filler = full_state_disk
    folder = tmp_path / "profiles"
    folder.mkdir()
    path = folder / "foil.dat"
    path.write_bytes(FIRST)
    with pytest.raises(OSError) as info:
        call(caller, path)
    assert info.value.errno == errno.ENOSPC
    assert info.value.filename.startswith(str(home / "vorlix_mesh") + os.sep)
    assert f"private state folder {home / 'vorlix_mesh'}" in info.value.strerror
    assert path.read_bytes() == FIRST and os.listdir(folder) == ["foil.dat"]
    assert records_left(home) == []
    filler.unlink()
    call(caller, path)
    assert path.read_bytes() == rewrite_of(FIRST) and hidden(folder) == [] and records_left(home) == []
    assert sorted(os.listdir(folder)) == ["foil.dat"] + (["foil.dat.orig"] if caller in KEEPING else [])


# What a call does with entries named like the ones it makes: it removes
# only the caller's own abandoned temporaries (regular files whose name
# carries the caller's tag and whose lock it can take); a lookalike name, a
# neighbour's entry or a backup-looking entry beside the file is never
# touched or read.
OWN = "own"  # a temporary's name tagged under the caller's key


@pytest.mark.parametrize("name, kind, stays", [
    ((OWN, "foil.dat"), "file", False),
    ((OWN, "other.dat"), "file", False),  # any file's temporary in the folder
    ((OWN, "foil.dat"), "locked file", True),  # its writer is at work
    ((OWN, "foil.dat"), "link", True),
    (".foil.dat.vorlix-0123456789ab.tmp", "file", True),  # no tag of the caller's
    (".foil.dat.vorlix-0123456789AB.tmp", "file", True),  # not a name this project makes
    (".foil.dat.vorlix-0123456789a.tmp", "file", True),
    (".foil.dat.vorlix-0123456789ab.bak", "file", True),
])
def test_entries_named_like_ours(tmp_path, name, kind, stays):
    from vorlix_base import _files

    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    if isinstance(name, tuple):
        name = _files.temporary_name(name[1], _files._temporary_key())
    entry = tmp_path / name
    held = None
    if kind == "link":
        entry.symlink_to(path)
    else:
        entry.write_bytes(SAVED)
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


# ---------------------------------------------------------------- a folder others may write

ROOTS = selig_text("root's version", n_side=13).encode()
THEIRS = selig_text("the neighbour's", n_side=17).encode()


@pytest.fixture(params=[0o1777, 0o2775], ids=["1777", "2775"])
def neighbours_folder(request):
    """A folder of root's that the user nobody may write too: open to all
    (sticky) or to nobody's group (set-group-id), holding root's 0644
    e387.dat."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as a neighbour in a child")
    folder = Path(tempfile.mkdtemp(prefix="vorlix-shared-"))
    os.chown(folder, 0, NOBODY)
    folder.chmod(request.param)
    (folder / "e387.dat").write_bytes(ROOTS)
    (folder / "e387.dat").chmod(0o644)
    yield folder
    shutil.rmtree(folder)


@pytest.mark.parametrize("caller", list(CALLS))
def test_a_backup_a_neighbour_plants_never_reaches_roots_file(neighbours_folder, caller):
    path = neighbours_folder / "e387.dat"
    as_nobody(f"Path({str(neighbours_folder)!r}, '.e387.dat.vorlix-0123456789ab.bak').write_bytes({THEIRS!r})",
              cwd=neighbours_folder)
    call(caller, path)
    assert path.read_bytes() == rewrite_of(ROOTS, name="e387.dat")
    assert kept_copies(path) == ([ROOTS] if caller in KEEPING else [])


def test_a_copy_a_neighbour_plants_never_stands_for_roots_version(neighbours_folder):
    path = neighbours_folder / "e387.dat"
    planted = neighbours_folder / "e387.dat.orig"
    as_nobody(f"Path({str(planted)!r}).write_bytes({ROOTS!r})", cwd=neighbours_folder)
    vm.get_airfoil_profile(str(path), neighbours_folder)
    own = neighbours_folder / "e387.dat.orig.1"
    assert own.read_bytes() == ROOTS and own.stat().st_uid == 0
    as_nobody(f"Path({str(planted)!r}).unlink()", cwd=neighbours_folder)
    path.write_bytes(ROOTS)  # the same version once more: kept already, in root's own copy
    vm.get_airfoil_profile(str(path), neighbours_folder)
    assert sorted(os.listdir(neighbours_folder)) == ["e387.dat", "e387.dat.orig.1"]
    assert own.read_bytes() == ROOTS


def planted_with_inode(folder, data, ino):
    """Files of `data` made by the user nobody (a forked child) in `folder`
    until one gets the inode number `ino`; that one named e387.dat.orig,
    the others removed.  Whether one got it."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setresgid(NOBODY, NOBODY, NOBODY)
            os.setresuid(NOBODY, NOBODY, NOBODY)
            tried = []
            for k in range(2000):
                name = os.path.join(folder, f"x{k}")
                with open(name, "wb") as f:
                    f.write(data)
                if os.stat(name).st_ino == ino:
                    os.rename(name, os.path.join(folder, "e387.dat.orig"))
                    code = 0
                    break
                tried.append(name)
            for name in tried:
                os.unlink(name)
        finally:
            os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0


def test_a_removed_folders_record_never_vouches_for_a_copy_in_the_next(neighbours_folder):
    """A folder's records outlive it; the next folder made may get its inode
    number, and a neighbour's file there the inode number of the copy the
    record lists.  Neither may pass for root's kept version."""
    path = neighbours_folder / "e387.dat"
    vm.get_airfoil_profile(str(path), neighbours_folder)
    copy = neighbours_folder / "e387.dat.orig"
    folder_ino, copy_ino = neighbours_folder.stat().st_ino, copy.stat().st_ino
    mode = stat.S_IMODE(neighbours_folder.stat().st_mode)
    # ext4 gives an inode number again at once only within the second it
    # was freed: all of it done early in a second of its own.
    time.sleep(1.02 - time.time() % 1)
    shutil.rmtree(neighbours_folder)
    made = []
    try:
        while len(made) < 500 and (not made or made[-1].stat().st_ino != folder_ino):
            made.append(Path(tempfile.mkdtemp(prefix="vorlix-shared-")))
        folder = made.pop()
        for other in made:  # their inode numbers free again for the neighbour's files
            shutil.rmtree(other)
        made = [folder]
        os.chown(folder, 0, NOBODY)
        folder.chmod(mode)
        if folder.stat().st_ino != folder_ino or not planted_with_inode(folder, ROOTS, copy_ino):
            pytest.skip("no inode number of the removed folder's came again")
        (folder / "e387.dat").write_bytes(ROOTS)
        vm.get_airfoil_profile(str(folder / "e387.dat"), folder)
        own = folder / "e387.dat.orig.1"
        assert own.read_bytes() == ROOTS and own.stat().st_uid == 0
    finally:
        neighbours_folder.mkdir()  # for the fixture to remove
        for folder in made:
            shutil.rmtree(folder)


# ---------------------------------------------------------------- a disk that shows one owner for every file

@pytest.fixture
def one_owner_disk(tmp_path):
    """An NTFS file system mounted by root through ntfs-3g with its
    defaults: every file root's, mode 0777, whoever made it."""
    if os.geteuid() != 0:
        pytest.skip("an NTFS disk on a loop device needs root")
    mkntfs, ntfs_3g, losetup, umount = require_tools("mkntfs", "ntfs-3g", "losetup", "umount")
    if not os.path.exists("/dev/fuse"):
        pytest.skip("an NTFS disk needs /dev/fuse")
    image = tmp_path / "ntfs.img"
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    r = run_child([mkntfs, "-F", "-Q", "-q", str(image)])
    if r.returncode:
        pytest.skip(f"mkntfs failed: {r.stderr}")
    r = run_child([losetup, "-f", "--show", str(image)])
    if r.returncode:
        pytest.skip(f"no loop device: {r.stderr}")
    loop = r.stdout.strip()
    where = Path(tempfile.mkdtemp(prefix="vorlix-ntfs-"))
    try:
        r = run_child([ntfs_3g, loop, str(where)])
        if r.returncode:
            pytest.skip(f"ntfs-3g cannot mount here: {r.stderr}")
        try:
            yield where
        finally:
            run_child([umount, str(where)])
    finally:
        run_child([losetup, "-d", loop])
        where.rmdir()


@pytest.mark.parametrize("user", ["nobody", "root"])
def test_calls_on_a_one_owner_disk_add_no_copies(one_owner_disk, real_airfoil, user):
    path = one_owner_disk / "e387.dat"
    shutil.copyfile(real_airfoil("e387.dat"), path)
    assert path.stat().st_uid == 0 and path.stat().st_mode & 0o777 == 0o777
    code = f"""
        path = Path({str(path)!r})
        for n in [200, 150] * 3 + [200]:
            vm.prepare_airfoil_profile(str(path), profiles_dir=str(path.parent), target_points=n)
    """
    if user == "nobody":
        as_nobody(code, cwd=one_owner_disk)
    else:
        exec(textwrap.dedent(code), {"Path": Path, "vm": vm})
    assert sorted(os.listdir(one_owner_disk)) == ["e387.dat", "e387.dat.orig"]
    assert (one_owner_disk / "e387.dat.orig").read_bytes() == real_airfoil("e387.dat").read_bytes()
    assert airfoil.normalised_rows(path.read_bytes()) == 200


# ---------------------------------------------------------------- on disk when the call returns

NAMESPACE_CALLS = ("rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat")


@pytest.mark.parametrize("caller, setup", [
    ("get_airfoil_profile", "user's version"),
    ("ensure_airfoil_dat_format", "user's version"),
    ("get_airfoil_profile", "hard link"),
])
def test_everything_put_in_place_is_flushed_before_the_call_returns(tmp_path, caller, setup):
    strace, = require_tools("strace")
    path = tmp_path / "foil.dat"
    path.write_bytes(FIRST)
    if setup == "hard link":
        os.link(path, tmp_path / "elsewhere.dat")
    log = tmp_path.parent / f"{tmp_path.name}.strace"
    code = f"from pathlib import Path\nimport vorlix_mesh as vm\npath = Path({str(path)!r})\n{CALLS[caller]}\n"
    r = run_child([strace, "-f", "-qq", "-y", "-o", str(log),
                   "-e", "trace=fsync,fdatasync,pwrite64,write,ftruncate," + ",".join(NAMESPACE_CALLS),
                   sys.executable, "-c", code])
    assert r.returncode == 0, r.stderr
    lines = [line for line in log.read_text().splitlines() if str(tmp_path) in line and "resumed" not in line]
    log.unlink()
    folder = f"<{tmp_path}>)"
    changes = [k for k, line in enumerate(lines) if line.split("(")[0].split()[-1] in NAMESPACE_CALLS]
    flushes = [k for k, line in enumerate(lines) if "fsync(" in line and line.rstrip().endswith(folder + " = 0")]
    # A file rewritten in place changes no entry of the folder.
    assert not changes or (flushes and max(flushes) > max(changes)), "\n".join(lines)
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
