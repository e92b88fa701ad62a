#include "unique_vertices.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "collapse_degenerate_face.h"

namespace vx::volume_mesh {
namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// Quantisation key entry of one coordinate: the rounded scaled value when
// it is a finite 64-bit integer, else (tag set) the coordinate's bits.
struct KeyEntry {
  std::int64_t value;
  bool raw;
};

KeyEntry key_entry(double x, double inv_tol) {
  double r = std::nearbyint(x * inv_tol);
  if (r >= -kTwo63 && r < kTwo63) return {static_cast<std::int64_t>(r), false};
  std::int64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return {bits, true};
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

}  // namespace

std::size_t unique_points(const PointRows& pts, double tol, std::vector<std::int64_t>& old_to_new,
                          std::vector<double>& new_points, StopCheck stop) {
  const std::size_t n = pts.rows;
  const std::size_t w = pts.width;
  old_to_new.assign(n, -1);
  new_points.clear();
  if (n == 0) return 0;

  if (!(tol >= 0.0)) {  // negative or NaN: no two points ever coincide
    new_points.assign(pts.data, pts.data + n * w);
    for (std::size_t i = 0; i < n; ++i) old_to_new[i] = static_cast<std::int64_t>(i);
    return n;
  }
  const double inv_tol = tol > 0.0 ? 1.0 / tol : 1e12;

  new_points.reserve(n * w);
  std::size_t cap = 16;
  while (cap < 2 * n) cap <<= 1;
  const std::size_t mask = cap - 1;
  std::vector<std::int64_t> slots(cap, -1);  // bucket head (new id) per slot
  std::vector<std::int64_t> next;            // next new id in the same bucket
  std::vector<std::int64_t> key_values;      // w entries per new id (keyed ones)
  std::vector<std::uint8_t> key_raw;
  std::vector<std::uint64_t> key_hash;
  next.reserve(n);
  std::vector<std::int64_t> kv(w);
  std::vector<std::uint8_t> kr(w);

  PointRows kept(nullptr, 0, w);
  std::int64_t n_new = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kStopBlock == 0) stop();
    const double* p = pts.row(i);
    bool finite = true;
    for (std::size_t k = 0; k < w; ++k) finite = finite && std::isfinite(p[k]);

    auto append_point = [&]() {
      new_points.insert(new_points.end(), p, p + w);
      next.push_back(-1);
      return n_new++;
    };

    if (!finite) {
      // Keyless: never within tol of another point. Keep the key arrays in step.
      std::int64_t id = append_point();
      key_values.insert(key_values.end(), w, 0);
      key_raw.insert(key_raw.end(), w, 0);
      key_hash.push_back(0);
      old_to_new[i] = id;
      continue;
    }

    std::uint64_t h = 0x51ED270B27A3C9E1ull;
    for (std::size_t k = 0; k < w; ++k) {
      KeyEntry e = key_entry(p[k], inv_tol);
      kv[k] = e.value;
      kr[k] = e.raw ? 1 : 0;
      h = mix(h, static_cast<std::uint64_t>(e.value) ^ (e.raw ? 0xA5A5A5A5A5A5A5A5ull : 0));
    }
    std::size_t s = static_cast<std::size_t>(h) & mask;
    std::int64_t head = -1;
    while (true) {
      std::int64_t id = slots[s];
      if (id < 0) break;
      std::size_t off = static_cast<std::size_t>(id) * w;
      if (key_hash[static_cast<std::size_t>(id)] == h &&
          std::equal(kv.begin(), kv.end(), key_values.begin() + static_cast<std::ptrdiff_t>(off)) &&
          std::equal(kr.begin(), kr.end(), key_raw.begin() + static_cast<std::ptrdiff_t>(off))) {
        head = id;
        break;
      }
      s = (s + 1) & mask;
    }

    kept.data = new_points.data();
    kept.rows = static_cast<std::size_t>(n_new);
    std::int64_t found = -1;
    std::int64_t last = -1;
    for (std::int64_t nid = head; nid >= 0; nid = next[static_cast<std::size_t>(nid)]) {
      const double* q = kept.row(static_cast<std::size_t>(nid));
      double sum = 0.0;
      for (std::size_t k = 0; k < w; ++k) {
        double d = p[k] - q[k];
        sum += d * d;
      }
      if (std::sqrt(sum) <= tol) {
        found = nid;
        break;
      }
      last = nid;
    }
    if (found < 0) {
      found = append_point();
      key_values.insert(key_values.end(), kv.begin(), kv.end());
      key_raw.insert(key_raw.end(), kr.begin(), kr.end());
      key_hash.push_back(h);
      if (head < 0)
        slots[s] = found;
      else
        next[static_cast<std::size_t>(last)] = found;
    }
    old_to_new[i] = found;
  }
  return static_cast<std::size_t>(n_new);
}

void remap_faces(const Packed& faces, std::span<const std::int64_t> old_to_new, Packed& out, StopCheck stop) {
  out.clear();
  out.offsets.reserve(faces.rows() + 1);
  out.indices.reserve(faces.indices.size());
  std::vector<std::int64_t> compact;
  std::unordered_set<std::int64_t> seen;
  for (std::size_t f = 0; f < faces.rows(); ++f) {
    if (f % kStopBlock == 0) stop();
    compact.clear();
    for (std::int64_t e : faces.row(f)) {
      std::int64_t m = old_to_new[static_cast<std::size_t>(e)];
      if (compact.empty() || compact.back() != m) compact.push_back(m);
    }
    if (compact.size() > 1 && compact.front() == compact.back()) compact.pop_back();
    const std::size_t start = out.indices.size();
    if (compact.size() <= 32) {
      for (std::int64_t m : compact) {
        bool dup = false;
        for (std::size_t j = start; j < out.indices.size(); ++j)
          if (out.indices[j] == m) {
            dup = true;
            break;
          }
        if (!dup) out.indices.push_back(m);
      }
    } else {
      seen.clear();
      for (std::int64_t m : compact)
        if (seen.insert(m).second) out.indices.push_back(m);
    }
    if (out.indices.size() - start >= 3)
      out.end_row();
    else
      out.indices.resize(start);
  }
}

}  // namespace vx::volume_mesh
