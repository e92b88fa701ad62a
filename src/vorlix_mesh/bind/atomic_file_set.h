// Files written whole or not at all.
//
// Each file is written under a temporary name of its own in the folder of
// its destination (".<name>.<pid>.<k>.tmp", created exclusively, so that no
// existing file or link is ever opened); `commit` renames all of them into
// place once every one is complete. A rename replaces what stands at the
// file's name (a link there is replaced, never the link's target); a regular
// file replaced keeps its permission bits, a new one gets the usual
// umask-based mode. `discard` removes the temporaries that are left, so a
// failed write leaves the folder as it found it.
//
// A set of several files is renamed under an exclusive advisory lock on the
// folder (flock), so writers in threads or processes finish one whole set
// after another. Opening a name first removes that name's temporaries left
// by a writer whose process no longer runs.
//
//   AtomicFileSet files(dir);                       dir: host path object
//   py::object f = files.open(py::str("points"), TextEncoding::utf8_lf);
//   ... write and close f, then the other files ...
//   files.commit();                                 (on any error: files.discard())
//
//   write_text_whole(path, text);   path: host path object, text: str; one
//                                   write in the platform's default encoding
#pragma once

#include <vector>

#include "vorlix_mesh/function.h"

namespace vx::py {

// How a temporary is opened: UTF-8 with "\n" line ends, or the host's
// default text encoding and newline handling (as Path.write_text has them).
enum class TextEncoding { utf8_lf, platform_default };

class AtomicFileSet {
 public:
  explicit AtomicFileSet(py::handle dir) : dir_(py::reinterpret_borrow<py::object>(dir)) {}

  // Create the temporary for the file `name` (a str) and open it for
  // writing text. IsADirectoryError when a folder stands at `name`.
  py::object open(py::handle name, TextEncoding encoding);
  // Rename every temporary to its file name; an existing folder at one of
  // the names fails the whole set before anything is renamed.
  void commit();
  // Remove the temporaries not yet renamed; never raises, keeps the error
  // being handled.
  void discard() noexcept;

 private:
  struct Entry {
    py::object temp;
    py::object target;
  };
  py::object dir_;
  std::vector<Entry> entries_;
};

// `text` written whole to `path` in one write call, or not at all.
void write_text_whole(py::handle path, py::handle text);

}  // namespace vx::py
