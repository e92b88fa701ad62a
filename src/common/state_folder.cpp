#include "state_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "locked_temporary.h"

namespace vx {
namespace {

// The most links a walk follows, as the kernel's own path walk does.
constexpr int kMaxLinks = 40;

// Whom a walk trusts besides root.
struct Walker {
  uid_t uid;     // the user
  long foreign;  // the uid shown for owners outside this user namespace; -1 outside one
};

// The whole of a small file of /proc; empty where it cannot be read.
std::string proc_text(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  char buf[512];
  for (ssize_t n; fd.get() >= 0 && (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Inside a user namespace that leaves some uids unmapped (`unshare -r`, a
// rootless container), files of those owners (root's above all) show the
// overflow uid: that uid, when the namespace maps no uid to it. Outside one
// (or where it cannot be told) -1, and a folder truly owned by that uid
// (nobody) is just another user's.
long foreign_owner_uid() {
  const std::string overflow = proc_text("/proc/sys/kernel/overflowuid");
  const std::string map = proc_text("/proc/self/uid_map");
  char* end = nullptr;
  const unsigned long long ovf = std::strtoull(overflow.c_str(), &end, 10);
  if (overflow.empty() || end == overflow.c_str() || map.empty()) return -1;
  const char* at = map.c_str();
  for (;;) {
    char* next = nullptr;
    const unsigned long long inside = std::strtoull(at, &next, 10);
    if (next == at) break;
    at = next;
    std::strtoull(at, &next, 10);  // the uid outside
    if (next == at) return -1;
    at = next;
    const unsigned long long count = std::strtoull(at, &next, 10);
    if (next == at) return -1;
    at = next;
    if (ovf >= inside && ovf - inside < count) return -1;
  }
  return static_cast<long>(ovf);
}

bool trusted(uid_t owner, const Walker& w) {
  return owner == w.uid || owner == 0 || (w.foreign >= 0 && owner == static_cast<uid_t>(w.foreign));
}

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// -1 with errno `err` and `why` set to `text`.
Fd refuse(int err, std::string& why, std::string text) {
  why = std::move(text);
  errno = err;
  return Fd();
}

// `p` opened as described for state_folder(); else -1, errno and `why` set.
Fd open_private(const std::string& p, const Walker& w, std::string& why) {
  // The folders walked, from / down: ".." goes back up this chain, whose
  // folders have been judged already.
  struct Level {
    Fd fd;
    struct stat st;
    std::string path;
  };
  std::vector<Level> chain(1);
  chain[0].fd = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (chain[0].fd.get() < 0 || ::fstat(chain[0].fd.get(), &chain[0].st) != 0)
    return refuse(errno, why, std::string("/: ") + std::strerror(errno));
  std::deque<std::string> names;
  auto push_front_names = [&names](const std::string& text) {
    std::vector<std::string> parts;
    for (std::size_t from = 0; from <= text.size();) {
      std::size_t end = text.find('/', from);
      if (end == std::string::npos) end = text.size();
      if (end > from) parts.push_back(text.substr(from, end - from));
      from = end + 1;
    }
    names.insert(names.begin(), parts.begin(), parts.end());
  };
  push_front_names(p);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (chain.size() > 1) chain.pop_back();
      continue;
    }
    const Level& at = chain.back();
    const std::string shown = at.path.empty() ? "/" : at.path;
    // No user but the user and root may rename an entry of it.
    if (!trusted(at.st.st_uid, w))
      return refuse(EACCES, why,
                    shown + " is owned by uid " + std::to_string(at.st.st_uid) + ", neither this user nor root");
    if ((at.st.st_mode & 022) != 0 && (at.st.st_mode & S_ISVTX) == 0)
      return refuse(EACCES, why, shown + " is writable by other users (mode " + octal(at.st.st_mode) + ")");
    const std::string here = at.path + "/" + name;
    Fd next(::openat(at.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT) {
      // Missing: made private, as the folders of state are, and its name
      // put on the disk before anything in it counts on it.
      if (::mkdirat(at.fd.get(), name.c_str(), 0700) == 0) {
        Fd parent(::openat(at.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() >= 0) ::fsync(parent.get());
      } else if (errno != EEXIST) {
        return refuse(errno, why, here + ": " + std::strerror(errno));
      }
      next = Fd(::openat(at.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat st;
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return refuse(errno, why, here + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
      // Only its folder's owner, its own and root can change a link in a
      // folder that passed: followed when it is the user's or root's.
      if (!trusted(st.st_uid, w))
        return refuse(EACCES, why, here + " is a link owned by uid " + std::to_string(st.st_uid));
      if (++links > kMaxLinks) return refuse(ELOOP, why, here + ": too many links");
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
      const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
      if (n < 0) return refuse(errno, why, here + ": " + std::strerror(errno));
      if (n == 0) return refuse(ENOENT, why, here + ": " + std::strerror(ENOENT));
      if (static_cast<std::size_t>(n) == target.size())
        return refuse(ENAMETOOLONG, why, here + ": " + std::strerror(ENAMETOOLONG));
      target.resize(static_cast<std::size_t>(n));
      if (target[0] == '/') chain.resize(1);
      push_front_names(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return refuse(ENOTDIR, why, here + " is not a folder");
    chain.push_back(Level{std::move(next), st, here});
  }
  const Level& last = chain.back();
  const std::string shown = last.path.empty() ? "/" : last.path;
  const struct stat& st = last.st;
  if (st.st_uid != w.uid)
    return refuse(EACCES, why, shown + " is owned by uid " + std::to_string(st.st_uid) + ", not this user");
  if ((st.st_mode & 022) != 0)
    return refuse(EACCES, why, shown + " is writable by other users (mode " + octal(st.st_mode) + ")");
  Fd folder(::openat(last.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return refuse(errno, why, shown + ": " + std::strerror(errno));
  struct statvfs vfs;
  if (::fstatvfs(folder.get(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
    return refuse(EROFS, why, shown + " is on a read-only file system");
  if (w.uid != 0 && (st.st_mode & 0300) != 0300)
    return refuse(EACCES, why, shown + " is not writable (mode " + octal(st.st_mode) + ")");
  if ((st.st_mode & 077) != 0) {
    // Readable by others but writable by nobody else: still the user's
    // (nothing in it can have been planted or moved), made private again
    // so that its journals stay where the next write looks.
    struct stat now;
    if (::fchmod(folder.get(), st.st_mode & 07700) != 0 || ::fstat(folder.get(), &now) != 0 ||
        (now.st_mode & 077) != 0)
      return refuse(EACCES, why,
                    shown + " is open to other users (mode " + octal(st.st_mode) + ") and cannot be made private");
  }
  return folder;
}

}  // namespace

std::vector<std::string> state_candidates() {
  const uid_t uid = ::geteuid();
  std::vector<std::string> tries;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    tries.push_back(std::string(xdg) + "/vorlix_mesh");
  } else {
    const char* home = std::getenv("HOME");
    std::string h = home != nullptr && home[0] == '/' ? home : "";
    if (h.empty())
      if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        h = pw->pw_dir;
    if (!h.empty()) tries.push_back(h + "/.local/state/vorlix_mesh");
  }
  tries.push_back("/var/tmp/vorlix_mesh-" + std::to_string(uid));
  return tries;
}

Fd state_folder(std::string& path, std::vector<StateRefusal>* refused) {
  const std::vector<std::string> tries = state_candidates();
  const Walker w{::geteuid(), foreign_owner_uid()};
  std::vector<StateRefusal> passed;
  for (const std::string& p : tries) {
    StateRefusal r{p, 0, {}};
    Fd fd = open_private(p, w, r.why);
    if (fd.get() >= 0) {
      // A folder whose temporaries' names could carry no key would leave a
      // stopped write's temporaries for good.
      std::string key;
      r.err = state_key(fd.get(), key);
      if (r.err == 0) {
        path = p;
        return fd;
      }
      r.why = p + " cannot hold the key of the temporaries' names (" + std::string(std::strerror(r.err)) + ")";
    } else {
      r.err = errno;
    }
    passed.push_back(std::move(r));
  }
  path = tries.front();
  errno = passed.front().err;
  if (refused != nullptr) *refused = std::move(passed);
  return Fd();
}

// The key of the writer's temporaries' names (declared in
// locked_temporary.h, whose temporaries carry it; defined here, beside the
// folder it lives in): "key" in its state folder (32 random hex digits,
// made once, whole and on the disk before it bears its name); empty where
// the writer has no state folder. Looked up once a process (again when
// XDG_STATE_HOME changes); the state folder is flushed then, since the
// writer that made the key may have stopped before it did: the key is on
// the disk before any temporary tagged with it exists.
std::string temporary_key() {
  static std::mutex lock;
  static std::string cached_for, cached_key;
  std::string where;
  for (const std::string& p : state_candidates()) where += p + '\0';
  std::lock_guard<std::mutex> hold(lock);
  if (!cached_key.empty() && where == cached_for) return cached_key;
  std::string path, key;
  Fd state = state_folder(path);  // has read or made the key
  if (state.get() < 0 || state_key(state.get(), key) != 0) return {};
  cached_for = where;
  cached_key = key;
  return cached_key;
}

std::string no_state_folder_text(const std::vector<StateRefusal>& refused) {
  std::string text = std::strerror(refused.empty() ? EACCES : refused.front().err);
  text += "; no state folder of this user's that no other user can write or rename (";
  for (std::size_t k = 0; k < refused.size(); ++k) {
    if (k > 0) text += "; ";
    // The reason names the entry at fault: the candidate itself, or a
    // folder or link on its way.
    const StateRefusal& r = refused[k];
    const bool names_it = r.why.compare(0, r.path.size(), r.path) == 0 && r.why.size() > r.path.size() &&
                          (r.why[r.path.size()] == ' ' || r.why[r.path.size()] == ':');
    text += names_it ? r.why : r.path + ": " + r.why;
  }
  text += "); set XDG_STATE_HOME to a folder of your own that no other user can write";
  return text;
}

}  // namespace vx
