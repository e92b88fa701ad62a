"""The commit journal (common/commit_journal.h) through its C++ check: a
commit stopped at any step (the process ends as by SIGKILL, nothing undone)
is rolled back by the next writer of its files, also from the other folder
of a set spread over two; a commit failing in the process puts everything
back; a file the user changed since the stop is left as the user has it;
another user's journal, or one that is damaged, stops the next writer with
nothing changed."""
import fcntl
import os
import subprocess

import pytest

FILES = {"a": "old a", "b": "old b", "c": "old c"}
# What each way of changing commits: renamed files may be new (d), rewritten
# ones exist.
COMMITS = {"renamed": ["a=new a", "b=new b", "d=new d"], "rewritten": ["a=new a", "b=new b", "c=new c"]}
STOPS = ["begin", "file1", "file2", "file3", "point"]


@pytest.fixture
def folder(tmp_path):
    for name, text in FILES.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "a_link").hardlink_to(tmp_path / "a")  # sees what the inode holds
    return tmp_path


def contents(folder):
    return {p.name: p.read_text() for p in folder.iterdir() if not p.name.startswith(".") and p.name != "a_link"}


def own(folder, suffixes=(".bak", ".journal", ".tmp")):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(suffixes))


def committed(how):
    return {**FILES, **dict(arg.split("=") for arg in COMMITS[how])}


def commit(cpp_checks, stop, how, owner, args):
    return cpp_checks("commit_journal_check", "", "commit", stop, how, owner, *map(str, args))


def recover(cpp_checks, folder, owner, *names):
    return cpp_checks("commit_journal_check", "", "recover", str(folder), owner, *names)


@pytest.mark.parametrize("stop", STOPS)
@pytest.mark.parametrize("how", COMMITS)
@pytest.mark.parametrize("owner", ["set", "-"], ids=["one journal", "a journal per file"])
def test_a_stopped_commit_is_rolled_back_by_the_next_writer(cpp_checks, folder, how, stop, owner):
    inode = (folder / "a").stat().st_ino
    commit(cpp_checks, stop, how, owner, [folder / arg for arg in COMMITS[how]])
    assert own(folder)  # the journal and/or the backups are left
    names = [arg.split("=")[0] for arg in COMMITS[how]]
    # The writer of any one of the files rolls the whole commit back.
    assert recover(cpp_checks, folder, owner, *(names if owner == "set" else names[-1:])) == ""
    # Stopped after the commit point, the commit stands.
    assert contents(folder) == (committed(how) if stop == "point" else FILES)
    assert own(folder, (".bak", ".journal")) == []
    # Put back, or rewritten in place: the file's other link sees what it holds.
    if how == "rewritten" or stop != "point":
        assert (folder / "a_link").read_text() == (folder / "a").read_text()
    if how == "rewritten":
        assert (folder / "a").stat().st_ino == inode


@pytest.mark.parametrize("after", [0, 1, 3])
@pytest.mark.parametrize("how", COMMITS)
def test_a_commit_failing_in_the_process_puts_everything_back(cpp_checks, folder, how, after):
    out = commit(cpp_checks, f"fail{after}", how, "-", [folder / arg for arg in COMMITS[how]])
    assert out == ""  # no backup left unrestored
    assert contents(folder) == FILES
    assert own(folder) == []
    assert (folder / "a_link").read_text() == "old a"


@pytest.mark.parametrize("stop", ["begin", "file1", "point"])
@pytest.mark.parametrize("recovered_in", ["first", "second"])
def test_a_set_in_two_folders_stays_one_set(cpp_checks, tmp_path, stop, recovered_in):
    first, second = tmp_path / "one", tmp_path / "two"
    for d in (first, second):
        d.mkdir()
        (d / "wingbox.bdf").write_text("old bdf")
        (d / "wingbox.dat").write_text("old dat")
    commit(cpp_checks, stop, "renamed", "-", [first / "wingbox.bdf=new bdf", second / "wingbox.dat=new dat"])
    # A write of something else in the folder is none of that commit's business.
    there = first if recovered_in == "first" else second
    assert recover(cpp_checks, there, "-", "other.txt") == ""
    # The next write of either file settles the pair as one.
    name = "wingbox.bdf" if recovered_in == "first" else "wingbox.dat"
    assert recover(cpp_checks, there, "-", name) == ""
    pair = ((first / "wingbox.bdf").read_text(), (second / "wingbox.dat").read_text())
    assert pair == (("new bdf", "new dat") if stop == "point" else ("old bdf", "old dat"))
    assert (first / "wingbox.dat").read_text() == "old dat" and (second / "wingbox.bdf").read_text() == "old bdf"
    # Nothing of that commit is left in either folder.
    assert recover(cpp_checks, first, "-", "wingbox.bdf") == recover(cpp_checks, second, "-", "wingbox.dat") == ""
    assert own(first, (".bak", ".journal")) == own(second, (".bak", ".journal")) == []


