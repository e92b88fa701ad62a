// Output files written whole, one or several as one set (the five polyMesh
// files, a wingbox's pair): whatever stops the writer, the files hold the
// previous whole set or the new one, and a write that returned is on disk.
// How each file goes in place, by what stands at its path, is "file set"
// and "written in place" in docs/glossary.md; a folder is EISDIR, a file
// the caller may not write EACCES, untouched, and so is a folder the caller
// may write but not read (it can be neither locked nor settled). Each
// folder is settled (commit_journal.h) when a file is added and again at
// the commit, before anything of this write is made.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commit_journal.h"
#include "file_error.h"

namespace vx::file_rules {

// How a file's path is taken.
enum class Reach {
  follow,  // as open(path, "w") reaches it: links followed to the final file
  name,    // the entry at the last name is replaced, never followed (a link or
           // a device too); its folder must be writable
};

class FileSet {
 public:
  // Waits for the writers' locks through `wait`: without end where
  // `wait_limit_seconds` < 0, else that long.
  explicit FileSet(LockWait& wait, double wait_limit_seconds = -1);
  ~FileSet();
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // The file at `path` (bytes) joins the set: its folder settled, what
  // stands at the path looked at. Returns its index.
  std::size_t add(const std::string& path, Reach reach = Reach::follow);
  // The content of file k, written now (to its temporary, or to a device).
  void put(std::size_t k, std::string_view bytes);
  // Or a new, empty temporary for file k, open for writing, that the caller
  // fills.
  int create(std::size_t k);
  // Puts every file in place, or none.
  void commit();
  // Removes what was made and is not in place. Never throws.
  void discard() noexcept;

 private:
  struct File;
  [[noreturn]] void fail(std::size_t k, int err) const;
  void examine(std::size_t k);
  std::vector<Fd> settle(const std::vector<File*>& files);
  bool attempt(const std::vector<File*>& files);

  LockWait& wait_;
  double limit_;
  std::vector<std::unique_ptr<File>> files_;
};

// `bytes` written whole to the file at `path` (bytes) as a FileSet of that
// one file writes it. Throws FileError (EBUSY naming the folder where the
// wait for its lock ran out).
void write_whole_file(const std::string& path, std::string_view bytes, LockWait& wait, double wait_limit_seconds,
                      Reach reach = Reach::follow);

}  // namespace vx::file_rules
