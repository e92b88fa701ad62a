/* The platform C library's complex power, for the first-cell height
 * estimate and the element distribution's cube root, whose results must
 * match cpow to the last bit. */
#include <complex.h>

#include "complex_pow.h"

void vx_cpow(double zr, double zi, double wr, double wi, double* out_r, double* out_i) {
  double complex z = CMPLX(zr, zi);
  double complex w = CMPLX(wr, wi);
  double complex p = cpow(z, w);
  *out_r = creal(p);
  *out_i = cimag(p);
}
