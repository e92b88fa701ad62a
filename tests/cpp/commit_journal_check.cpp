// Drives a commit journal (common/commit_journal.h) in a folder, to be
// stopped at a chosen step, and the next writer's roll-back.
//
//   commit_journal_check <folder> commit <stop> <how> <name>=<content> ...
//     commits the new contents (how: "renamed" or "rewritten"), the new
//     files written whole as locked temporaries first. <stop> ends the
//     process with _exit(0) (as SIGKILL would, locks released, nothing
//     undone) at a step: "begin" after the journal and the backups,
//     "file<k>" after the k-th file (1-based) is changed, "journal" after
//     the journal's unlink (before the backups'), "none" never; "fail<k>"
//     rolls back in the process after k files changed (the roll-back's
//     error, if any, is printed as "error <file>").
//   commit_journal_check <folder> roll_back
//     roll_back_abandoned_commits() of the folder.
//   commit_journal_check <folder> roll_back_named <owner> <id> <name> ...
//     roll_back_abandoned_commit() of the folder, without listing it.
//   commit_journal_check <folder> carry <from> <to>
//     carry_attributes() from one file of the folder to another; prints
//     "all" or "partial".
//   commit_journal_check - journal_text <id>
//     prints "parsed" when parse_journal() reads the journal text of a few
//     records (names with a newline, a space, a byte that is no UTF-8) back
//     the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/commit_journal.h"
#include "common/file_attributes.h"
#include "common/locked_temporary.h"

namespace {

int commit(int dir, const std::string& stop, const std::string& how, int argc, char** argv, int first) {
  const vx::Change change = how == "rewritten" ? vx::Change::rewritten : vx::Change::renamed;
  std::vector<vx::CommitFile> files;
  std::vector<std::string> contents;
  std::vector<vx::LockedTemporary> temps;
  for (int i = first; i < argc; ++i) {
    const std::string arg(argv[i]);
    const std::size_t eq = arg.find('=');
    files.push_back({arg.substr(0, eq), change, -1});
    contents.push_back(arg.substr(eq + 1));
    temps.push_back(vx::LockedTemporary::create(dir, files.back().name, vx::TempKind::file));
    if (::write(temps.back().fd(), contents.back().data(), contents.back().size()) !=
        static_cast<ssize_t>(contents.back().size()))
      return 2;
    files.back().new_fd = temps.back().fd();
  }
  vx::CommitJournal journal = vx::CommitJournal::begin(dir, "set", files);
  if (stop == "begin") ::_exit(0);
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (stop == "fail" + std::to_string(k)) break;
    if (change == vx::Change::renamed) {
      if (::renameat(dir, temps[k].name().c_str(), dir, files[k].name.c_str()) != 0) return 2;
      temps[k].forget();
    } else {
      const int fd = ::openat(dir, files[k].name.c_str(), O_WRONLY | O_NOFOLLOW);
      vx::rewrite_with(fd, temps[k].fd());
      ::close(fd);
    }
    if (stop == "file" + std::to_string(k + 1)) ::_exit(0);
  }
  if (stop.rfind("fail", 0) == 0) {
    try {
      journal.roll_back();
    } catch (const vx::CommitError& e) {
      std::cout << "error " << e.file << "\n";
    }
    for (vx::LockedTemporary& t : temps) t.remove();
    return 0;
  }
  if (stop == "journal") {
    ::unlinkat(dir, journal.journal_name().c_str(), 0);
    ::_exit(0);
  }
  journal.finish();
  for (vx::LockedTemporary& t : temps) t.remove();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string op(argv[2]);
  if (op == "journal_text") {
    std::vector<vx::JournalRecord> records = {
        {"points", vx::temporary_name("points", argv[3], vx::TempKind::backup), vx::Change::renamed, 2049, 77},
        {"a\nb c\xff", "", vx::Change::rewritten, 0, 0}};
    const std::string text = vx::journal_text(records);
    std::vector<vx::JournalRecord> back;
    const bool same = vx::parse_journal(text, argv[3], back) && back.size() == 2 && back[0].name == records[0].name &&
                      back[0].backup == records[0].backup && back[0].new_ino == 77 && back[1].name == records[1].name &&
                      back[1].change == vx::Change::rewritten;
    std::cout << (same ? "parsed" : "not parsed");
    return 0;
  }
  const int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 2;
  try {
    if (op == "commit" && argc >= 5) return commit(dir, argv[3], argv[4], argc, argv, 5);
    if (op == "roll_back") {
      vx::roll_back_abandoned_commits(dir);
      return 0;
    }
    if (op == "roll_back_named" && argc >= 5) {
      std::vector<std::string> names(argv + 5, argv + argc);
      vx::roll_back_abandoned_commit(dir, argv[3], argv[4], names);
      return 0;
    }
    if (op == "carry" && argc == 5) {
      const int from = ::openat(dir, argv[3], O_RDONLY);
      const int to = ::openat(dir, argv[4], O_RDWR);
      std::cout << (vx::carry_attributes(from, to) ? "all" : "partial") << "\n";
      return 0;
    }
  } catch (const vx::CommitError& e) {
    std::cout << "error " << e.file << " " << e.code().value() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << "\n";
    return 1;
  }
  return 2;
}