@pytest.mark.parametrize("how", COMMITS)
def test_a_file_changed_since_the_stop_is_left_as_the_user_has_it(cpp_checks, folder, how):
    commit(cpp_checks, "file2", how, "set", [folder / arg for arg in COMMITS[how]])
    with open(folder / "a", "a") as f:  # changed in place after the stop
        f.write(" and an edit")
    (folder / "b.new").write_text("saved by rename")
    os.replace(folder / "b.new", folder / "b")
    assert recover(cpp_checks, folder, "set", "a", "b", "c", "d") == ""
    expected = {**FILES, "a": "new a and an edit", "b": "saved by rename"}
    assert contents(folder) == expected
    assert own(folder, (".bak", ".journal")) == []


def journal_of(folder):
    [journal] = [p for p in folder.iterdir() if p.name.endswith(".journal")]
    return journal


@pytest.mark.parametrize("case", ["another user's", "unreadable", "cut short", "backup of another file",
                                  "a file outside the set", "a link"])
def test_a_journal_that_cannot_be_followed_stops_the_writer_with_nothing_changed(cpp_checks, folder, case):
    commit(cpp_checks, "file2", "renamed", "set", [folder / arg for arg in COMMITS["renamed"]])
    journal = journal_of(folder)
    text = journal.read_bytes()
    commit_id = journal.name.split("-")[-1].split(".")[0].encode()
    if case == "another user's":
        os.chown(journal, 65534, 65534)
    elif case == "unreadable":
        if os.geteuid() == 0:
            pytest.skip("root reads any file")
        journal.chmod(0)
    elif case == "cut short":
        journal.write_bytes(text[:-3])
    elif case == "backup of another file":
        journal.write_bytes(text.replace(b"\0.a.vorlix-", b"\0.b.vorlix-", 1))
    elif case == "a file outside the set":
        (folder / "e").write_text("not the writer's")
        journal.write_bytes(text.replace(b"\0a\0", b"\0e\0", 1).replace(b".a.vorlix-" + commit_id, b".e.vorlix-" + commit_id))
    else:
        journal.unlink()
        journal.symlink_to("a")
    before = {p.name: p.read_bytes() if not p.is_symlink() else os.readlink(p) for p in folder.iterdir()}
    out = recover(cpp_checks, folder, "set", "a", "b", "c", "d").splitlines()
    assert out[0] == f"error {13 if case in ('another user' + chr(39) + 's', 'unreadable') else 22} {folder}/{journal.name}"
    if case == "another user's":
        assert "user 65534 (nobody)" in out[1]
    assert {p.name: p.read_bytes() if not p.is_symlink() else os.readlink(p) for p in folder.iterdir()} == before


def test_a_journal_whose_writer_lives_is_waited_for(cpp_checks, folder):
    """Its lock held (its writer still at work, or a process that inherited
    the lock): the next writer waits until the lock goes, then rolls back."""
    commit(cpp_checks, "file2", "renamed", "set", [folder / arg for arg in COMMITS["renamed"]])
    fd = os.open(journal_of(folder), os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    check = cpp_checks.path("commit_journal_check")
    waiter = subprocess.Popen([check, "recover", str(folder), "set", "a", "b", "c", "d"], stdout=subprocess.PIPE,
                              text=True)
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            waiter.wait(timeout=1)
        assert contents(folder) == {**FILES, "a": "new a", "b": "new b"}
    finally:
        os.close(fd)  # the lock goes
        out, _ = waiter.communicate(timeout=60)
    assert out == ""
    assert contents(folder) == FILES
    assert own(folder, (".bak", ".journal")) == []


def test_journal_text_keeps_any_name_and_refuses_any_cut(cpp_checks):
    assert cpp_checks("commit_journal_check", "", "journal_text", "0123456789ab") == "parsed"
