#include "earlier_release.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "content_digest.h"
#include "commit_journal.h"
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

// The folder `dir_fd` as the previous release named it: inode, file handle
// (hex, its type first), f_fsid both ways that release read it, absolute path.
struct Folder {
  struct stat st {};
  std::string handle, real;
  std::uint64_t fsid = 0, statvfs_fsid = 0;
  explicit Folder(int fd, const std::string& given) {
    ::fstat(fd, &st);
    alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* h = reinterpret_cast<file_handle*>(buf);
    h->handle_bytes = MAX_HANDLE_SZ;
    int mount = 0;
    char hex[9];
    if (::name_to_handle_at(fd, "", h, &mount, AT_EMPTY_PATH) == 0 && h->handle_bytes <= MAX_HANDLE_SZ) {
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h->handle_type));
      handle = hex;
      for (unsigned k = 0; k < h->handle_bytes; ++k) handle += hex_byte(buf[sizeof(file_handle) + k]);
    }
    struct statfs fs;
    std::uint32_t half[2] = {0, 0};
    if (::fstatfs(fd, &fs) == 0) std::memcpy(half, &fs.f_fsid, sizeof half);
    fsid = half[0] | static_cast<std::uint64_t>(half[1]) << 32;
    struct statvfs vfs;
    if (::fstatvfs(fd, &vfs) == 0) statvfs_fsid = vfs.f_fsid;
    char path[PATH_MAX];
    if (::realpath(("/proc/self/fd/" + std::to_string(fd)).c_str(), path) != nullptr ||
        ::realpath(given.c_str(), path) != nullptr)
      real = path;
  }
  static std::string hex_byte(unsigned char c) { return {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]}; }
  std::uint64_t ino() const { return static_cast<std::uint64_t>(st.st_ino); }
  // Whether `path` leads without a link to this folder, the inode `ino`.
  bool at(const std::string& path, std::uint64_t recorded_ino) const {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int r = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (r < 0 && errno == ENOSYS) r = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Fd fd(r);
    struct stat s;
    return fd.get() >= 0 && ::fstat(fd.get(), &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino &&
           recorded_ino == ino();
  }
};

// ---- commit journals, formats 4 and 5 -------------------------------------------------

struct Record {
  std::size_t folder = 0;
  std::string name, backup, old_digest, new_digest;  // backup: "none", "link" or "copy"
  bool in_place = false, whole = false;
  FileStamp previous, next;
};
struct Journal {
  int format = 5;
  std::string id;
  std::vector<std::string> folders, handles;
  std::vector<std::uint64_t> ino, fsid, dev;
  std::vector<Record> records;
};

std::string path_key(const std::string& path, std::uint64_t ino) {
  return content_digest(path + '\0' + std::to_string(ino)).substr(0, 8);
}
std::string id_key(const std::string& handle, std::uint64_t ino) {
  return content_digest(handle.empty() ? "folder inode\0"s + std::to_string(ino) : "folder handle\0"s + handle)
      .substr(0, 8);
}
// "commit-<keys of each folder>-<id>.journal" (".committed" past its point).
std::string journal_name(const Journal& t, bool committed) {
  std::string name = "commit-";
  for (std::size_t i = 0; i < t.folders.size(); ++i)
    name += (t.format >= 5 ? id_key(t.handles[i], t.ino[i]) + "-" : "") + path_key(t.folders[i], t.ino[i]) + "-";
  return name + t.id + (committed ? ".committed" : ".journal");
}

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
    std::string_view s = next();
    const bool minus = !s.empty() && s[0] == '-' && std::is_signed_v<std::remove_reference_t<decltype(v)>>;
    s.remove_prefix(minus);
    ok = ok && !s.empty() && s.size() <= 19 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t u = 0;
    for (char c : ok ? s : std::string_view()) u = u * 10 + static_cast<std::uint64_t>(c - '0');
    v = static_cast<std::remove_reference_t<decltype(v)>>(minus ? 0 - u : u);
    return ok;
  };
  const std::string_view magic = next();
  j = Journal();
  j.format = magic == "vorlix commit journal 5" ? 5 : 4;
  j.id = next();
  std::size_t n = 0;
  if ((j.format == 4 && magic != "vorlix commit journal 4") || !is_hex(j.id, 12) || !number(n) || n == 0) return false;
  for (std::size_t i = 0; i < n && ok; ++i) {
    j.folders.emplace_back(next());
    number(j.ino.emplace_back());
    j.handles.emplace_back(j.format >= 5 ? next() : std::string_view());
    j.fsid.push_back(0);
    j.dev.push_back(0);
    if (j.format >= 5) number(j.fsid.back()), number(j.dev.back());
    if (j.folders.back().empty() || j.folders.back()[0] != '/') return false;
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
    const std::string_view whole = next();
    r.in_place = change == "rewritten";
    r.whole = whole == "whole";
    if (!ok || r.folder >= j.folders.size() || r.name.empty() || r.name == "." || r.name == ".." ||
        r.name.find('/') != r.name.npos || (!r.in_place && change != "renamed") || (!r.whole && !whole.empty()) ||
        (r.backup != "none" && r.backup != "link" && r.backup != "copy"))
      return false;
    j.records.push_back(std::move(r));
  }
  return next() == "end" && ok && at == f.size();
}

