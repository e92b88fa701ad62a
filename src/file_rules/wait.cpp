#include "wait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace vx::file_rules {

bool wait_until(LockWait& wait, double limit_seconds, const std::function<bool()>& ready,
                const std::function<std::string()>& what) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  double step = 0.001;
  for (bool said = false;;) {
    if (ready()) return true;
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    if (limit_seconds >= 0 && waited >= limit_seconds) return false;
    if (!said && waited >= kWaitNotice) {
      said = true;
      wait.say("[write] waiting for " + what());
    }
    const timespec pause{0, static_cast<long>(step * 1e9)};
    wait.begin();
    ::nanosleep(&pause, nullptr);
    wait.end();
    wait.interrupted();
    step = std::min(step * 2, 0.02);
  }
}

std::string lock_holder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  if (!locks) return "another program";
  char key[64];
  std::snprintf(key, sizeof key, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->".
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string number, kind, how, access;
    long pid = 0;
    if (line.find(key) == line.npos || !(in >> number >> kind >> how >> access >> pid) || kind == "->" || pid <= 0)
      continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
  }
  return "another program";
}

std::string held_for(const struct stat& st, const std::string& what, double limit_seconds) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", limit_seconds);
  return lock_holder(st) + " held " + what + " for " + seconds + " s";
}

bool take_lock(int fd, LockWait& wait, double limit_seconds, const std::string& what) {
  struct stat st {};
  ::fstat(fd, &st);
  const bool got = wait_until(
      wait, limit_seconds, [fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; },
      [&] { return what + ", held by " + lock_holder(st); });
  if (!got) errno = EBUSY;
  return got;
}

std::vector<Fd> lock_folders(const std::vector<int>& fds, const std::vector<std::string>& paths, LockWait& wait,
                             double limit_seconds) {
  std::vector<std::pair<struct stat, std::size_t>> items;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    struct stat st;
    if (fds[i] >= 0 && ::fstat(fds[i], &st) == 0) items.emplace_back(st, i);
  }
  auto key = [](const auto& x) { return std::pair(x.first.st_dev, x.first.st_ino); };
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  std::vector<Fd> locks;
  for (std::size_t n = 0; n < items.size(); ++n) {
    if (n > 0 && key(items[n]) == key(items[n - 1])) continue;  // one folder named twice
    const std::string& path = paths[items[n].second];
    Fd fd(::openat(fds[items[n].second], ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 && errno == EACCES) continue;  // may not be read: nothing is made there but in place
    if (fd.get() < 0) throw FileError(errno, path);
    if (!take_lock(fd.get(), wait, limit_seconds, "the writers' lock on " + path))
    {
      struct stat st {};
      ::fstat(fd.get(), &st);
      throw FileError(EBUSY, path, FileError::kNoFile, held_for(st, "the writers' lock on " + path, limit_seconds));
    }
    locks.push_back(std::move(fd));
  }
  return locks;
}

}  // namespace vx::file_rules
