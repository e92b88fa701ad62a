// Output files written whole through the one commit of
// file_rules/file_set.h, with the host's side of src/file_host. An
// OutputSet destroyed uncommitted removes its temporaries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "file_host/file_host.h"
#include "file_rules/file_set.h"
#include "vorlix_mesh/function.h"

namespace vx::py {

// Waits and writes without the GIL; Ctrl-C ends them; a wait's line is
// printed with the module's print.
class HostLockWait final : public file_host::HostWait {
 public:
  HostLockWait();
};

class OutputSet {
 public:
  // The file at the host path object `path` (it must offer the whole-file
  // write of a path object: plain text raises the host's AttributeError)
  // with the content `bytes`, written to its temporary now.
  void add(py::handle path, std::string_view bytes);
  // A stopped write of the folder of the file at `path` settled now,
  // before any file of this set is written.
  static void settle(py::handle path);
  // Puts every file in place, or none; raises a pending Ctrl-C afterwards.
  void commit();

 private:
  HostLockWait wait_;
  file_rules::FileSet set_{wait_};
  std::vector<py::object> paths_;  // os.fspath() of each: errors name it, as the host's open() does
};

// `bytes` written whole to the file at the host path object `path`.
void write_whole_file(py::handle path, std::string_view bytes);

// The bytes of the host str `text` as the host's open(path, "w") writes it:
// the locale's encoding (UTF-8 in UTF-8 mode), errors strict.
py::object default_text_bytes(py::handle text);

}  // namespace vx::py
