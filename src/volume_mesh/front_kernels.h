// The marching-front kernels: face and node normals, area support, the
// symmetry-plane treatment, neighbour rings and the packed smoothing
// stencil, explicit smoothing, the diffusion ramp and the layer-band
// measures (cell volumes, centres, non-orthogonality).
#pragma once

#include "apply_symmetry_plane_constraint.h"
#include "build_k_ring_neighbors.h"
#include "build_neighbor_csr.h"
#include "build_node_neighbors.h"
#include "build_symmetry_plane_mask.h"
#include "compute_face_geometry.h"
#include "compute_layer_cell_centers.h"
#include "compute_layer_cell_volumes.h"
#include "compute_layer_max_non_orthogonality.h"
#include "compute_node_area_support.h"
#include "compute_node_normals.h"
#include "diffusion_blend_weight.h"
#include "front_types.h"
#include "smooth_node_normals_explicit.h"
#include "symmetry_axis_index.h"
