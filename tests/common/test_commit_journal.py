"""The commit journal (common/commit_journal.h) through its C++ check: a
commit stopped at any step (the process ends as by SIGKILL, nothing undone)
is rolled back by the writer's next write of its files, also from the other
folder of a set spread over two; a commit failing in the process puts
everything back; a file the user changed since the stop is left as the user
has it; a file rewritten in place is put back by what it holds, not by its
time stamps. Journals live in the writer's private state folder: whatever a
neighbour leaves in the output folder under our names is never followed,
never removed and never stops a write."""
import fcntl
import os
import subprocess

import pytest
from conftest import in_bind

FILES = {"a": "old a", "b": "old b", "c": "old c"}
# What each way of changing commits: renamed files may be new (d), rewritten
# ones exist. New contents have the old sizes, as a rescaled mesh's may.
COMMITS = {"renamed": ["a=new a", "b=new b", "d=new d"], "rewritten": ["a=new a", "b=new b", "c=new c"]}
STOPS = {"renamed": ["begin", "file1", "file2", "file3", "point"],
         "rewritten": ["begin", "data1", "file1", "data2", "file3", "point"]}


@pytest.fixture
def state(tmp_path, monkeypatch):
    folder = tmp_path / "state"
    monkeypatch.setenv("XDG_STATE_HOME", str(folder))
    return folder / "vorlix_mesh"


@pytest.fixture
def folder(tmp_path, state):
    out = tmp_path / "out"
    out.mkdir()
    for name, text in FILES.items():
        (out / name).write_text(text)
    (out / "a_link").hardlink_to(out / "a")  # sees what the inode holds
    return out


def contents(folder):
    return {p.name: p.read_text() for p in folder.iterdir() if not p.name.startswith(".") and p.name != "a_link"}


