// Label arrays of the volume mesh hand-over, held as narrow as their values
// allow.
//
//   Labels(n, narrow)   n labels, int32 when `narrow`, else int64; the
//                       storage is not zero-filled, so the threads that fill
//                       it are the first to touch its pages
//   labels[i]           label i as int64
//   labels.data<T>()    the storage as T* (T the stored type)
//   labels.visit(f)     f(std::span<const T>) with T the stored type
//   LabelRows           packed rows: `offsets` (rows + 1, from 0) and `ids`,
//                       row i is ids[offsets[i] .. offsets[i+1])
//
// A mesh of 10^6 wall faces and 50 layers has some 6 * 10^8 face point ids:
// 2.4 GB as int32 instead of 4.8 GB as int64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>

namespace vx {

class Labels {
 public:
  Labels() = default;
  Labels(std::size_t n, bool narrow) : n_(n), narrow_(narrow) {
    if (narrow_)
      p32_ = std::make_unique_for_overwrite<std::int32_t[]>(n);
    else
      p64_ = std::make_unique_for_overwrite<std::int64_t[]>(n);
  }

  // True when every value up to `max_value` fits the narrow form.
  static bool fits_narrow(std::int64_t max_value) { return max_value <= std::numeric_limits<std::int32_t>::max(); }

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  bool narrow() const { return narrow_; }
  std::int64_t operator[](std::size_t i) const { return narrow_ ? p32_[i] : p64_[i]; }

  template <class T>
  T* data() {
    static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>);
    if constexpr (std::is_same_v<T, std::int32_t>)
      return p32_.get();
    else
      return p64_.get();
  }

  template <class F>
  decltype(auto) visit(F&& f) const {
    if (narrow_) return f(std::span<const std::int32_t>(p32_.get(), n_));
    return f(std::span<const std::int64_t>(p64_.get(), n_));
  }

  void clear() { *this = Labels(); }

 private:
  std::unique_ptr<std::int32_t[]> p32_;
  std::unique_ptr<std::int64_t[]> p64_;
  std::size_t n_ = 0;
  bool narrow_ = true;
};

struct LabelRows {
  Labels offsets;
  Labels ids;

  std::size_t rows() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

}  // namespace vx
