"""Platform services for vorlix_mesh: airfoil profile staging and OpenVSP helpers.

`vorlix_mesh` imports the six public functions of this module when it is
imported.  They stage airfoil coordinate files (NACA 4-digit tokens, local
files, downloads from the public UIUC airfoil coordinate database), normalise
such files to a spline-resampled contour in the UIUC (Selig) layout, and wrap
the few OpenVSP scripting calls that the surface generators need.
"""

from __future__ import annotations

import os
from pathlib import Path

from . import _airfoil
from ._openvsp import openvsp_raise_errors, openvsp_set_geom_parm, openvsp_set_xsec_parm

__all__ = [
    "ensure_airfoil_dat_format",
    "openvsp_raise_errors",
    "openvsp_set_geom_parm",
    "openvsp_set_xsec_parm",
]

def ensure_airfoil_dat_format(dat_path, target_points: int = 200) -> None:
    """Rewrite the airfoil coordinate file at `dat_path` in place as a
    spline-resampled contour of `target_points` points in the UIUC (Selig)
    layout.

    Selig and Lednicer layouts are accepted.  A file that does not parse as an
    airfoil raises ValueError and is left untouched; the rewrite goes through a
    temporary file and a rename, keeps the file's permissions and, for a
    symbolic link, replaces the file the link points to.
    """
    n_points = _airfoil.check_target_points(target_points)
    path = Path(os.fspath(dat_path))
    target = path.resolve()
    title, points = _airfoil.read_airfoil_file(path)
    points = _airfoil.resample_contour(points, n_points)
    title = _airfoil.sanitize_title(title, path.stem)
    mode = os.stat(target).st_mode & 0o7777
    _airfoil.atomic_write_text(target, _airfoil.format_selig(title, points), mode=mode)
