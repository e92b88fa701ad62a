// How the file rules report a failed write, and how they let their host
// wait, print and stop. The limits every writer shares are here, once.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <utility>

namespace vx::file_rules {

// Seconds after which a wait says what it waits for, and after which the
// waits that give up (vorlix_base's: a folder's lock, an airfoil file's
// turn, a program writing it) fail with EBUSY.
constexpr double kWaitNotice = 2.0;
constexpr double kWaitLimit = 20.0;
// The largest airfoil profile read or rewritten.
constexpr std::size_t kMaxProfileBytes = std::size_t{16} << 20;

// A failed write of one of the user's files: the errno value, the path that
// failed (bytes: the caller's path of file `file`, else the folder or the
// hidden entry beside it), and a text of its own where the errno's would not
// say what happened.
struct FileError : std::system_error {
  static constexpr std::size_t kNoFile = static_cast<std::size_t>(-1);
  FileError(int err, std::string failed, std::size_t which = kNoFile, std::string text = {})
      : std::system_error(err, std::generic_category(), "write"),
        path(std::move(failed)), file(which), message(std::move(text)) {}
  std::string path;
  std::size_t file = kNoFile;
  std::string message;
};

// How a writer lets its host run while it waits or writes, tells the user
// why it waits, and lets it stop.
class LockWait {
 public:
  virtual ~LockWait() = default;
  // Around a call that may block (a pause, a write, the open of a FIFO):
  // the host may let its other threads run until end().
  virtual void begin() {}
  virtual void end() {}
  // Between the pieces of a long write and the pauses of a wait: throws to
  // stop (Ctrl-C).
  virtual void interrupted() {}
  // A line for the user: what a wait that has lasted kWaitNotice seconds
  // waits for.
  virtual void say(const std::string& line) { (void)line; }
};

}  // namespace vx::file_rules
