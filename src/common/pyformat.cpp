#include "pyformat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "errors.h"

namespace vx {
namespace {

struct FormatOptions {
  char fill = ' ';
  char align = 0;  // '<', '>', '^', '=' or 0 for the type's default
  char sign = '-';
  bool alternate = false;
  long width = -1;
  long precision = -1;
  char type = 0;
};

FormatOptions parse_format(std::string_view s) {
  FormatOptions sp;
  std::size_t i = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  if (s.size() >= 2 && is_align(s[1])) {
    sp.fill = s[0];
    sp.align = s[1];
    i = 2;
  } else if (!s.empty() && is_align(s[0])) {
    sp.align = s[0];
    i = 1;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) sp.sign = s[i++];
  if (i < s.size() && s[i] == '#') {
    sp.alternate = true;
    ++i;
  }
  if (i < s.size() && s[i] == '0') {
    if (sp.align == 0) {
      sp.fill = '0';
      sp.align = '=';
    }
    ++i;
  }
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    sp.width = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') sp.width = sp.width * 10 + (s[i++] - '0');
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    sp.precision = 0;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') value_error("Format specifier missing precision");
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') sp.precision = sp.precision * 10 + (s[i++] - '0');
  }
  if (i < s.size()) sp.type = s[i++];
  if (i != s.size()) value_error("Invalid format specifier");
  return sp;
}

// Pad `sign` + `body` to the requested width.
std::string pad(const FormatOptions& sp, std::string_view sign, std::string_view body, char default_align) {
  std::size_t len = sign.size() + body.size();
  std::string out;
  if (sp.width < 0 || static_cast<std::size_t>(sp.width) <= len) {
    out.reserve(len);
    out.append(sign).append(body);
    return out;
  }
  std::size_t fill = static_cast<std::size_t>(sp.width) - len;
  char align = sp.align ? sp.align : default_align;
  switch (align) {
    case '<':
      out.append(sign).append(body).append(fill, sp.fill);
      break;
    case '^':
      out.append(fill / 2, sp.fill).append(sign).append(body).append(fill - fill / 2, sp.fill);
      break;
    case '=':
      out.append(sign).append(fill, sp.fill).append(body);
      break;
    default:
      out.append(fill, sp.fill).append(sign).append(body);
      break;
  }
  return out;
}

// Shortest round-trip digits of a finite, non-negative x: returns the digit
// string and sets `decpt` (value = 0.DIGITS * 10**decpt).
std::string shortest_digits(double x, int& decpt) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = text.find('e');
  std::string digits;
  for (std::size_t k = 0; k < e; ++k)
    if (text[k] != '.') digits.push_back(text[k]);
  int exp10 = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp10);
  decpt = exp10 + 1;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") decpt = 1;
  return digits;
}

std::string exponent_text(int exp10) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
  return buf;
}

// Body (no sign) of repr-style text, as the host's float repr and the
// format type "none" without precision write it.
std::string repr_body(double ax, bool add_dot_zero) {
  int decpt = 0;
  std::string d = shortest_digits(ax, decpt);
  std::string out;
  if (decpt <= -4 || decpt > 16) {
    out.push_back(d[0]);
    if (d.size() > 1) {
      out.push_back('.');
      out.append(d, 1);
    }
    out += exponent_text(decpt - 1);
  } else if (decpt <= 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += d;
  } else if (static_cast<std::size_t>(decpt) >= d.size()) {
    out = d;
    out.append(static_cast<std::size_t>(decpt) - d.size(), '0');
    if (add_dot_zero) out += ".0";
  } else {
    out = d.substr(0, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(d, static_cast<std::size_t>(decpt));
  }
  return out;
}

std::string printf_body(double ax, char conv, long precision, bool alternate) {
  char fmtbuf[16];
  std::snprintf(fmtbuf, sizeof fmtbuf, alternate ? "%%#.*%c" : "%%.*%c", conv);
  int n = std::snprintf(nullptr, 0, fmtbuf, static_cast<int>(precision), ax);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmtbuf, static_cast<int>(precision), ax);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The 'g' presentation: p significant digits, exponent form when the decimal
// exponent is below -4 or not below p (p - 1 with `dot_zero`), trailing zeros
// dropped unless `alternate`.
std::string general_body(double ax, long p, bool alternate, bool dot_zero, char echar) {
  std::string sci = printf_body(ax, 'e', p - 1, false);
  std::size_t epos = sci.find('e');
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (std::size_t k = 0; k < epos; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  if (!alternate)
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int decpt = exp10 + 1;
  std::string out;
  if (decpt <= -4 || decpt > (dot_zero ? p - 1 : p)) {
    out.push_back(digits[0]);
    if (digits.size() > 1 || alternate) out.push_back('.');
    out.append(digits, 1);
    std::string e = exponent_text(exp10);
    e[0] = echar;
    out += e;
  } else if (decpt <= 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    out = digits;
    out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
    if (alternate)
      out.push_back('.');
    else if (dot_zero)
      out += ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(decpt));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(decpt));
  }
  return out;
}

}  // namespace

