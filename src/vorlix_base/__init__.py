"""Platform services for vorlix_mesh: airfoil profile staging and OpenVSP helpers.

`vorlix_mesh` imports the six public functions of this module when it is
imported.  They stage airfoil coordinate files (NACA 4-digit tokens, local
files, downloads from the public UIUC airfoil coordinate database), normalise
such files to a spline-resampled contour in the UIUC (Selig) layout, and wrap
the few OpenVSP scripting calls that the surface generators need.
"""

from __future__ import annotations

from ._openvsp import openvsp_raise_errors, openvsp_set_geom_parm, openvsp_set_xsec_parm

__all__ = [
    "openvsp_raise_errors",
    "openvsp_set_geom_parm",
    "openvsp_set_xsec_parm",
]
