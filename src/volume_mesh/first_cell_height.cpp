#include "first_cell_height.h"

#include <cmath>

#include "common/errors.h"
#include "common/complex_pow.h"

namespace vx::volume_mesh {
namespace {

struct Cx {
  double re;
  double im;
};

// A real operand enters complex arithmetic as (x + 0.0, +0.0).
Cx real(double x) { return {x + 0.0, 0.0}; }

Cx cpow(Cx z, Cx w) {
  Cx r;
  vx_cpow(z.re, z.im, w.re, w.im, &r.re, &r.im);
  return r;
}

// a * b with the C99 Annex G recovery of results that computed as NaN+iNaN.
Cx mul(Cx x, Cx y) {
  double a = x.re, b = x.im, c = y.re, d = y.im;
  double ac = a * c, bd = b * d, ad = a * d, bc = b * c;
  double re = ac - bd;
  double im = ad + bc;
  if (std::isnan(re) && std::isnan(im)) {
    bool recalc = false;
    if (std::isinf(a) || std::isinf(b)) {
      a = std::copysign(std::isinf(a) ? 1.0 : 0.0, a);
      b = std::copysign(std::isinf(b) ? 1.0 : 0.0, b);
      if (std::isnan(c)) c = std::copysign(0.0, c);
      if (std::isnan(d)) d = std::copysign(0.0, d);
      recalc = true;
    }
    if (std::isinf(c) || std::isinf(d)) {
      c = std::copysign(std::isinf(c) ? 1.0 : 0.0, c);
      d = std::copysign(std::isinf(d) ? 1.0 : 0.0, d);
      if (std::isnan(a)) a = std::copysign(0.0, a);
      if (std::isnan(b)) b = std::copysign(0.0, b);
      recalc = true;
    }
    if (!recalc && (std::isinf(ac) || std::isinf(bd) || std::isinf(ad) || std::isinf(bc))) {
      if (std::isnan(a)) a = std::copysign(0.0, a);
      if (std::isnan(b)) b = std::copysign(0.0, b);
      if (std::isnan(c)) c = std::copysign(0.0, c);
      if (std::isnan(d)) d = std::copysign(0.0, d);
      recalc = true;
    }
    if (recalc) {
      re = INFINITY * (a * c - b * d);
      im = INFINITY * (a * d + b * c);
    }
  }
  return {re, im};
}

// a / b by Smith's method without scaling, with the Annex G recovery of
// NaN+iNaN results (nonzero/zero, infinite/finite, finite/infinite).
Cx div(Cx x, Cx y) {
  double a = x.re, b = x.im, c = y.re, d = y.im;
  double ratio, denom, re, im;
  if (std::fabs(c) < std::fabs(d)) {
    ratio = c / d;
    denom = (c * ratio) + d;
    re = ((a * ratio) + b) / denom;
    im = ((b * ratio) - a) / denom;
  } else {
    ratio = d / c;
    denom = (d * ratio) + c;
    re = ((b * ratio) + a) / denom;
    im = (b - (a * ratio)) / denom;
  }
  if (std::isnan(re) && std::isnan(im)) {
    if (c == 0.0 && d == 0.0 && (!std::isnan(a) || !std::isnan(b))) {
      re = std::copysign(INFINITY, c) * a;
      im = std::copysign(INFINITY, c) * b;
    } else if ((std::isinf(a) || std::isinf(b)) && std::isfinite(c) && std::isfinite(d)) {
      a = std::copysign(std::isinf(a) ? 1.0 : 0.0, a);
      b = std::copysign(std::isinf(b) ? 1.0 : 0.0, b);
      re = INFINITY * (a * c + b * d);
      im = INFINITY * (b * c - a * d);
    } else if ((std::isinf(c) || std::isinf(d)) && std::isfinite(a) && std::isfinite(b)) {
      c = std::copysign(std::isinf(c) ? 1.0 : 0.0, c);
      d = std::copysign(std::isinf(d) ? 1.0 : 0.0, d);
      re = 0.0 * (a * c + b * d);
      im = 0.0 * (b * c - a * d);
    }
  }
  return {re, im};
}

bool is_zero(Cx z) { return z.re == 0.0 && z.im == 0.0; }

[[noreturn]] void float_division() { vx::zero_division_error("float division"); }

}  // namespace

FirstCellHeight compute_d0(double y_plus, double mach, double reynolds, double chord) {
  const double one_seventh = 1.0 / 7.0;
  double u = mach * 340.0;
  if (reynolds == 0.0) float_division();
  double nu = (chord * u) / reynolds;
  Cx p = cpow(real(reynolds), real(one_seventh));
  if (is_zero(p)) float_division();
  Cx cf = div(real(0.026), p);
  Cx h = div(cf, real(2.0));
  Cx s = cpow(h, real(0.5));
  Cx u_tau = mul(real(u), s);
  if (is_zero(u_tau)) float_division();
  Cx w = div(real(y_plus * nu), u_tau);
  Cx x = mul(w, real(2.0));
  double denom = 2.0 * mach + 1.0;
  if (denom == 0.0) float_division();
  Cx d0 = div(x, real(denom));
  FirstCellHeight out;
  out.re = d0.re;
  out.im = d0.im;
  out.is_complex = !(d0.im == 0.0);
  return out;
}

}  // namespace vx::volume_mesh
