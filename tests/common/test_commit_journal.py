"""The commit journal (common/commit_journal.h) through its C++ check: a
commit stopped at any step (the process ends as by SIGKILL, nothing undone)
is rolled back by the next writer, with or without listing the folder; a
commit failing in the process puts everything back; a journal that is not
whole or names a backup that is not its file's is never acted on."""
import pytest

FILES = {"a": "old a", "b": "old b", "c": "old c"}
# What each way of changing commits: renamed files may be new (d), rewritten
# ones exist.
COMMITS = {"renamed": ["a=new a", "b=new b", "d=new d"], "rewritten": ["a=new a", "b=new b", "c=new c"]}
STOPS = ["begin", "file1", "file2", "file3", "journal"]


@pytest.fixture
def folder(tmp_path):
    for name, text in FILES.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "a_link").hardlink_to(tmp_path / "a")  # sees what the inode holds
    return tmp_path


def contents(folder):
    return {p.name: p.read_text() for p in folder.iterdir() if not p.name.startswith(".") and p.name != "a_link"}


def own(folder, suffixes=(".bak", ".journal")):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(suffixes))


def committed(how):
    return {**FILES, **dict(arg.split("=") for arg in COMMITS[how])}


@pytest.mark.parametrize("stop", STOPS)
@pytest.mark.parametrize("how", COMMITS)
def test_a_stopped_commit_is_rolled_back_by_the_next_writer(cpp_checks, folder, how, stop):
    inode = (folder / "a").stat().st_ino
    cpp_checks("commit_journal_check", "", str(folder), "commit", stop, how, *COMMITS[how])
    assert own(folder)  # the journal and/or the backups are left
    cpp_checks("commit_journal_check", "", str(folder), "roll_back")
    # Stopped after the journal's unlink, the commit stands.
    assert contents(folder) == (committed(how) if stop == "journal" else FILES)
    assert own(folder) == []
    # Put back, or rewritten in place: the file's other link sees what it holds.
    if how == "rewritten" or stop != "journal":
        assert (folder / "a_link").read_text() == (folder / "a").read_text()
    if how == "rewritten":
        assert (folder / "a").stat().st_ino == inode


@pytest.mark.parametrize("after", [0, 1, 3])
@pytest.mark.parametrize("how", COMMITS)
def test_a_commit_failing_in_the_process_puts_everything_back(cpp_checks, folder, how, after):
    out = cpp_checks("commit_journal_check", "", str(folder), "commit", f"fail{after}", how, *COMMITS[how])
    assert out == ""  # no backup left unrestored
    assert contents(folder) == FILES
    assert own(folder, (".bak", ".journal", ".tmp")) == []
    assert (folder / "a_link").read_text() == "old a"


def test_a_folder_that_may_not_be_listed_finds_the_journal_by_name(cpp_checks, folder):
    cpp_checks("commit_journal_check", "", str(folder), "commit", "file2", "renamed", *COMMITS["renamed"])
    [journal] = own(folder, (".journal",))
    commit_id = journal.split("-")[-1].split(".")[0]
    other = folder / ".set.vorlix-0123456789ab.journal"  # another commit's journal: not this one's business
    other.write_bytes(b"not read")
    cpp_checks("commit_journal_check", "", str(folder), "roll_back_named", "set", commit_id, "a", "b", "d")
    assert contents(folder) == FILES
    assert own(folder) == [other.name]


@pytest.mark.parametrize("damage", ["cut short", "backup of another file", "backup of another commit"])
def test_a_journal_that_is_not_its_own_is_never_acted_on(cpp_checks, folder, damage):
    cpp_checks("commit_journal_check", "", str(folder), "commit", "file2", "renamed", *COMMITS["renamed"])
    [journal] = [folder / name for name in own(folder, (".journal",))]
    text = journal.read_bytes()
    commit_id = journal.name.split("-")[-1].split(".")[0].encode()
    if damage == "cut short":
        text = text[:-3]
    elif damage == "backup of another file":
        text = text.replace(b"\0.a.vorlix-", b"\0.b.vorlix-", 1)
    else:
        text = text.replace(b".a.vorlix-" + commit_id, b".a.vorlix-" + b"0" * 12, 1)
    journal.write_bytes(text)
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    cpp_checks("commit_journal_check", "", str(folder), "roll_back")
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before


def test_journal_text_keeps_any_name(cpp_checks):
    assert cpp_checks("commit_journal_check", "", "-", "journal_text", "0123456789ab") == "parsed"
