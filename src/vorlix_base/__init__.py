"""Sibling services of vorlix_mesh (profile staging, downloads, OpenVSP helpers)."""

def prepare_airfoil_profile(*a, **k): pass
def download_airfoil_from_uiuc(*a, **k): pass
def ensure_airfoil_dat_format(*a, **k): pass
def openvsp_raise_errors(*a, **k): pass
def openvsp_set_geom_parm(*a, **k): pass
def openvsp_set_xsec_parm(*a, **k): pass
