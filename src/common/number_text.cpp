#include "number_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vx {
namespace {

constexpr std::uint64_t kPow10[20] = {1ULL,
                                      10ULL,
                                      100ULL,
                                      1000ULL,
                                      10000ULL,
                                      100000ULL,
                                      1000000ULL,
                                      10000000ULL,
                                      100000000ULL,
                                      1000000000ULL,
                                      10000000000ULL,
                                      100000000000ULL,
                                      1000000000000ULL,
                                      10000000000000ULL,
                                      100000000000000ULL,
                                      1000000000000000ULL,
                                      10000000000000000ULL,
                                      100000000000000000ULL,
                                      1000000000000000000ULL,
                                      10000000000000000000ULL};

// Two decimal digits per table entry.
constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Number of decimal digits of v.
inline int digit_count(std::uint64_t v) {
  const int t = ((64 - std::countl_zero(v | 1)) * 1233) >> 12;  // floor(log10) or one more
  return t + (v >= kPow10[t]) + (t == 0 && v == 0);
}

// The one or two digits of a < 100, with no leading zero.
inline char* leading_digits(char* p, std::uint32_t a) {
  if (a < 10) {
    *p = static_cast<char>('0' + a);
    return p + 1;
  }
  std::memcpy(p, kDigitPairs + 2 * a, 2);
  return p + 2;
}

inline void two_digits(char* p, std::uint32_t a) { std::memcpy(p, kDigitPairs + 2 * a, 2); }

// Six decimal digits of v < 10^6, zero-padded.
inline void six_digits(char* p, std::uint32_t v) {
  std::uint32_t a = v / 10000, b = v % 10000;
  std::memcpy(p, kDigitPairs + 2 * a, 2);
  std::memcpy(p + 2, kDigitPairs + 2 * (b / 100), 2);
  std::memcpy(p + 4, kDigitPairs + 2 * (b % 100), 2);
}

// Decimal digits of v (no sign), most significant first. Below 10^8 (the
// point ids and cell labels of any mesh that fits in memory) the digit
// pairs are split off by fixed divisions, leading pair first; larger
// values are written from the last digit backwards.
char* write_uint(char* p, std::uint64_t v) {
  if (v < 100) return leading_digits(p, static_cast<std::uint32_t>(v));
  if (v < 100000000) {
    const auto n = static_cast<std::uint32_t>(v);
    if (n < 10000) {
      p = leading_digits(p, n / 100);
      two_digits(p, n % 100);
      return p + 2;
    }
    if (n < 1000000) {
      p = leading_digits(p, n / 10000);
      const std::uint32_t r = n % 10000;
      two_digits(p, r / 100);
      two_digits(p + 2, r % 100);
      return p + 4;
    }
    p = leading_digits(p, n / 1000000);
    six_digits(p, n % 1000000);
    return p + 6;
  }
  const int n = digit_count(v);
  char* end = p + n;
  char* t = end;
  while (v >= 100) {
    std::uint64_t q = v / 100;
    t -= 2;
    std::memcpy(t, kDigitPairs + 2 * (v - q * 100), 2);
    v = q;
  }
  if (v >= 10) {
    std::memcpy(t - 2, kDigitPairs + 2 * v, 2);
  } else {
    t[-1] = static_cast<char>('0' + v);
  }
  return end;
}

// Exact doubles 1e-9 .. 1e12, for the decimal exponent estimate.
constexpr double kPow10d[22] = {1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1,
                                1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12};

// The general text of a positive value from its 12-digit rounded mantissa
// q (10^11 <= q < 10^12) and decimal exponent e (value ~ q * 10^(e - 11)).
// Copies are of fixed size (the caller's room of kMaxNumberText chars
// allows it); the returned end drops what lies past the text.
char* write_general(char* p, std::uint64_t q, int e) {
  // Room for the fixed 12-char copies below, which start as far as digit 11.
  char digits[32] = {};
  six_digits(digits, static_cast<std::uint32_t>(q / 1000000));
  six_digits(digits + 6, static_cast<std::uint32_t>(q % 1000000));
  int nd = 12;
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (e < -4 || e >= 12) {
    p[0] = digits[0];
    if (nd > 1) {
      p[1] = '.';
      std::memcpy(p + 2, digits + 1, 11);
      p += nd + 1;
    } else {
      p += 1;
    }
    p[0] = 'e';
    p[1] = e < 0 ? '-' : '+';
    int ae = e < 0 ? -e : e;
    if (ae < 100) {
      std::memcpy(p + 2, kDigitPairs + 2 * ae, 2);
      return p + 4;
    }
    return write_uint(p + 2, static_cast<std::uint64_t>(ae));
  }
  if (e < 0) {
    std::memcpy(p, "0.0000", 6);  // "0." and -e - 1 zeros (at most 3)
    p += 1 - e;
    std::memcpy(p, digits, 12);
    return p + nd;
  }
  const int int_digits = e + 1;
  std::memcpy(p, digits, 12);  // the digits past nd are zeros
  if (nd <= int_digits) return p + int_digits;
  p[int_digits] = '.';
  std::memcpy(p + int_digits + 1, digits + int_digits, 12);
  return p + nd + 1;
}

#if defined(__SIZEOF_INT128__)
// round(m * 2^e2 * 10^k) to an integer, half to even, for 0 <= k <= 19 and
// -127 <= e2 < 0; false when it does not fit the 128-bit arithmetic.
inline bool scaled_round(std::uint64_t m, int e2, int k, std::uint64_t& q) {
  using u128 = unsigned __int128;
  u128 prod = static_cast<u128>(m) * kPow10[k];
  int s = -e2;
  u128 whole = prod >> s;
  u128 rem = prod - (whole << s);
  u128 half = static_cast<u128>(1) << (s - 1);
  if (rem > half || (rem == half && (whole & 1))) ++whole;
  if (whole >> 64) return false;
  q = static_cast<std::uint64_t>(whole);
  return true;
}

// The exact path for normal values 1e-9 <= ax < 2^52 with a fractional
// binary part: find the decimal exponent e whose 12-digit rounding q lies in
// [10^11, 10^12) (the exponent after rounding, as %g counts it).
bool fast_g12(char* p, double ax, char*& end) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(ax);
  int biased = static_cast<int>(bits >> 52);
  if (biased == 0) return false;  // subnormal
  std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  int e2 = biased - 1075;  // ax = m * 2^e2
  if (e2 >= 0 || e2 < -127) return false;
  // floor(log10(ax)) within one, then one comparison with an exact power.
  int e = ((biased - 1023) * 78913) >> 18;
  if (e < -9 || e > 11) return false;
  if (ax >= kPow10d[e + 10]) ++e;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int k = 11 - e;
    if (k < 0 || k > 19) return false;
    std::uint64_t q = 0;
    if (!scaled_round(m, e2, k, q)) return false;
    if (q >= kPow10[12]) {
      ++e;
      continue;
    }
    if (q < kPow10[11]) {
      --e;
      continue;
    }
    end = write_general(p, q, e);
    return true;
  }
  return false;
}
#else
bool fast_g12(char*, double, char*&) { return false; }
#endif

}  // namespace

char* write_g12(char* p, double x) {
  if (std::isnan(x)) {
    std::memcpy(p, "nan", 3);
    return p + 3;
  }
  *p = '-';
  p += std::signbit(x);
  double ax = std::fabs(x);
  if (std::isinf(ax)) {
    std::memcpy(p, "inf", 3);
    return p + 3;
  }
  if (ax == 0.0) {
    *p++ = '0';
    return p;
  }
  char* end = nullptr;
  if (fast_g12(p, ax, end)) return end;
  // Whole numbers of 2^52 and more, and very small values: the C++
  // library's exact printf-style conversion.
  auto res = std::to_chars(p, p + kMaxNumberText - 1, ax, std::chars_format::general, 12);
  return res.ptr;
}

char* write_int(char* p, std::int64_t v) {
  if (v < 0) {
    *p++ = '-';
    return write_uint(p, 0ULL - static_cast<std::uint64_t>(v));
  }
  return write_uint(p, static_cast<std::uint64_t>(v));
}

}  // namespace vx
