// Drives a commit journal (common/commit_journal.h), to be stopped at a
// chosen step, and the next writer's roll-back.
//
//   commit_journal_check commit <stop> <how> <path>=<content> ...
//     commits the new contents of the files at the paths (how: "renamed" or
//     "rewritten"), the new files written whole as locked temporaries in
//     their folders first. <stop> ends the process with _exit(0) (as
//     SIGKILL would, locks released, nothing undone) at a step: "begin"
//     after the journal and the backups, "data<k>" after the k-th file
//     (1-based) is written in place but before the journal says it is
//     whole, "file<k>" after the k-th file is changed, "point" after the
//     commit point, "none" never; "fail<k>" rolls back in the process after
//     k files changed (the roll-back's error, if any, is printed as
//     "error <path>").
//   commit_journal_check recover <folder> <name> ...
//     lock_and_recover() for the files <name> ... of the folder, then
//     its abandoned temporaries removed, as a writer does.
//   commit_journal_check carry <from> <to>
//     carry_attributes() from one file to another; prints "all" or
//     "partial".
//   commit_journal_check digest
//     prints content_digest() of its standard input.
//   commit_journal_check journal_text <id>
//     prints "parsed" when parse_journal() reads the journal text of a few
//     records (names with a newline, a space, a byte that is no UTF-8) back
//     the same, in this layout and the earlier one, and refuses every text
//     cut short.
// A CommitError is printed as "error <errno> <path>", then its message.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/commit_journal.h"
#include "common/file_attributes.h"
#include "common/locked_temporary.h"

namespace {

struct Folders {
  std::vector<vx::CommitFolder> list;
  std::size_t index(const std::string& path) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].path == path) return i;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char real[PATH_MAX];
    if (fd < 0 || ::realpath(path.c_str(), real) == nullptr) std::exit(2);
    list.push_back({fd, path, real});
    return list.size() - 1;
  }
};

int commit(const std::string& stop, const std::string& how, int argc, char** argv, int first) {
  const vx::Change change = how == "rewritten" ? vx::Change::rewritten : vx::Change::renamed;
  Folders folders;
  std::vector<vx::CommitFile> files;
  std::vector<vx::LockedTemporary> temps;
  for (int i = first; i < argc; ++i) {
    const std::string arg(argv[i]);
    const std::size_t eq = arg.find('='), slash = arg.rfind('/', eq);
    const std::size_t folder = folders.index(arg.substr(0, slash));
    const std::string name = arg.substr(slash + 1, eq - slash - 1), content = arg.substr(eq + 1);
    temps.push_back(vx::LockedTemporary::create(folders.list[folder].fd, name, vx::TempKind::file));
    if (::write(temps.back().fd(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) return 2;
    files.push_back({folder, name, change, temps.back().fd(),
                     change == vx::Change::rewritten ? vx::content_digest(content) : std::string()});
  }
  vx::CommitJournal journal = vx::CommitJournal::begin(folders.list, files);
  if (stop == "begin") ::_exit(0);
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (stop == "fail" + std::to_string(k)) break;
    const int dir = folders.list[files[k].folder].fd;
    if (change == vx::Change::renamed) {
      if (::renameat(dir, temps[k].name().c_str(), dir, files[k].name.c_str()) != 0) return 2;
      temps[k].forget();
    } else {
      const int fd = ::openat(dir, files[k].name.c_str(), O_WRONLY | O_NOFOLLOW);
      vx::rewrite_with(fd, temps[k].fd());
      ::close(fd);
      if (stop == "data" + std::to_string(k + 1)) ::_exit(0);
      journal.rewritten(k);
    }
    if (stop == "file" + std::to_string(k + 1)) ::_exit(0);
  }
  if (stop.rfind("fail", 0) == 0) {
    try {
      journal.roll_back();
    } catch (const vx::CommitError& e) {
      std::cout << "error " << e.path << "\n";
    }
    for (vx::LockedTemporary& t : temps) t.remove();
    return 0;
  }
  if (stop == "point") {
    journal.commit_point();
    ::_exit(0);
  }
  journal.finish();
  for (vx::LockedTemporary& t : temps) t.remove();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string op(argv[1]);
  try {
    if (op == "journal_text" && argc == 3) {
      bool all = true;
      // This layout, and the earlier one (paths and inodes alone) that is still read.
      for (const int format : {5, 4}) {
      vx::JournalText j;
      j.format = format;
      j.id = argv[2];
      j.folders = {"/a folder/with\nnewline", "/b"};
      j.folder_ino = {12, 13};
      if (format == 5) {
        j.folder_handle = {"0000000108000000aabbccdd", ""};
        j.folder_fsid = {0xfedcba9876543210u, 0};
        j.folder_dev = {2049, 64};
      }
      vx::JournalRecord r;
      r.name = "points";
      r.backup = vx::Backup::link;
      r.previous = {76, 1000, -5, S_IFREG};
      r.next = {77, 2000, 1700000000123456789, S_IFREG};
      vx::JournalRecord w;
      w.folder = 1;
      w.name = "a\nb c\xff";
      w.change = vx::Change::rewritten;
      w.backup = vx::Backup::copy;
      w.old_digest = vx::content_digest("old");
      w.new_digest = vx::content_digest("new");
      w.whole = true;
      j.records = {r, w};
      const std::string text = vx::journal_text(j);
      vx::JournalText back;
      const bool same = vx::parse_journal(text, back) && vx::journal_text(back) == text && back.records.size() == 2 &&
                        back.records[0].previous.mtime_ns == -5 && back.records[1].change == vx::Change::rewritten &&
                        back.folders[0] == j.folders[0] && back.records[1].name == w.name && back.records[1].whole &&
                        back.format == format && back.folder_handle == j.folder_handle &&
                        back.folder_fsid == j.folder_fsid && back.folder_dev == j.folder_dev;
      bool cut_refused = true;
      for (std::size_t n = 0; n < text.size(); ++n) cut_refused = cut_refused && !vx::parse_journal(text.substr(0, n), back);
      all = all && same && cut_refused;
      }
      std::cout << (all ? "parsed" : "not parsed");
      return 0;
    }
    if (op == "digest" && argc == 2) {
      std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      std::cout << vx::content_digest(text);
      return 0;
    }
    if (op == "commit" && argc >= 5) return commit(argv[2], argv[3], argc, argv, 4);
    if (op == "recover" && argc >= 4) {
      const int fd = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      char real[PATH_MAX];
      if (fd < 0 || ::realpath(argv[2], real) == nullptr) return 2;
      std::vector<vx::FileAt> files;
      for (int i = 3; i < argc; ++i) files.push_back({fd, argv[i], real});
      vx::LockWait wait;
      std::vector<vx::Fd> locks = vx::lock_and_recover({fd}, files, wait);
      vx::remove_abandoned_temporaries(fd);
      return 0;
    }
    if (op == "carry" && argc == 4) {
      const int from = ::open(argv[2], O_RDONLY);
      const int to = ::open(argv[3], O_RDWR);
      std::cout << (vx::carry_attributes(from, to) ? "all" : "partial") << "\n";
      return 0;
    }
  } catch (const vx::CommitError& e) {
    std::cout << "error " << e.code().value() << " " << e.path << "\n" << e.message << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << "\n";
    return 1;
  }
  return 2;
}