// ---- putting back -------------------------------------------------------------------

// The new text of a file written in place, from the stopped writer's own
// temporary beside it: tagged under the key of that release's state
// folder (its last 6 hex digits a digest of the key, the name and the first
// 6), holding exactly that text (by its digest). The next write removes it
// as abandoned, so it tells a stop that nothing has followed yet.
bool new_text(int dir, int state, const Record& r, std::string& out) {
  std::string key;
  bool found = false;
  if (!read_entry(state, "key", key, 32) || !is_hex(key, 32)) return false;
  for_each_name(dir, [&](const char* entry) {
    const std::string_view e(entry), hex = e.substr(std::max<std::size_t>(e.size(), 16) - 16, 12);
    found = found || (e.size() > 16 && is_hex(hex, 12) && e == temporary_name(r.name, hex, TempKind::file) &&
                      content_digest(key + '\0' + std::string(e.substr(0, e.size() - 16)) + '\0' +
                                     std::string(hex.substr(0, 6))).substr(0, 6) == hex.substr(6) &&
                      read_entry(dir, entry, out, kAnySize) && content_digest(out) == r.new_digest);
  });
  return found;
}

// Record `k` of the pending journal `t` put back in the folder `dir`, by
// the rules of the commit's own put-back (common/commit_journal.h). `live`:
// backups of the stopped commit are still beside its files.
void put_back(int dir, int state, const Journal& t, std::size_t k, bool live) {
  const Record& r = t.records[k];
  std::string old, now, next;
  if (r.backup == "copy" && (!read_entry(state, "commit-" + t.id + "-" + std::to_string(k) + ".bak", old, kAnySize) ||
                             content_digest(old) != r.old_digest))
    return;
  const std::string bak = r.backup == "link" ? temporary_name(r.name, t.id, TempKind::backup) : "";
  if (!r.in_place && r.backup != "copy") {
    HeldSignals hold;
    put_back_renamed(dir, r.name, r.next, bak, r.previous);
    return;
  }
  struct stat at;
  if (::fstatat(dir, r.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!r.in_place) {
    // Hard links refused: a new file with the copy's content and what the
    // file at the name has, renamed over it in one step.
    if (!is_exactly(at, r.next)) return;
    HeldSignals hold;
    put_back_copy(dir, r.name, old);
    return;
  }
  Fd file(::openat(dir, r.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!S_ISREG(at.st_mode) || at.st_ino != r.previous.ino || file.get() < 0 || !read_whole(file.get(), now, kAnySize))
    return;
  // Only while something of the stopped commit is still beside: the
  // journal stays, and a later write of the same text must stay too.
  const bool known = new_text(dir, state, r, next);
  if (content_digest(now) == r.new_digest && (known || live)) {
    next = now;  // written whole, the commit not through
  } else {
    // That release wrote the new text over the old one from its start, then
    // cut it: a stop leaves the new text's start over the old one's rest.
    // Marked whole, anything else is a later save; so is anything where the
    // new text is not at hand to tell.
    if (r.whole || !known) return;
    if (next.size() < old.size()) next += old.substr(next.size());
  }
  HeldSignals hold;
  put_back_in_place(file.get(), old, next);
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

void settle_commits(int dir_fd, const std::string& folder_path) {
  const std::vector<Fd> states = state_folders();
  if (states.empty()) return;
  const Folder here(dir_fd, folder_path);
  const std::string keys[] = {"-" + id_key(here.handle, here.ino()) + "-", "-" + path_key(here.real, here.ino()) + "-"};
  bool settled = false;
  for (const Fd& state : states)
    for_each_name(state.get(), [&](const char* entry) {
      const std::string e(entry);
      const bool committed = e.ends_with(".committed");
      if (!e.starts_with("commit-") || !(committed || e.ends_with(".journal")) ||
          (e.find(keys[0]) == e.npos && (here.real.empty() || e.find(keys[1]) == e.npos)))
        return;
      Fd fd(::openat(state.get(), entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat st;
      std::string text;
      Journal t;
      // A writer of that release still at work holds its journal's lock.
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
          ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 || !read_whole(fd.get(), text, kJournalMax) || !parse(text, t) ||
          journal_name(t, committed) != e)
        return;
      for (std::size_t i = 0; i < t.folders.size(); ++i) {
        const bool by_fsid = !here.handle.empty() && here.fsid != 0 && t.fsid[i] != 0;
        if (!(t.format >= 5 && !t.handles[i].empty() && t.handles[i] == here.handle && t.ino[i] == here.ino() &&
              (by_fsid ? t.fsid[i] == here.fsid : t.dev[i] == static_cast<std::uint64_t>(here.st.st_dev))) &&
            !here.at(t.folders[i], t.ino[i]))
          continue;
        bool live = false;
        for (const Record& r : t.records) {
          const std::string bak = temporary_name(r.name, t.id, TempKind::backup);
          live = live || (r.folder == i && r.backup == "link" &&
                          ::fstatat(dir_fd, bak.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_exactly(st, r.previous));
        }
        for (std::size_t k = 0; k < t.records.size(); ++k)
          if (t.records[k].folder == i) {
            try {
              if (!committed) put_back(dir_fd, state.get(), t, k, live);
            } catch (const std::exception&) {
              // Left for the next write (memory, a temporary refused).
            }
            drop_backup(dir_fd, t, t.records[k]);
            settled = true;
          }
      }
    });
  if (settled) sync_folder(dir_fd);
}

// ---- airfoil rewrite records -----------------------------------------------------------

std::string sha256(std::string_view m) {
  static constexpr std::uint32_t K[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
      0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
      0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
      0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
      0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
      0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
      0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string b(m);
  b += '\x80';
  b.append((120 - b.size() % 64) % 64, '\0');
  for (int s = 56; s >= 0; s -= 8) b += static_cast<char>(static_cast<std::uint64_t>(m.size()) * 8 >> s);
  for (std::size_t at = 0; at < b.size(); at += 64) {
    std::uint32_t w[64], v[8];
    for (int i = 0; i < 64; ++i) {
      if (i < 16) {
        w[i] = 0;
        for (int k = 0; k < 4; ++k) w[i] = w[i] << 8 | static_cast<unsigned char>(b[at + 4 * i + k]);
      } else {
        w[i] = w[i - 16] + w[i - 7] + (std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3)) +
               (std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10));
      }
    }
    std::copy(h, h + 8, v);
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = v[7] + (std::rotr(v[4], 6) ^ std::rotr(v[4], 11) ^ std::rotr(v[4], 25)) +
                               ((v[4] & v[5]) ^ (~v[4] & v[6])) + K[i] + w[i];
      const std::uint32_t t2 = (std::rotr(v[0], 2) ^ std::rotr(v[0], 13) ^ std::rotr(v[0], 22)) +
                               ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
      std::copy_backward(v, v + 7, v + 8);
      v[4] += t1;
      v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }
  std::string out;
  for (std::uint32_t x : h)
    for (int s = 24; s >= 0; s -= 8) out += Folder::hex_byte(static_cast<unsigned char>(x >> s));
  return out;
}

// The value of `key` in a record's head line (a flat JSON object as
// Python's json.dumps writes it): a number's digits, or a string as the
// bytes of the file name it stands for (UTF-8; a byte that is no UTF-8 as
// the lone surrogate Python decodes it to). A quote within a string is
// always escaped, so `"key": ` stands only where the key does.
bool head_field(std::string_view s, const std::string& key, std::string& v) {
  std::size_t at = s.find("\"" + key + "\": ");
  v.clear();
  if (at == s.npos) return false;
  for (at += key.size() + 4; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) v += s[at];
  if (!v.empty() || at >= s.size() || s[at] != '"') return !v.empty();
  for (std::uint32_t high = 0; ++at < s.size() && s[at] != '"';) {
    if (s[at] != '\\') {
      v += s[at];
      continue;
    }
    const char* escape = ++at < s.size() ? std::strchr("\"\\/bfnrtu", s[at]) : nullptr;
    if (escape == nullptr || *escape == '\0') return false;
    if (*escape != 'u') {
      v += "\"\\/\b\f\n\r\t"[escape - "\"\\/bfnrtu"];
      continue;
    }
    if (at + 4 >= s.size() || !std::all_of(&s[at + 1], &s[at + 5], [](unsigned char c) { return std::isxdigit(c); }))
      return false;
    std::uint32_t u = static_cast<std::uint32_t>(std::stoul(std::string(s.substr(at + 1, 4)), nullptr, 16));
    at += 4;
    if (u >= 0xd800 && u < 0xdc00 && high == 0) {
      high = u;
      continue;
    }
    const bool byte = high == 0 && u >= 0xdc80 && u < 0xdd00;
    if (high != 0 ? u < 0xdc00 || u >= 0xe000 : u >= 0xd800 && u < 0xe000 && !byte) return false;
    if (high != 0) u = 0x10000 + ((high - 0xd800) << 10) + (u - 0xdc00), high = 0;
    const int tail = byte || u < 0x80 ? 0 : u < 0x800 ? 1 : u < 0x10000 ? 2 : 3;
    v += static_cast<char>(byte ? u - 0xdc00 : tail == 0 ? u : (0xff00 >> (tail + 1) & 0xff) | u >> 6 * tail);
    for (int k = tail - 1; k >= 0; --k) v += static_cast<char>(0x80 | (u >> 6 * k & 63));
  }
  return at < s.size();
}

void settle_rewrite(int dir_fd, const std::string& folder_path, const std::string& name, int file_fd) {
  const std::vector<Fd> states = state_folders();
  if (states.empty()) return;
  const Folder here(dir_fd, folder_path);
  struct stat file;
  if (::fstat(file_fd, &file) != 0 || !S_ISREG(file.st_mode)) return;
  char fsid[40];
  std::snprintf(fsid, sizeof fsid, here.statvfs_fsid ? "fsid:%llx" : "dev:%llx",
                static_cast<unsigned long long>(here.statvfs_fsid ? here.statvfs_fsid : here.st.st_dev));
  const std::string folder_id =
      fsid + ":ino:"s + std::to_string(here.ino()) + (here.handle.empty() ? "" : ":handle:" + here.handle);
  // Its records are named by what the folder is, or (an older layout) by
  // its path, and tell the same in their head.
  using Identity = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, Identity> kinds[] = {
      {folder_id, {{"folder_id", folder_id}, {"name", name}}},
      {here.real, {{"folder", here.real}, {"folder_ino", std::to_string(here.ino())}, {"name", name}}}};
  for (const Fd& state : states)
    for (const auto& [key, identity] : kinds) {
      std::string raw, v, now;
      if (key.empty() ||
          !read_entry(state.get(), "airfoil-" + sha256(key + '\0' + name).substr(0, 32) + ".rewrite", raw, kRecordMax))
        continue;
      const std::string_view head = std::string_view(raw).substr(0, raw.find('\n'));
      const std::string_view rest = std::string_view(raw).substr(std::min(raw.size(), head.size() + 1));
      auto is = [&](const std::string& k, const std::string& want) { return head_field(head, k, v) && v == want; };
      const std::size_t size = head_field(head, "old_size", v) ? std::stoull(v) : SIZE_MAX;
      if (size > rest.size() || !is("ino", std::to_string(file.st_ino)) ||
          !std::all_of(identity.begin(), identity.end(), [&](const auto& f) { return is(f.first, f.second); }))
        continue;
      const std::string_view old = rest.substr(0, size), next = rest.substr(size);
      if (!is("old_sha256", sha256(old)) || !is("new_sha256", sha256(next))) continue;
      if (!read_whole(file_fd, now, kAirfoilMax) || now == next) return;  // rewritten whole
      HeldSignals hold;
      if (now != padded_to(next, old.size())) put_back_in_place(file_fd, old, next);  // a rewrite cut short
      else if (::ftruncate(file_fd, static_cast<off_t>(next.size())) == 0) ::fsync(file_fd);  // whole, not cut
      return;
    }
}

}  // namespace

void settle_earlier_commits(int dir_fd, const std::string& folder_path) noexcept {
  try {
    settle_commits(dir_fd, folder_path);
  } catch (...) {
    // What cannot be settled now (memory, say) is left for the next write.
  }
}

void settle_earlier_rewrite(int dir_fd, const std::string& folder_path, const std::string& name, int file_fd) noexcept {
  try {
    settle_rewrite(dir_fd, folder_path, name, file_fd);
  } catch (...) {
  }
}

}  // namespace vx
