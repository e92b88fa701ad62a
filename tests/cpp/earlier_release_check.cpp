// Drives the reader of the previous release's stopped writes
// (file_rules/earlier_release.h), as the next write of a folder calls it.
//
//   earlier_release_check commits <folder>
//     settle_earlier_commits() for the folder, as a commit under its lock.
//   earlier_release_check rewrite <folder> <name>
//     the previous release's record of the file <name> of the folder
//     (earlier_rewrite_record()) mends it (settle_rewrite()), as the
//     airfoil rewrite does before it reads the file.
//   earlier_release_check digest <part> ...
//     prints content_digest() of the parts joined by NUL bytes (as that
//     release named its journals and checked its copies).
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "file_rules/content_digest.h"
#include "file_rules/earlier_release.h"
#include "file_rules/torn_write.h"

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "digest") {
    std::string text;
    for (int i = 2; i < argc; ++i) text += (i > 2 ? std::string(1, '\0') : std::string()) + argv[i];
    std::cout << vx::file_rules::content_digest(text) << "\n";
    return 0;
  }
  if (argc < 3) return 2;
  const int dir = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 2;
  if (what == "commits") {
    vx::file_rules::settle_earlier_commits(dir, argv[2], {});
  } else if (what == "rewrite" && argc == 4) {
    const int file = ::openat(dir, argv[3], O_RDWR | O_CLOEXEC);
    if (file < 0) return 2;
    std::string old, next;
    if (vx::file_rules::earlier_rewrite_record(dir, file, old, next) &&
        vx::file_rules::settle_rewrite(file, old, next) != 0)
      return 1;
  } else {
    return 2;
  }
  return 0;
}
