// The five polyMesh files, written all or nothing.
//
// Each file is written under a temporary name of its own in the output
// directory (".<name>.<pid>.<k>.tmp", created exclusively, so that no
// existing file or link is ever opened); `commit` renames all of them into
// place once every one is complete. A rename replaces a link that stands at
// a file's name, never the link's target. `discard` removes the temporaries
// that are left, so a failed write leaves the directory as it found it.
//
//   PolyMeshFileSet files(dir);         dir: host path object
//   py::object f = files.open("points");  a host text file (UTF-8, "\n")
//   ... write and close f, then the other four ...
//   files.commit();                     (on any error: files.discard())
#pragma once

#include <string>
#include <vector>

#include "vorlix_mesh/function.h"

namespace vx::py {

class PolyMeshFileSet {
 public:
  explicit PolyMeshFileSet(py::handle dir) : dir_(py::reinterpret_borrow<py::object>(dir)) {}

  // Create the temporary for `name` and open it for writing text.
  py::object open(const char* name);
  // Rename every temporary to its file name; an existing directory at one
  // of the names fails the whole set before anything is renamed.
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

}  // namespace vx::py
