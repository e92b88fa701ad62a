// NumPy's compiled interface for every translation unit of the module.
//
// The extension is built against NumPy 2 headers but targets the 1.23 API
// level, so one binary imports under NumPy 1.23+ and 2.x. module.cpp defines
// VX_NUMPY_IMPORT_UNIT and owns the API table; every other unit sees it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL vorlix_mesh_ARRAY_API
#ifndef VX_NUMPY_IMPORT_UNIT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
