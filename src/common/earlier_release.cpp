#include "earlier_release.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "commit_journal.h"
#include "content_digest.h"
#include "held_signals.h"
#include "locked_temporary.h"
#include "own_entry.h"
#include "torn_write.h"
#include "unique_fd.h"

namespace vx {
namespace {

using namespace std::string_literals;

constexpr std::size_t kJournalMax = 1 << 20, kAirfoilMax = 16 << 20, kRecordMax = 3 * kAirfoilMax + 4096,
                      kAnySize = SIZE_MAX / 2;

// The regular file `name` of `dir` (no link followed) read whole.
bool read_entry(int dir, const std::string& name, std::string& out, std::size_t limit) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && read_whole(fd.get(), out, limit);
}

// The previous release's state folders that count: real folders (the last
// step no link), the user's, mode 0700, opened for reading.
std::vector<Fd> state_folders() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  const passwd* pw = home != nullptr && home[0] == '/' ? nullptr : ::getpwuid(::geteuid());
  if (pw != nullptr) home = pw->pw_dir;
  std::vector<std::string> paths{"/var/tmp/vorlix_mesh-" + std::to_string(::geteuid())};
  if (xdg != nullptr && xdg[0] == '/') paths.push_back(xdg + "/vorlix_mesh"s);
  else if (home != nullptr && home[0] == '/') paths.push_back(home + "/.local/state/vorlix_mesh"s);
  std::vector<Fd> out;  // one folder twice is settled twice: harmless
  for (const std::string& p : paths) {
    const std::size_t slash = p.rfind('/');
    Fd parent(::open(slash == 0 ? "/" : p.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd fd(::openat(parent.get(), p.c_str() + slash + 1, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && owner_is_writer(st.st_uid) && (st.st_mode & 07777) == 0700)
      out.push_back(std::move(fd));
  }
  return out;
}

// The folder `dir_fd` as that release named it: its inode, its file handle
// (hex, the handle's type first; empty where the file system gives none)
// and its file system's f_fsid, both ways that release read it.
struct Folder {
  struct stat st {};
  std::string handle;
  std::uint64_t fsid = 0, statvfs_fsid = 0;
  explicit Folder(int fd) {
    ::fstat(fd, &st);
    alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* h = reinterpret_cast<file_handle*>(buf);
    h->handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    char hex[9];
    if (::name_to_handle_at(fd, "", h, &mount, AT_EMPTY_PATH) == 0 && h->handle_bytes <= MAX_HANDLE_SZ) {
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h->handle_type));
      handle = hex;
      for (unsigned k = 0; k < h->handle_bytes; ++k) {
        std::snprintf(hex, sizeof hex, "%02x", buf[sizeof(file_handle) + k]);
        handle += hex;
      }
    }
    struct statfs fs;
    std::uint32_t half[2] = {0, 0};
    if (::fstatfs(fd, &fs) == 0) std::memcpy(half, &fs.f_fsid, sizeof half);
    fsid = half[0] | static_cast<std::uint64_t>(half[1]) << 32;
    struct statvfs vfs;
    if (::fstatvfs(fd, &vfs) == 0) statvfs_fsid = vfs.f_fsid;
  }
};

// ---- commit journals ------------------------------------------------------------------

struct Record {
  std::size_t folder = 0;
  std::string name, backup, old_digest, new_digest;  // backup: "none", "link" or "copy"
  bool in_place = false;
  FileStamp previous, next;
};
struct Journal {
  std::string id;
  std::vector<std::string> handles;
  std::vector<std::uint64_t> ino, fsid, dev;
  std::vector<Record> records;
};

// A whole journal text (NUL-ended fields, "end" last) read into `j`.
bool parse(std::string_view text, Journal& j) {
  std::vector<std::string_view> f;
  for (std::size_t nul; !text.empty(); text.remove_prefix(nul + 1)) {
    if ((nul = text.find('\0')) == text.npos) return false;  // cut short
    f.push_back(text.substr(0, nul));
  }
  std::size_t at = 0;
  bool ok = true;
  auto next = [&]() -> std::string_view { return at < f.size() ? f[at++] : (ok = false, std::string_view()); };
  auto number = [&](auto& v) {
    const std::string_view d = next();
    const auto [end, err] = std::from_chars(d.data(), d.data() + d.size(), v);
    return ok = ok && !d.empty() && err == std::errc() && end == d.data() + d.size();
  };
  j = Journal();
  std::size_t n = 0;
  if (next() != "vorlix commit journal 5" || !is_hex(j.id = next(), 12) || !number(n) || n == 0) return false;
  for (std::size_t i = 0; i < n && ok; ++i) {
    next();  // the folder's path, which plays no part
    number(j.ino.emplace_back());
    j.handles.emplace_back(next());
    number(j.fsid.emplace_back());
    number(j.dev.emplace_back());
  }
  for (std::size_t i = 0, records = number(n) ? n : 0; i < records && ok; ++i) {
    Record r;
    number(r.folder);
    r.name = next();
    const std::string_view change = next();
    r.backup = next();
    for (FileStamp* s : {&r.previous, &r.next}) number(s->ino), number(s->size), number(s->mtime_ns), number(s->type);
    r.old_digest = next();
    r.new_digest = next();
    next();  // whether that writer marked the file written whole: its content tells
    r.in_place = change == "rewritten";
    if (!ok || r.folder >= j.handles.size() || r.name.empty() || r.name == "." || r.name == ".." ||
        r.name.find('/') != r.name.npos || (!r.in_place && change != "renamed") ||
        (r.backup != "none" && r.backup != "link" && r.backup != "copy"))
      return false;
    j.records.push_back(std::move(r));
  }
  return next() == "end" && ok && at == f.size();
}

// Record `k` of the pending journal `t` put back in the folder `dir`. A file
// that release wrote in place is left as it is: its journal stays (nothing
// is removed there), so a put-back could undo a later write of the same
// text; the old text stays in that release's state folder.
void put_back(int dir, int state, const Journal& t, std::size_t k) {
  const Record& r = t.records[k];
  std::string old;
  if (r.in_place || (r.backup == "copy" && (!read_entry(state, "commit-" + t.id + "-" + std::to_string(k) + ".bak", old,
                                                        kAnySize) ||
                                            content_digest(old) != r.old_digest)))
    return;
  HeldSignals hold;
  if (r.backup != "copy") {
    put_back_renamed(dir, r.name, r.next, r.backup == "link" ? temporary_name(r.name, t.id, TempKind::backup) : "",
                     r.previous);
    return;
  }
  // Hard links refused: a new file with the copy's content and what the file
  // at the name has, renamed over it in one step, while it is the new file.
  struct stat at;
  if (::fstatat(dir, r.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && is_exactly(at, r.next))
    put_back_copy(dir, r.name, old);
}

// The hard-link backup of record `r` gone while it is exactly what stood at
// the name, or (never renamed over, edited since) a second name of it.
void drop_backup(int dir, const Journal& t, const Record& r) {
  const std::string bak = temporary_name(r.name, t.id, TempKind::backup);
  struct stat b, at;
  if (r.backup == "link" && ::fstatat(dir, bak.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
      (is_exactly(b, r.previous) || (S_ISREG(b.st_mode) && b.st_ino == r.previous.ino &&
                                     ::fstatat(dir, r.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
                                     at.st_dev == b.st_dev && at.st_ino == b.st_ino)))
    ::unlinkat(dir, bak.c_str(), 0);
}

}  // namespace

void settle_earlier_commits(int dir_fd) noexcept try {
  const std::vector<Fd> states = state_folders();
  if (states.empty()) return;
  const Folder here(dir_fd);
  if (here.handle.empty()) return;  // no journal of that release can name it
  // "commit-<key of each folder>-<id>.journal" (".committed" past its
  // point), a folder's key one of its file handle and one of its path.
  const std::string key = "-" + content_digest("folder handle\0"s + here.handle).substr(0, 8) + "-";
  bool settled = false;
  for (const Fd& state : states)
    for_each_name(state.get(), [&](const char* entry) {
      const std::string e(entry);
      const bool committed = e.ends_with(".committed");
      if (!e.starts_with("commit-") || !(committed || e.ends_with(".journal")) || e.find(key) == e.npos) return;
      Fd fd(::openat(state.get(), entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat st;
      std::string text;
      Journal t;
      // A writer of that release still at work holds its journal's lock.
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
          ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 || !read_whole(fd.get(), text, kJournalMax) || !parse(text, t))
        return;
      for (std::size_t i = 0; i < t.handles.size(); ++i) {
        const bool by_fsid = here.fsid != 0 && t.fsid[i] != 0;
        if (t.handles[i] != here.handle || t.ino[i] != here.st.st_ino ||
            (by_fsid ? t.fsid[i] != here.fsid : t.dev[i] != static_cast<std::uint64_t>(here.st.st_dev)))
          continue;
        for (std::size_t k = 0; k < t.records.size(); ++k)
          if (t.records[k].folder == i) {
            if (!committed) put_back(dir_fd, state.get(), t, k);
            drop_backup(dir_fd, t, t.records[k]);
            settled = true;
          }
      }
    });
  if (settled) sync_folder(dir_fd);
} catch (...) {
  // What cannot be settled now (memory, say) is left for the next write.
}

void settle_earlier_rewrite(int dir_fd, int file_fd) noexcept try {
  const std::vector<Fd> states = state_folders();
  if (states.empty()) return;
  const Folder here(dir_fd);
  struct stat file;
  if (::fstat(file_fd, &file) != 0 || !S_ISREG(file.st_mode)) return;
  char fsid[40];
  std::snprintf(fsid, sizeof fsid, here.statvfs_fsid ? "fsid:%llx" : "dev:%llx",
                static_cast<unsigned long long>(here.statvfs_fsid ? here.statvfs_fsid : here.st.st_dev));
  const std::string folder_id =
      fsid + ":ino:"s + std::to_string(here.st.st_ino) + (here.handle.empty() ? "" : ":handle:" + here.handle);
  // A record ("airfoil-<hex>.rewrite": a JSON head line, then the old text
  // and the new) was renamed to its name written whole: one that parses is.
  bool done = false;
  for (const Fd& state : states)
    for_each_name(state.get(), [&](const char* entry) {
      const std::string e(entry);
      std::string raw, now;
      if (done || !e.starts_with("airfoil-") || !e.ends_with(".rewrite") ||
          !read_entry(state.get(), e, raw, kRecordMax))
        return;
      const std::string_view head = std::string_view(raw).substr(0, raw.find('\n'));
      const std::string_view rest = std::string_view(raw).substr(std::min(raw.size(), head.size() + 1));
      // What follows `"key": ` in the head (a flat JSON object as Python's
      // json.dumps writes it: a quote within a string is always escaped).
      auto after = [&](const std::string& key) {
        const std::size_t at = head.find("\"" + key + "\": ");
        return at == head.npos ? std::string_view() : head.substr(at + key.size() + 4);
      };
      auto is = [&](const std::string& key, const std::string& value) {
        const std::string_view v = after(key);
        return v.starts_with(value) && v.size() > value.size() && (v[value.size()] == ',' || v[value.size()] == '}');
      };
      const std::string_view sized = after("old_size");
      std::size_t size = SIZE_MAX;
      std::from_chars(sized.data(), sized.data() + sized.size(), size);
      if (size > rest.size() || !is("ino", std::to_string(file.st_ino)) || !is("folder_id", '"' + folder_id + '"'))
        return;
      done = true;
      const std::string_view old = rest.substr(0, size), next = rest.substr(size);
      if (!read_whole(file_fd, now, kAirfoilMax) || now == next) return;  // rewritten whole
      HeldSignals hold;
      if (now != padded_to(next, old.size())) put_back_in_place(file_fd, old, next);  // a rewrite cut short
      else if (::ftruncate(file_fd, static_cast<off_t>(next.size())) == 0) ::fsync(file_fd);  // whole, not cut
    });
} catch (...) {
}

}  // namespace vx
