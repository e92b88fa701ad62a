// Output files written whole through the one commit of common/file_set.h:
// the host's side of it. Path objects become file-system names, the GIL is
// released while the writer waits or writes, a pending Ctrl-C is raised
// between pieces, and every failure becomes the host's OSError naming the
// user's path (or the folder or hidden entry that failed). An OutputSet
// destroyed uncommitted removes its temporaries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/file_set.h"
#include "vorlix_mesh/function.h"

namespace vx::py {

// Waits and writes without the GIL; Ctrl-C ends them.
class HostLockWait final : public vx::LockWait {
 public:
  void begin() override;
  void end() override;
  void interrupted() override;

 private:
  PyThreadState* saved_ = nullptr;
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
  vx::FileSet set_{wait_};
  std::vector<py::object> paths_;  // os.fspath() of each: errors name it, as the host's open() does
};

// The host's OSError of `err` (the subclass the errno picks) naming the
// host object `filename`, with `text` as its message, or the errno's own
// where `text` is empty.
[[noreturn]] void raise_os_error(int err, const std::string& text, py::handle filename);

// `bytes` written whole to the file at the host path object `path`.
void write_whole_file(py::handle path, std::string_view bytes);

// The bytes of the host str `text` as the host's open(path, "w") writes it:
// the locale's encoding (UTF-8 in UTF-8 mode), errors strict.
py::object default_text_bytes(py::handle text);

}  // namespace vx::py
