"""Thin helpers over the OpenVSP scripting API.

OpenVSP reports most failures by pushing an error onto its error manager
(`ErrorMgrSingleton.getInstance()`) and returning a default value instead of
raising.  These helpers turn that into Python exceptions at the points where
the surface generators need to know.
"""

from __future__ import annotations

import numbers


def _error_manager(vsp):
    return vsp.ErrorMgrSingleton.getInstance()


def _pop_errors(manager, count=None):
    """Pop `count` errors (all when None), returned oldest first."""
    messages = []
    while manager.GetNumTotalErrors() > 0 and (count is None or len(messages) < count):
        messages.append(str(manager.PopLastError().GetErrorString()))
    messages.reverse()
    return messages


def openvsp_raise_errors(vsp, message: str) -> None:
    """Raise RuntimeError(`message` plus OpenVSP's error texts) when OpenVSP has
    recorded errors; otherwise return.

    The recorded errors are taken off OpenVSP's queue, so a later check reports
    only what happened after this one.
    """
    manager = _error_manager(vsp)
    if manager.GetNumTotalErrors() <= 0:
        return
    errors = _pop_errors(manager)
    raise RuntimeError(f"{message}: " + "; ".join(errors))


def _check_value(value, parm_name: str):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(
            f"OpenVSP parameter {parm_name!r} needs an int or float value, "
            f"got {type(value).__name__}"
        )


def _lookup(vsp, lookup, args, what: str) -> str:
    """Run a parameter lookup and return the parameter id, or raise naming the
    parameter.  Errors the failed lookup pushed are taken back off OpenVSP's
    queue: the exception reports them, and a later `openvsp_raise_errors`
    should not report them a second time."""
    manager = _error_manager(vsp)
    before = manager.GetNumTotalErrors()
    parm_id = lookup(*args)
    added = manager.GetNumTotalErrors() - before
    if parm_id and added <= 0:
        return parm_id
    details = _pop_errors(manager, added) if added > 0 else []
    suffix = f" ({'; '.join(details)})" if details else ""
    raise RuntimeError(f"OpenVSP parameter not found: {what}{suffix}")


def openvsp_set_geom_parm(vsp, geom_id, parm_name: str, group_name: str, value) -> None:
    """Set parameter `parm_name` of group `group_name` of geometry `geom_id` to
    `value` (an int or float, passed unchanged).  Call `vsp.Update()` afterwards
    as usual.  Raises RuntimeError naming the parameter when it does not exist."""
    _check_value(value, parm_name)
    parm_id = _lookup(
        vsp,
        vsp.GetParm,
        (geom_id, parm_name, group_name),
        f"{parm_name!r} in group {group_name!r} of geometry {geom_id!r}",
    )
    vsp.SetParmVal(parm_id, value)


def openvsp_set_xsec_parm(vsp, xsec_id, parm_name: str, value) -> None:
    """Set parameter `parm_name` of cross-section `xsec_id` to `value` (an int or
    float, passed unchanged).  Raises RuntimeError naming the parameter when it
    does not exist."""
    _check_value(value, parm_name)
    parm_id = _lookup(
        vsp,
        vsp.GetXSecParm,
        (xsec_id, parm_name),
        f"{parm_name!r} of cross-section {xsec_id!r}",
    )
    vsp.SetParmVal(parm_id, value)