std::string repr_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string body = repr_body(std::fabs(x), true);
  return std::signbit(x) ? "-" + body : body;
}

std::string format_float(double x, std::string_view format) {
  FormatOptions sp = parse_format(format);
  const bool neg = std::signbit(x) && !std::isnan(x);
  const double ax = std::fabs(x);
  std::string sign;
  if (neg)
    sign = "-";
  else if (sp.sign == '+')
    sign = "+";
  else if (sp.sign == ' ')
    sign = " ";

  char type = sp.type;
  bool upper = (type == 'E' || type == 'F' || type == 'G');
  std::string body;
  if (!std::isfinite(x)) {
    body = std::isnan(x) ? "nan" : "inf";
    if (upper) body = std::isnan(x) ? "NAN" : "INF";
    if (type == '%') body += "%";
  } else {
    switch (type) {
      case 'e':
      case 'E':
        body = printf_body(ax, type, sp.precision < 0 ? 6 : sp.precision, sp.alternate);
        break;
      case 'f':
      case 'F': {
        const long precision = sp.precision < 0 ? 6 : sp.precision;
        if (sp.alternate || precision > 100) {
          body = printf_body(ax, 'f', precision, sp.alternate);
        } else {
          body.resize(static_cast<std::size_t>(fixed_text_room(static_cast<int>(precision))));
          char* end = write_fixed(body.data(), ax, static_cast<int>(precision));
          body.resize(static_cast<std::size_t>(end - body.data()));
        }
        break;
      }
      case '%':
        body = printf_body(ax * 100.0, 'f', sp.precision < 0 ? 6 : sp.precision, sp.alternate) + "%";
        break;
      case 'g':
      case 'G':
        body = general_body(ax, sp.precision < 0 ? 6 : (sp.precision == 0 ? 1 : sp.precision), sp.alternate, false,
                            type == 'G' ? 'E' : 'e');
        break;
      case 0: {
        if (sp.precision < 0) {
          body = repr_body(ax, true);
        } else {
          // Like 'g', but a whole value in fixed notation keeps ".0" and the
          // switch to exponent form comes one digit earlier.
          body = general_body(ax, sp.precision == 0 ? 1 : sp.precision, sp.alternate, true, 'e');
        }
        break;
      }
      default:
        value_error(std::string("Unknown format code '") + type + "' for object of type 'float'");
    }
  }
  return pad(sp, sign, body, '>');
}

std::string format_int(long long x, std::string_view format) {
  FormatOptions sp = parse_format(format);
  if (sp.type != 0 && sp.type != 'd')
    value_error(std::string("Unknown format code '") + sp.type + "' for object of type 'int'");
  if (sp.precision >= 0) value_error("Precision not allowed in integer format specifier");
  std::string sign;
  unsigned long long mag = x < 0 ? 0ULL - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
  if (x < 0)
    sign = "-";
  else if (sp.sign == '+')
    sign = "+";
  else if (sp.sign == ' ')
    sign = " ";
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, mag);
  return pad(sp, sign, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), '>');
}

char* write_fixed(char* p, double x, int precision) {
  if (std::isnan(x)) {
    std::memcpy(p, "nan", 3);
    return p + 3;
  }
  if (std::isinf(x)) {
    if (x < 0) *p++ = '-';
    std::memcpy(p, "inf", 3);
    return p + 3;
  }
  // The C++ library's fixed conversion is exact (correct rounding, ties to
  // even) and keeps the sign of negative zero, as the host does.
  auto res = std::to_chars(p, p + fixed_text_room(precision), x, std::chars_format::fixed, precision);
  return res.ptr;
}

}  // namespace vx
