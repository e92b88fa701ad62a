"""Call logs of the OpenVSP test double in a form tests can compare: each
call as (name, arguments), OpenVSP's opaque ids replaced by names ("geom",
"surf", "xsec0", ...) and every argument paired with its type name."""

from __future__ import annotations


def symbolic_log(vsp, geom_label="geom"):
    names = {}
    for call in vsp.calls:
        if call.name == "FindGeomsWithName" and call.result:
            names.setdefault(call.result[0], geom_label)
        elif call.name == "GetXSecSurf" and call.result:
            names.setdefault(call.result, "surf")
        elif call.name == "GetXSec" and call.result:
            names.setdefault(call.result, f"xsec{call.args[1]}")
    return typed(
        (call.name, tuple(names.get(a, a) if isinstance(a, str) else a for a in call.args))
        for call in vsp.calls
        if not call.name.startswith("ErrorMgr.")
    )


def typed(log):
    return [(name, tuple((type(a).__name__, a) for a in args)) for name, args in log]


def entry(name, *args):
    """One typed log entry."""
    return typed([(name, args)])[0]


def file_airfoil(index, profile, early_lookup=False):
    """The calls that make section `index` a file airfoil read from `profile`."""
    shape = ("ChangeXSecShape", ("surf", index, 12))
    log = [shape, ("Update", ())]
    if early_lookup:
        log.append(("GetXSec", ("surf", index)))
    log += [("FitAfCST", ("surf", index, 7)), ("Update", ()), shape, ("Update", ()),
            ("GetXSec", ("surf", index)), ("ReadFileAirfoil", (f"xsec{index}", str(profile))), ("Update", ())]
    return log


def trailing_edge(xsec, blunt_te=0.01):
    return [("openvsp_set_xsec_parm", (xsec, "TE_Trim_Type", 1.0)),
            ("openvsp_set_xsec_parm", (xsec, "TE_Trim_AbsRel", 1.0)),
            ("openvsp_set_xsec_parm", (xsec, "TE_Trim_X_Chord", blunt_te))]