def hidden(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


def committed(how):
    return {**FILES, **dict(arg.split("=") for arg in COMMITS[how])}


def commit(cpp_checks, stop, how, args):
    return cpp_checks("commit_journal_check", "", "commit", stop, how, *map(str, args))


def recover(cpp_checks, folder, *names):
    return cpp_checks("commit_journal_check", "", "recover", str(folder), *names)


def kept(state):
    """What the state folder keeps besides the key of the writer's
    temporaries: journals and backup copies."""
    return sorted(n for n in os.listdir(state) if n != "key")


def journal_of(state):
    """The one journal in the state folder ("....committed" past its commit point)."""
    [journal] = [p for p in state.glob("commit-*") if p.suffix in (".journal", ".committed")]
    return journal


@pytest.mark.parametrize("how, stop", [(how, stop) for how in COMMITS for stop in STOPS[how]])
def test_a_stopped_commit_is_rolled_back_by_the_next_writer(cpp_checks, folder, state, how, stop):
    inode = (folder / "a").stat().st_ino
    times = {name: (folder / name).stat().st_mtime_ns for name in FILES}
    commit(cpp_checks, stop, how, [folder / arg for arg in COMMITS[how]])
    assert journal_of(state)
    if stop.startswith("data"):
        # A power cut after the data went down and before the file's time
        # did: the file holds the new bytes at the old size and time.
        name = "ab"[int(stop[-1]) - 1]
        os.utime(folder / name, ns=(times[name], times[name]))
    names = [arg.split("=")[0] for arg in COMMITS[how]]
    # The writer of any one of the files settles the whole commit.
    assert recover(cpp_checks, folder, names[-1]) == ""
    # Stopped after the commit point, the commit stands.
    assert contents(folder) == (committed(how) if stop == "point" else FILES)
    assert hidden(folder) == [] and kept(state) == []
    # Put back, or rewritten in place: the file's other link sees what it holds.
    if how == "rewritten" or stop != "point":
        assert (folder / "a_link").read_text() == (folder / "a").read_text()
    if how == "rewritten":
        assert (folder / "a").stat().st_ino == inode


@pytest.mark.parametrize("after", [0, 1, 3])
@pytest.mark.parametrize("how", COMMITS)
def test_a_commit_failing_in_the_process_puts_everything_back(cpp_checks, folder, state, how, after):
    out = commit(cpp_checks, f"fail{after}", how, [folder / arg for arg in COMMITS[how]])
    assert out == ""  # no backup left unrestored
    assert contents(folder) == FILES
    assert hidden(folder) == [] and kept(state) == []
    assert (folder / "a_link").read_text() == "old a"


@pytest.mark.parametrize("stop", ["begin", "file1", "point"])
@pytest.mark.parametrize("recovered_in", ["first", "second"])
def test_a_set_in_two_folders_stays_one_set(cpp_checks, tmp_path, state, stop, recovered_in):
    first, second = tmp_path / "one", tmp_path / "two"
    for d in (first, second):
        d.mkdir()
        (d / "wingbox.bdf").write_text("old bdf")
        (d / "wingbox.dat").write_text("old dat")
    commit(cpp_checks, stop, "renamed", [first / "wingbox.bdf=new bdf", second / "wingbox.dat=new dat"])
    # A write of something else in the folder is none of that commit's business.
    there = first if recovered_in == "first" else second
    assert recover(cpp_checks, there, "other.txt") == ""
    assert journal_of(state)
    # The next write of either file settles the pair as one.
    name = "wingbox.bdf" if recovered_in == "first" else "wingbox.dat"
    assert recover(cpp_checks, there, name) == ""
    pair = ((first / "wingbox.bdf").read_text(), (second / "wingbox.dat").read_text())
    assert pair == (("new bdf", "new dat") if stop == "point" else ("old bdf", "old dat"))
    assert (first / "wingbox.dat").read_text() == "old dat" and (second / "wingbox.bdf").read_text() == "old bdf"
    # Nothing of that commit is left (the temporaries go with the next write
    # into each folder).
    assert [n for n in hidden(first) + hidden(second) if not n.endswith(".tmp")] == []
    assert kept(state) == []


def journal_fields(journal):
    """The fields of a journal's text."""
    data = journal.read_bytes()
    assert data.endswith(b"\0")
    return data[:-1].split(b"\0")


def put_journal(state, fields):
    """A journal of `fields` under the name a writer gives it (the form of
    the earlier layout where its first field says so), replacing the one
    in `state`."""
    from vorlix_base._files import content_digest

    journal_of(state).unlink()
    layout_4 = fields[0] == b"vorlix commit journal 4"
    per_folder = 2 if layout_4 else 5
    name = "commit-"
    for k in range(int(fields[2])):
        path, ino, handle = fields[3 + per_folder * k], fields[4 + per_folder * k], b""
        if not layout_4:
            handle = fields[5 + per_folder * k]
            what = b"folder handle\0" + handle if handle else b"folder inode\0" + ino
            name += content_digest(what)[:8] + "-"
        name += content_digest(path + b"\0" + ino)[:8] + "-"
    (state / f"{name}{fields[1].decode()}.journal").write_bytes(b"".join(f + b"\0" for f in fields))


def as_earlier_layout(fields):
    """The fields a writer of the earlier layout gave the same journal:
    folders by absolute path and inode alone."""
    n = int(fields[2])
    folders = [field for k in range(n) for field in fields[3 + 5 * k:5 + 5 * k]]
    return [b"vorlix commit journal 4", fields[1], fields[2], *folders, *fields[3 + 5 * n:]]


@pytest.mark.parametrize("stop", ["file1", "point"])
@pytest.mark.parametrize("reach", ["renamed", "moved", "link to the new name", "bind mount"])
def test_a_set_is_settled_in_its_folders_however_they_are_reached(cpp_checks, tmp_path, state, stop, reach):
    """A set in two folders of a case folder stopped; the case folder is
    renamed or moved within its disk (and reached through a link at its old
    name) or reached through a bind mount: the next write of one file there
    finds the commit and settles both folders where they are now."""
    case = tmp_path / "case"
    for d in ("one", "two/deeper"):
        (case / d).mkdir(parents=True)
        (case / d / "wingbox.bdf").write_text("old bdf")
        (case / d / "wingbox.dat").write_text("old dat")
    commit(cpp_checks, stop, "renamed", [case / "one/wingbox.bdf=new bdf", case / "two/deeper/wingbox.dat=new dat"])
    now = {"renamed": tmp_path / "case2", "moved": tmp_path / "a" / "b" / "case",
           "link to the new name": tmp_path / "case", "bind mount": tmp_path / "mnt"}[reach]
    if reach == "bind mount":
        prefix = in_bind(case, now)
        now.mkdir()
        check = [cpp_checks.path("commit_journal_check"), "recover", str(now / "two/deeper"), "wingbox.dat"]
        r = subprocess.run([*prefix, *check], capture_output=True, text=True, timeout=60)
        assert (r.returncode, r.stdout) == (0, ""), r.stderr
    else:
        if reach == "moved":
            now.parent.mkdir(parents=True)
        moved = tmp_path / "case2" if reach == "link to the new name" else now
        case.rename(moved)
        if reach == "link to the new name":
            case.symlink_to("case2")
            case = moved
        else:
            case = now
        assert recover(cpp_checks, now / "two/deeper", "wingbox.dat") == ""
    pair = ((case / "one/wingbox.bdf").read_text(), (case / "two/deeper/wingbox.dat").read_text())
    assert pair == (("new bdf", "new dat") if stop == "point" else ("old bdf", "old dat"))
    assert [n for n in hidden(case / "one") + hidden(case / "two/deeper") if not n.endswith(".tmp")] == []
    assert kept(state) == []


@pytest.mark.parametrize("journal, renamed, settled", [
    ("as written", True, True),
    ("another handle", True, False),   # another folder of that inode number
    ("another file system", True, False),
    ("another handle", False, True),   # at its recorded path: as the earlier layout was told
    ("earlier layout", False, True),   # a journal the previous release left
    ("earlier layout", True, False),   # its name and text tell its folder by path alone
])
def test_a_journal_is_the_folders_it_names(cpp_checks, tmp_path, state, journal, renamed, settled):
    """A journal is acted on in a folder only when it is that folder: its
    inode, handle and file system, or its recorded path and inode. Anything
    else, the same inode number of another folder included, is left as it is."""
    folder = tmp_path / "out"
    folder.mkdir()
    for name, text in FILES.items():
        (folder / name).write_text(text)
    commit(cpp_checks, "file2", "renamed", [folder / arg for arg in COMMITS["renamed"]])
    fields = journal_fields(journal_of(state))
    if journal == "another handle":
        fields[5] = (fields[5][:-2] + (b"00" if fields[5][-2:] != b"00" else b"01")) if fields[5] else b"0000000101"
    elif journal == "another file system":
        fields[6], fields[7] = str(int(fields[6]) ^ 1).encode(), str(int(fields[7]) ^ 1).encode()
    elif journal == "earlier layout":
        fields = as_earlier_layout(fields)
    put_journal(state, fields)
    if renamed:
        folder = folder.rename(tmp_path / "renamed")
    assert recover(cpp_checks, folder, "a", "b", "c", "d") == ""
    if settled:
        assert contents(folder) == FILES and hidden(folder) == [] and kept(state) == []
    else:
        assert contents(folder) == {**FILES, "a": "new a", "b": "new b"}
        assert len(hidden(folder)) == 2 and len(kept(state)) == 1


@pytest.mark.parametrize("how", COMMITS)
def test_a_file_changed_since_the_stop_is_left_as_the_user_has_it(cpp_checks, folder, state, how):
    commit(cpp_checks, "file2", how, [folder / arg for arg in COMMITS[how]])
    with open(folder / "a", "a") as f:  # changed in place after the stop
        f.write(" and an edit")
    (folder / "b.new").write_text("saved by rename")
    os.replace(folder / "b.new", folder / "b")
    assert recover(cpp_checks, folder, "a", "b", "c", "d") == ""
    expected = {**FILES, "a": "new a and an edit", "b": "saved by rename"}
    assert contents(folder) == expected
    assert hidden(folder) == [] and kept(state) == []


def test_a_neighbours_entries_under_our_names_are_never_followed_or_removed(cpp_checks, tmp_path, folder, state):
    """A group member plants journals naming a file outside the folder
    (old layouts and junk alike) and a temporary's name, and swaps the
    backup of a stopped commit for a hard link to a file elsewhere: the next
    write follows none of it, moves and removes none of it, and does not
    stop (the writer's own abandoned temporaries go)."""
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    secret = outside / "secret.conf"
    secret.write_text("root only")
    commit(cpp_checks, "file2", "renamed", [folder / arg for arg in COMMITS["renamed"]])
    [backup_a] = folder.glob(".a.vorlix-*.bak")
    backup_a.unlink()
    os.link(secret, backup_a)  # the backup's name now leads to another file
    planted = {
        ".polyMesh.vorlix-0123456789ab.journal": b"vorlix commit journal 2\0" + str(outside).encode() + b"\0secret.conf\0",
        ".b.vorlix-0123456789ab.journal": b"junk",
        ".c.vorlix-0123456789ab.bak": b"attacker:x:0:0::/root:/bin/sh\n",
        ".c.vorlix-0123456789ab.tmp": b"a temporary's name, not the writer's tag",
        "commit-0123456789ab.journal": b"vorlix commit journal 3\0junk",
    }
    for name, data in planted.items():
        (folder / name).write_bytes(data)
    os.mkfifo(folder / ".d.vorlix-0123456789ab.journal")
    assert recover(cpp_checks, folder, "a", "b", "c", "d") == ""
    # b and d went back; a could not (its backup is gone) and keeps the new file.
    assert contents(folder) == {**FILES, "a": "new a", "commit-0123456789ab.journal": "vorlix commit journal 3\0junk"}
    assert secret.read_text() == "root only" and secret.stat().st_nlink == 2
    assert backup_a.samefile(secret)
    for name, data in planted.items():
        assert (folder / name).read_bytes() == data
    assert kept(state) == []


def test_a_journal_whose_writer_lives_is_waited_for(cpp_checks, folder, state):
    """Its lock held (its writer still at work, or a process that inherited
    the lock): the next writer waits until the lock goes, then rolls back."""
    commit(cpp_checks, "file2", "renamed", [folder / arg for arg in COMMITS["renamed"]])
    fd = os.open(journal_of(state), os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    check = cpp_checks.path("commit_journal_check")
    waiter = subprocess.Popen([check, "recover", str(folder), "a", "b", "c", "d"], stdout=subprocess.PIPE, text=True)
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            waiter.wait(timeout=1)
        assert contents(folder) == {**FILES, "a": "new a", "b": "new b"}
    finally:
        os.close(fd)  # the lock goes
        out, _ = waiter.communicate(timeout=60)
    assert out == ""
    assert contents(folder) == FILES
    assert hidden(folder) == [] and kept(state) == []


@pytest.mark.parametrize("text", ["", "a", "1234567", "12345678", "123456789", "key\0.e387.dat.vorlix-\0abcdef" * 9])
def test_the_airfoil_writers_digest_is_the_extensions(cpp_checks, text):
    """Both kinds of writer tag their temporaries' names with one digest,
    so that each removes the other's abandoned temporaries of the same user."""
    from vorlix_base import _files

    assert cpp_checks("commit_journal_check", text, "digest") == _files.content_digest(text.encode())


def test_journal_text_keeps_any_name_and_refuses_any_cut(cpp_checks):
    assert cpp_checks("commit_journal_check", "", "journal_text", "0123456789ab") == "parsed"


@pytest.mark.parametrize("writer", ["extension", "vorlix_base"])
def test_a_stopped_key_makers_leftover_goes_with_the_next_key_reader(cpp_checks, folder, state, writer):
    """A key maker stopped between its file and the key's link leaves
    ".key.<hex>": the next process that reads the key removes it, but never
    one whose maker still holds its lock, nor anything but a regular file."""
    from conftest import run_python

    state.mkdir(parents=True, mode=0o700)
    (state / ".key.0123456789ab").write_text("0" * 32)
    os.mkfifo(state / ".key.fifo")
    (state / ".key.held").write_text("1" * 32)
    held = os.open(state / ".key.held", os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        if writer == "extension":
            assert recover(cpp_checks, folder, "a") == ""
        else:
            r = run_python("from vorlix_base import _files\nprint(len(_files._temporary_key()))")
            assert r.stdout == "32\n", r.stderr
        assert sorted(os.listdir(state)) == [".key.fifo", ".key.held", "key"]
        assert len((state / "key").read_text()) == 32
    finally:
        os.close(held)
