#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* (out_r + i out_i) = cpow(zr + i zi, wr + i wi) */
void vx_cpow(double zr, double zi, double wr, double wi, double* out_r, double* out_i);

#ifdef __cplusplus
}
#endif
