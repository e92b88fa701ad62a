"""In-memory test double of the OpenVSP scripting module `openvsp`.

It offers the API names that the surface generators and `vorlix_base` use,
with OpenVSP's documented behaviour where it matters to a caller: identifiers
are opaque strings, failures are pushed onto the error manager
(`ErrorMgrSingleton.getInstance()`) instead of raised, and exports write
small but valid files (ASCII multi-block Plot3D, ASCII STL, IGES with
80-column records).

Use:

    vsp = fake_openvsp.install(monkeypatch)      # `import openvsp` now gives vsp
    fake_openvsp.write_template(case / "wing.vsp3", "Wing")
    ...
    vsp.names()                  # API calls in order (error-manager calls left out)
    vsp.calls                    # every call: Call(name, args, kwargs, result)
    vsp.geom_parm(geom_id, "Tess_W", "Shape")    # value last set, or None
    vsp.fail_call("ExportFile", error="disk full")          # OpenVSP-style failure
    vsp.fail_call("ReadFileAirfoil", raises=OSError("boom"))  # Python exception
    fake_openvsp.record_helpers(monkeypatch, vorlix_mesh, vsp)  # helper calls in the log

Each `FakeOpenVSP` instance is its own model and error queue, so tests do not
share state.
"""

from __future__ import annotations

import functools
import math
import os
import sys
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from typing import Any, Callable, NamedTuple, Optional

# OpenVSP enumeration values (ERROR_CODE, XSEC_CRV_TYPE, WING_DRIVERS, EXPORT_TYPE, SET).
VSP_OK = 0
VSP_INVALID_PTR = 1
VSP_INVALID_TYPE = 2
VSP_CANT_FIND_TYPE = 3
VSP_CANT_FIND_PARM = 4
VSP_CANT_FIND_NAME = 5
VSP_INVALID_GEOM_ID = 6
VSP_FILE_DOES_NOT_EXIST = 7
VSP_FILE_WRITE_FAILURE = 8
VSP_FILE_READ_FAILURE = 9
VSP_WRONG_XSEC_TYPE = 10
VSP_WRONG_FILE_TYPE = 11
VSP_INDEX_OUT_RANGE = 12
VSP_INVALID_XSEC_ID = 13
VSP_INVALID_ID = 14

XS_FOUR_SERIES = 7
XS_FILE_AIRFOIL = 12

AR_WSECT_DRIVER = 0
SPAN_WSECT_DRIVER = 1
AREA_WSECT_DRIVER = 2
TAPER_WSECT_DRIVER = 3
AVEC_WSECT_DRIVER = 4
ROOTC_WSECT_DRIVER = 5
TIPC_WSECT_DRIVER = 6

SET_NONE = -1
SET_ALL = 0
SET_SHOWN = 1

EXPORT_STL = 2
EXPORT_PLOT3D = 13
EXPORT_IGES = 14

# Parameters that exist on every geometry, as (group, name).
GEOM_PARMS = frozenset(
    {
        ("Shape", "Tess_W"),
        ("EndCap", "CapUMinTess"),
        ("EndCap", "CapUMinOption"),
        ("EndCap", "CapUMaxOption"),
        ("EndCap", "CapUMinLength"),
        ("EndCap", "CapUMaxLength"),
        ("WingGeom", "LECluster"),
        ("WingGeom", "TECluster"),
        ("XForm", "X_Rel_Location"),
        ("XForm", "Y_Rel_Location"),
        ("XForm", "Z_Rel_Location"),
    }
)
# Parameters of every cross-section.  The wing-section ones are also reached
# through the geometry, in the group "XSec_" + section index, as in OpenVSP.
SECTION_PARMS = frozenset(
    {"Root_Chord", "Tip_Chord", "Span", "Sweep", "Dihedral", "Twist",
     "InCluster", "OutCluster", "SectTess_U"}
)
XSEC_PARMS = SECTION_PARMS | frozenset(
    {"TE_Trim_Type", "TE_Trim_AbsRel", "TE_Trim_X_Chord", "TE_Trim_X",
     "TE_Cap_Type", "LE_Trim_Type", "LE_Cap_Type", "ThickChord"}
)


class Call(NamedTuple):
    name: str
    args: tuple
    kwargs: dict
    result: Any = None  # what the call returned (None when it raised)


class ErrorObj:
    def __init__(self, code: int = VSP_OK, text: str = "No Error"):
        self._code = code
        self._text = text

    def GetErrorCode(self) -> int:
        return self._code

    def GetErrorString(self) -> str:
        return self._text

    def __repr__(self):
        return f"ErrorObj({self._code}, {self._text!r})"


class ErrorMgr:
    """OpenVSP's error queue: API failures push onto it, scripts pop from it."""

    def __init__(self, owner: "FakeOpenVSP"):
        self._owner = owner
        self._stack: list[ErrorObj] = []
        self._last_call_flag = False
        self.printing = True

    def _record(self, name, *args):
        if not self._owner._quiet:
            self._owner.calls.append(Call("ErrorMgr." + name, args, {}))

    def _add(self, code: int, text: str):
        self._stack.append(ErrorObj(code, text))
        self._last_call_flag = True

    def GetNumTotalErrors(self) -> int:
        self._record("GetNumTotalErrors")
        return len(self._stack)

    def PopLastError(self) -> ErrorObj:
        self._record("PopLastError")
        return self._stack.pop() if self._stack else ErrorObj()

    def GetLastError(self) -> ErrorObj:
        self._record("GetLastError")
        return self._stack[-1] if self._stack else ErrorObj()

    def GetErrorLastCallFlag(self) -> bool:
        self._record("GetErrorLastCallFlag")
        return self._last_call_flag

    def SilenceErrors(self) -> None:
        self._record("SilenceErrors")
        self.printing = False

    def PrintOnErrors(self) -> None:
        self._record("PrintOnErrors")
        self.printing = True


class _ErrorMgrSingleton:
    def __init__(self, manager: ErrorMgr):
        self._manager = manager

    def getInstance(self) -> ErrorMgr:
        return self._manager


@dataclass
class XSecState:
    id: str
    shape: int = XS_FOUR_SERIES
    airfoil_file: Optional[str] = None
    airfoil_rows: int = 0


@dataclass
class GeomState:
    id: str
    name: str
    type_name: str
    surf_id: str
    xsecs: list = field(default_factory=list)


@dataclass
class _Failure:
    name: str
    raises: Any
    error: Optional[str]
    code: int
    times: Optional[int]
    when: Optional[Callable[[tuple], bool]]


def _api(default: Any = None):
    """Record the call, then apply a matching injected failure, if any."""

    def decorate(method):
        @functools.wraps(method)
        def wrapper(self, *args, **kwargs):
            index = None
            if not self._quiet:
                index = len(self.calls)
                self.calls.append(Call(method.__name__, args, dict(kwargs)))
            failure = self._take_failure(method.__name__, args)
            if failure is not None:
                if failure.raises is not None:
                    raise failure.raises
                self._error(failure.code, failure.error)
                result = default() if callable(default) else default
            else:
                result = method(self, *args, **kwargs)
            if index is not None:
                self.calls[index] = self.calls[index]._replace(result=result)
            return result

        return wrapper

    return decorate


class FakeOpenVSP:
    """Module-like object standing in for `openvsp` (see the module docstring)."""

    VSP_OK = VSP_OK
    VSP_INVALID_PTR = VSP_INVALID_PTR
    VSP_INVALID_TYPE = VSP_INVALID_TYPE
    VSP_CANT_FIND_TYPE = VSP_CANT_FIND_TYPE
    VSP_CANT_FIND_PARM = VSP_CANT_FIND_PARM
    VSP_CANT_FIND_NAME = VSP_CANT_FIND_NAME
    VSP_INVALID_GEOM_ID = VSP_INVALID_GEOM_ID
    VSP_FILE_DOES_NOT_EXIST = VSP_FILE_DOES_NOT_EXIST
    VSP_FILE_WRITE_FAILURE = VSP_FILE_WRITE_FAILURE
    VSP_FILE_READ_FAILURE = VSP_FILE_READ_FAILURE
    VSP_WRONG_XSEC_TYPE = VSP_WRONG_XSEC_TYPE
    VSP_WRONG_FILE_TYPE = VSP_WRONG_FILE_TYPE
    VSP_INDEX_OUT_RANGE = VSP_INDEX_OUT_RANGE
    VSP_INVALID_XSEC_ID = VSP_INVALID_XSEC_ID
    VSP_INVALID_ID = VSP_INVALID_ID
    XS_FOUR_SERIES = XS_FOUR_SERIES
    XS_FILE_AIRFOIL = XS_FILE_AIRFOIL
    AR_WSECT_DRIVER = AR_WSECT_DRIVER
    SPAN_WSECT_DRIVER = SPAN_WSECT_DRIVER
    AREA_WSECT_DRIVER = AREA_WSECT_DRIVER
    TAPER_WSECT_DRIVER = TAPER_WSECT_DRIVER
    AVEC_WSECT_DRIVER = AVEC_WSECT_DRIVER
    ROOTC_WSECT_DRIVER = ROOTC_WSECT_DRIVER
    TIPC_WSECT_DRIVER = TIPC_WSECT_DRIVER
    SET_NONE = SET_NONE
    SET_ALL = SET_ALL
    SET_SHOWN = SET_SHOWN
    EXPORT_STL = EXPORT_STL
    EXPORT_PLOT3D = EXPORT_PLOT3D
    EXPORT_IGES = EXPORT_IGES

    __name__ = "openvsp"

    def __init__(self, *, without=()):
        """`without`: API names this instance lacks (for example ("CutXSec",)),
        to imitate an older OpenVSP."""
        self._without = frozenset(without)
        self.calls: list[Call] = []
        self.geoms: list[GeomState] = []
        self.parm_values: dict[str, Any] = {}
        self._failures: list[_Failure] = []
        self._quiet = 0  # > 0 while a recorded helper runs (see record_helpers)
        self._counter = 0
        self._errors = ErrorMgr(self)
        self.ErrorMgrSingleton = _ErrorMgrSingleton(self._errors)

    def __getattribute__(self, name):
        if not name.startswith("_") and name in object.__getattribute__(self, "_without"):
            raise AttributeError(f"fake openvsp has no attribute {name!r}")
        return object.__getattribute__(self, name)

    # ------------------------------------------------------------ test controls

    def fail_call(self, name, *, raises=None, error=None, code=VSP_INVALID_PTR,
                  times: Optional[int] = 1, when=None) -> None:
        """Make calls of `name` fail.

        With `raises` (an exception instance or class) the call raises it.
        Otherwise it pushes `error` (default "<name> failed") with `code` onto
        the error manager, as OpenVSP does, skips its effect and returns the
        API's empty value.  `times` calls fail (None: every call); `when`, a
        predicate on the positional arguments, restricts which calls count.
        """
        if raises is None and error is None:
            error = f"{name} failed"
        self._failures.append(_Failure(name, raises, error, code, times, when))

    def add_error(self, text: str, code: int = VSP_INVALID_PTR) -> None:
        """Push an error onto the error manager, as a failed API call would."""
        self._error(code, text)

    def names(self, include_errors: bool = False) -> list:
        """Names of the recorded calls, in order."""
        return [c.name for c in self.calls
                if include_errors or not c.name.startswith("ErrorMgr.")]

    def calls_to(self, name: str) -> list:
        """Positional arguments of every call of `name`, in order."""
        return [c.args for c in self.calls if c.name == name]

    def geom_parm(self, geom_id, name, group):
        """Value last set for a geometry parameter, or None."""
        return self.parm_values.get(self._geom_parm_id(geom_id, name, group))

    def xsec_parm(self, xsec_id, name):
        """Value last set for a cross-section parameter, or None."""
        return self.parm_values.get(f"{xsec_id}:{name}")

    def error_texts(self) -> list:
        """Texts of the errors on the queue, oldest first (the queue is kept)."""
        return [e.GetErrorString() for e in self._errors._stack]

    # ------------------------------------------------------------ internals

    def _take_failure(self, name, args):
        for failure in self._failures:
            if failure.name != name or (failure.when is not None and not failure.when(args)):
                continue
            if failure.times is not None:
                failure.times -= 1
                if failure.times <= 0:
                    self._failures.remove(failure)
            return failure
        return None

    def _error(self, code, text):
        self._errors._add(code, text)

    def _new_id(self, prefix):
        self._counter += 1
        return f"{prefix}{self._counter:0{10 - len(prefix)}d}"

    def _find_geom(self, geom_id):
        return next((g for g in self.geoms if g.id == geom_id), None)

    def _find_surf(self, surf_id):
        return next((g for g in self.geoms if g.surf_id == surf_id), None)

    def _find_xsec(self, xsec_id):
        for geom in self.geoms:
            for xsec in geom.xsecs:
                if xsec.id == xsec_id:
                    return xsec
        return None

    def _geom_parm_id(self, geom_id, name, group):
        geom = self._find_geom(geom_id)
        if geom is None:
            return ""
        if group.startswith("XSec_") and group[5:].isdigit():
            index = int(group[5:])
            if index < len(geom.xsecs) and name in SECTION_PARMS:
                return f"{geom.xsecs[index].id}:{name}"
            return ""
        if (group, name) in GEOM_PARMS:
            return f"{geom.id}:{group}:{name}"
        return ""

    def _parm_exists(self, parm_id):
        owner, _, rest = str(parm_id).partition(":")
        geom = self._find_geom(owner)
        if geom is not None:
            group, _, name = rest.partition(":")
            return (group, name) in GEOM_PARMS
        return self._find_xsec(owner) is not None and rest in XSEC_PARMS

    def _add_geom(self, name, type_name, num_xsecs, geom_id=None):
        geom = GeomState(geom_id or self._new_id("GEOM"), name, type_name,
                         self._new_id("XSURF"))
        geom.xsecs = [XSecState(self._new_id("XSEC")) for _ in range(num_xsecs)]
        self.geoms.append(geom)
        return geom

    # ------------------------------------------------------------ model

    @_api()
    def VSPCheckSetup(self):
        return None

    @_api()
    def VSPRenew(self):
        self.geoms.clear()
        self.parm_values.clear()

    @_api()
    def ClearVSPModel(self):
        self.geoms.clear()
        self.parm_values.clear()

    @_api()
    def Update(self, update_managers=True):
        return None

    @_api()
    def ReadVSPFile(self, file_name):
        if not os.path.isfile(file_name):
            self._error(VSP_FILE_DOES_NOT_EXIST, f"ReadVSPFile::File {file_name} does not exist")
            return
        try:
            root = ET.parse(file_name).getroot()
        except (ET.ParseError, OSError) as exc:
            self._error(VSP_FILE_READ_FAILURE, f"ReadVSPFile::Error reading {file_name}: {exc}")
            return
        self.geoms.clear()
        self.parm_values.clear()
        for node in root.iter("Geom"):
            name = node.findtext("ParmContainer/Name") or node.get("Name") or ""
            base = node.find("GeomBase")
            type_name = base.get("TypeName", "Wing") if base is not None else "Wing"
            xsec_nodes = list(node.iter("XSec"))
            geom = self._add_geom(name, type_name, len(xsec_nodes) or 2,
                                  node.findtext("ParmContainer/ID") or None)
            for xsec, xnode in zip(geom.xsecs, xsec_nodes):
                xsec.shape = int(xnode.get("ShapeType", XS_FOUR_SERIES))
                xsec.airfoil_file = xnode.get("AirfoilFile")
                xsec.airfoil_rows = int(xnode.get("AirfoilRows", 0))
            for pnode in node.iter("Parm"):
                value = pnode.get("Value", "0")
                value = int(value) if pnode.get("Kind") == "int" else float(value)
                owner = pnode.get("Owner", "geom")
                if owner == "geom":
                    parm_id = f"{geom.id}:{pnode.get('Group')}:{pnode.get('Name')}"
                else:
                    index = int(owner.split(":")[1])
                    if index >= len(geom.xsecs):
                        continue
                    parm_id = f"{geom.xsecs[index].id}:{pnode.get('Name')}"
                self.parm_values[parm_id] = value

    @_api()
    def WriteVSPFile(self, file_name, set=SET_ALL):
        folder = os.path.dirname(os.path.abspath(file_name))
        if not os.path.isdir(folder):
            self._error(VSP_FILE_WRITE_FAILURE, f"WriteVSPFile::Can't write {file_name}")
            return
        _write_vsp3(file_name, self.geoms, self.parm_values)

    @_api(default=list)
    def FindGeoms(self):
        return [g.id for g in self.geoms]

    @_api(default=list)
    def FindGeomsWithName(self, name):
        return [g.id for g in self.geoms if g.name == name]

    @_api(default="")
    def GetGeomName(self, geom_id):
        geom = self._find_geom(geom_id)
        if geom is None:
            self._error(VSP_INVALID_PTR, f"GetGeomName::Can't Find Geom {geom_id}")
            return ""
        return geom.name

    # ------------------------------------------------------------ cross-sections

    @_api(default="")
    def GetXSecSurf(self, geom_id, index):
        geom = self._find_geom(geom_id)
        if geom is None:
            self._error(VSP_INVALID_PTR, f"GetXSecSurf::Can't Find Geom {geom_id}")
            return ""
        if index != 0:
            self._error(VSP_INDEX_OUT_RANGE, f"GetXSecSurf::Index Out of Range {index}")
            return ""
        return geom.surf_id

    @_api(default=0)
    def GetNumXSec(self, xsec_surf_id):
        geom = self._find_surf(xsec_surf_id)
        if geom is None:
            self._error(VSP_INVALID_PTR, f"GetNumXSec::Can't Find XSecSurf {xsec_surf_id}")
            return 0
        return len(geom.xsecs)

    @_api(default="")
    def GetXSec(self, xsec_surf_id, xsec_index):
        geom = self._find_surf(xsec_surf_id)
        if geom is None:
            self._error(VSP_INVALID_PTR, f"GetXSec::Can't Find XSecSurf {xsec_surf_id}")
            return ""
        if not 0 <= xsec_index < len(geom.xsecs):
            self._error(VSP_INDEX_OUT_RANGE, f"GetXSec::Index Out of Range {xsec_index}")
            return ""
        return geom.xsecs[xsec_index].id

    @_api()
    def InsertXSec(self, geom_id, index, type):
        """Insert a cross-section of shape `type` after section `index`."""
        geom = self._find_geom(geom_id)
        if geom is None:
            self._error(VSP_INVALID_PTR, f"InsertXSec::Can't Find Geom {geom_id}")
            return
        if not 0 <= index < len(geom.xsecs):
            self._error(VSP_INDEX_OUT_RANGE, f"InsertXSec::Index Out of Range {index}")
            return
        geom.xsecs.insert(index + 1, XSecState(self._new_id("XSEC"), shape=type))

    @_api()
    def CutXSec(self, geom_id, index):
        geom = self._find_geom(geom_id)
        if geom is None:
            self._error(VSP_INVALID_PTR, f"CutXSec::Can't Find Geom {geom_id}")
            return
        if not 0 <= index < len(geom.xsecs) or len(geom.xsecs) <= 2:
            self._error(VSP_INDEX_OUT_RANGE, f"CutXSec::Index Out of Range {index}")
            return
        del geom.xsecs[index]

    @_api()
    def ChangeXSecShape(self, xsec_surf_id, xsec_index, type):
        geom = self._find_surf(xsec_surf_id)
        if geom is None or not 0 <= xsec_index < len(geom.xsecs):
            self._error(VSP_INVALID_PTR, f"ChangeXSecShape::Can't Find XSec {xsec_surf_id}:{xsec_index}")
            return
        xsec = geom.xsecs[xsec_index]
        xsec.shape = type
        xsec.airfoil_file = None
        xsec.airfoil_rows = 0

    @_api()
    def FitAfCST(self, xsec_surf_id, xsec_index, deg):
        geom = self._find_surf(xsec_surf_id)
        if geom is None or not 0 <= xsec_index < len(geom.xsecs):
            self._error(VSP_INVALID_PTR, f"FitAfCST::Can't Find XSec {xsec_surf_id}:{xsec_index}")

    @_api()
    def SetDriverGroup(self, geom_id, section_index, driver_0, driver_1=-1, driver_2=-1):
        geom = self._find_geom(geom_id)
        if geom is None:
            self._error(VSP_INVALID_PTR, f"SetDriverGroup::Can't Find Geom {geom_id}")
        elif not 0 <= section_index < len(geom.xsecs):
            self._error(VSP_INDEX_OUT_RANGE, f"SetDriverGroup::Index Out of Range {section_index}")

    @_api()
    def ReadFileAirfoil(self, xsec_id, file_name):
        xsec = self._find_xsec(xsec_id)
        if xsec is None:
            self._error(VSP_INVALID_XSEC_ID, f"ReadFileAirfoil::Can't Find XSec {xsec_id}")
            return
        if xsec.shape != XS_FILE_AIRFOIL:
            self._error(VSP_WRONG_XSEC_TYPE, "ReadFileAirfoil::XSec Not XS_FILE_AIRFOIL Type")
            return
        rows = _count_airfoil_rows(file_name)
        if rows is None:
            self._error(VSP_FILE_DOES_NOT_EXIST, f"ReadFileAirfoil::Can't read {file_name}")
            return
        if rows < 4:
            self._error(VSP_FILE_READ_FAILURE, f"ReadFileAirfoil::Error reading {file_name}")
            return
        xsec.airfoil_file = str(file_name)
        xsec.airfoil_rows = rows

    # ------------------------------------------------------------ parameters

    @_api(default="")
    def GetParm(self, geom_id, name, group):
        if self._find_geom(geom_id) is None:
            self._error(VSP_INVALID_PTR, f"GetParm::Can't Find Geom {geom_id}")
            return ""
        parm_id = self._geom_parm_id(geom_id, name, group)
        if not parm_id:
            self._error(VSP_CANT_FIND_PARM, f"GetParm::Can't Find Parm {geom_id}:{group}:{name}")
        return parm_id

    @_api(default="")
    def FindParm(self, parm_container_id, parm_name, group_name):
        if self._find_xsec(parm_container_id) is not None:
            if parm_name in XSEC_PARMS:
                return f"{parm_container_id}:{parm_name}"
        elif self._find_geom(parm_container_id) is not None:
            parm_id = self._geom_parm_id(parm_container_id, parm_name, group_name)
            if parm_id:
                return parm_id
        self._error(VSP_CANT_FIND_PARM, f"FindParm::Can't Find Parm {parm_container_id}:{group_name}:{parm_name}")
        return ""

    @_api(default="")
    def GetXSecParm(self, xsec_id, name):
        if self._find_xsec(xsec_id) is None:
            self._error(VSP_INVALID_XSEC_ID, f"GetXSecParm::Can't Find XSec {xsec_id}")
            return ""
        if name not in XSEC_PARMS:
            self._error(VSP_CANT_FIND_PARM, f"GetXSecParm::Can't Find Parm {name}")
            return ""
        return f"{xsec_id}:{name}"

    @_api(default=False)
    def ValidParm(self, parm_id):
        return self._parm_exists(parm_id)

    @_api(default=0.0)
    def SetParmVal(self, *args):
        """SetParmVal(parm_id, val) or SetParmVal(container_id, name, group, val).

        The value is stored exactly as passed, so tests can see whether an int
        or a float was sent; like OpenVSP, the value is returned."""
        if len(args) == 4:
            container_id, name, group, value = args
            parm_id = self._geom_parm_id(container_id, name, group)
        elif len(args) == 2:
            parm_id, value = args
        else:
            raise TypeError(f"SetParmVal takes 2 or 4 arguments ({len(args)} given)")
        if not parm_id or not self._parm_exists(parm_id):
            self._error(VSP_CANT_FIND_PARM, f"SetParmVal::Can't Find Parm {parm_id}")
            return value
        self.parm_values[parm_id] = value
        return value

    @_api(default=0.0)
    def GetParmVal(self, *args):
        if len(args) == 3:
            parm_id = self._geom_parm_id(*args)
        else:
            (parm_id,) = args
        if not parm_id or not self._parm_exists(parm_id):
            self._error(VSP_CANT_FIND_PARM, f"GetParmVal::Can't Find Parm {parm_id}")
            return 0.0
        return float(self.parm_values.get(parm_id, 0.0))

    # ------------------------------------------------------------ export

    @_api(default="")
    def ExportFile(self, file_name, thisSet, file_type, *rest):
        folder = os.path.dirname(os.path.abspath(file_name))
        if not os.path.isdir(folder):
            self._error(VSP_FILE_WRITE_FAILURE, f"ExportFile::Can't write {file_name}")
            return ""
        blocks = [_surface_block(g, self.parm_values) for g in self.geoms] or [_unit_block()]
        if file_type == EXPORT_PLOT3D:
            text = _plot3d_text(blocks)
        elif file_type == EXPORT_STL:
            text = _stl_text(blocks)
        elif file_type == EXPORT_IGES:
            text = _iges_text(blocks, os.path.basename(file_name))
        else:
            self._error(VSP_WRONG_FILE_TYPE, f"ExportFile::Unsupported file type {file_type}")
            return ""
        with open(file_name, "w", encoding="ascii", newline="\n") as handle:
            handle.write(text)
        return ""


def install(monkeypatch, **kwargs) -> FakeOpenVSP:
    """Put a new FakeOpenVSP in `sys.modules` as `openvsp` for one test."""
    vsp = FakeOpenVSP(**kwargs)
    monkeypatch.setitem(sys.modules, "openvsp", vsp)
    return vsp


HELPER_NAMES = ("openvsp_raise_errors", "openvsp_set_geom_parm", "openvsp_set_xsec_parm")


def record_helpers(monkeypatch, namespace, vsp: FakeOpenVSP, names=HELPER_NAMES) -> None:
    """Wrap the vorlix_base OpenVSP helpers that `namespace` (a module) holds,
    so that each call of one lands in `vsp.calls` as a single entry: the
    helper's name and its arguments after the OpenVSP module.  The OpenVSP
    calls the helper makes inside are not recorded (injected failures still
    apply to them)."""
    for name in names:
        helper = getattr(namespace, name)

        def wrapper(module, *args, _name=name, _helper=helper, **kwargs):
            vsp.calls.append(Call(_name, args, dict(kwargs)))
            vsp._quiet += 1
            try:
                return _helper(module, *args, **kwargs)
            finally:
                vsp._quiet -= 1

        monkeypatch.setattr(namespace, name, wrapper)


def write_template(path, geom_name: str = "Wing", num_xsecs: int = 2,
                   type_name: str = "Wing") -> None:
    """Write a model file that `ReadVSPFile` loads as one geometry named
    `geom_name` with `num_xsecs` cross-sections."""
    geom = GeomState("GEOM000001", geom_name, type_name, "XSURF00001",
                     [XSecState(f"XSEC{i:06d}") for i in range(num_xsecs)])
    _write_vsp3(path, [geom], {})


# ------------------------------------------------------------ file writers


def _write_vsp3(path, geoms, parm_values):
    root = ET.Element("Vsp_Geometry", Version="5")
    vehicle = ET.SubElement(root, "Vehicle")
    for geom in geoms:
        gnode = ET.SubElement(vehicle, "Geom")
        container = ET.SubElement(gnode, "ParmContainer")
        ET.SubElement(container, "ID").text = geom.id
        ET.SubElement(container, "Name").text = geom.name
        ET.SubElement(gnode, "GeomBase", TypeName=geom.type_name)
        surf = ET.SubElement(gnode, "XSecSurf")
        for xsec in geom.xsecs:
            attrs = {"ShapeType": str(xsec.shape)}
            if xsec.airfoil_file:
                attrs["AirfoilFile"] = xsec.airfoil_file
                attrs["AirfoilRows"] = str(xsec.airfoil_rows)
            ET.SubElement(surf, "XSec", attrs)
        xsec_index = {x.id: i for i, x in enumerate(geom.xsecs)}
        for parm_id, value in parm_values.items():
            owner, _, rest = parm_id.partition(":")
            kind = "int" if isinstance(value, int) and not isinstance(value, bool) else "float"
            if owner == geom.id:
                group, _, name = rest.partition(":")
                attrs = {"Owner": "geom", "Group": group, "Name": name}
            elif owner in xsec_index:
                attrs = {"Owner": f"xsec:{xsec_index[owner]}", "Name": rest}
            else:
                continue
            attrs.update(Value=repr(value if kind == "int" else float(value)), Kind=kind)
            ET.SubElement(gnode, "Parm", attrs)
    ET.ElementTree(root).write(path, encoding="utf-8", xml_declaration=True)


def _count_airfoil_rows(file_name):
    """Numeric x, y rows after the title line, or None if the file can't be read."""
    try:
        with open(file_name, encoding="utf-8", errors="replace") as handle:
            lines = handle.read().splitlines()
    except OSError:
        return None
    rows = 0
    for line in lines[1:]:
        fields = line.replace(",", " ").split()
        try:
            float(fields[0]), float(fields[1])
        except (IndexError, ValueError):
            continue
        rows += 1
    return rows


def _unit_block():
    return _grid([0.0, 1.0], [1.0, 1.0])


def _surface_block(geom, parm_values):
    """A closed wing-like surface: an elliptic section at every cross-section,
    spanwise stations from the sections' "Span" values."""
    stations = [0.0]
    chords = [float(parm_values.get(f"{geom.xsecs[1].id}:Root_Chord", 1.0))
              if len(geom.xsecs) > 1 else 1.0]
    for xsec in geom.xsecs[1:]:
        stations.append(stations[-1] + float(parm_values.get(f"{xsec.id}:Span", 1.0)))
        chords.append(float(parm_values.get(f"{xsec.id}:Tip_Chord", 1.0)))
    return _grid(stations, chords)


def _grid(stations, chords, n_around=9):
    """(ni, nj, points) of a surface with `n_around` points round each section
    (the first and last coincide at the trailing edge)."""
    points = []
    for y, chord in zip(stations, chords):
        for i in range(n_around):
            angle = 2.0 * math.pi * i / (n_around - 1)
            x = chord * 0.5 * (1.0 + math.cos(angle))
            z = chord * 0.06 * math.sin(angle)
            if i == n_around - 1:
                x, z = chord, 0.0
            points.append((x, y, z))
    return n_around, len(stations), points


def _plot3d_text(blocks):
    lines = [str(len(blocks))]
    lines += [f"{ni} {nj} 1" for ni, nj, _ in blocks]
    for _, _, points in blocks:
        for axis in range(3):
            values = [f"{p[axis]:.10e}" for p in points]
            lines += [" ".join(values[k:k + 6]) for k in range(0, len(values), 6)]
    return "\n".join(lines) + "\n"


def _triangles(blocks):
    for ni, nj, points in blocks:
        for j in range(nj - 1):
            for i in range(ni - 1):
                a = points[j * ni + i]
                b = points[j * ni + i + 1]
                c = points[(j + 1) * ni + i + 1]
                d = points[(j + 1) * ni + i]
                yield a, b, c
                yield a, c, d


def _stl_text(blocks):
    lines = ["solid fake_openvsp"]
    for a, b, c in _triangles(blocks):
        u = [b[k] - a[k] for k in range(3)]
        v = [c[k] - a[k] for k in range(3)]
        n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
        length = math.sqrt(sum(x * x for x in n)) or 1.0
        lines.append("  facet normal " + " ".join(f"{x / length:.6e}" for x in n))
        lines.append("    outer loop")
        for p in (a, b, c):
            lines.append("      vertex " + " ".join(f"{x:.6e}" for x in p))
        lines.append("    endloop")
        lines.append("  endfacet")
    lines.append("endsolid fake_openvsp")
    return "\n".join(lines) + "\n"


def _hollerith(text):
    return f"{len(text)}H{text}"


def _records(params, letter, first_seq, width=72, suffix=""):
    """Fixed-format records: `params` joined by "," and ended by ";", packed
    into `width` data columns without splitting a parameter, then `suffix`
    (the directory pointer of a parameter-data record), the section letter in
    column 73 and the sequence number in columns 74-80."""
    pieces = [p + "," for p in params[:-1]] + [params[-1] + ";"]
    lines, current = [], ""
    for piece in pieces:
        if current and len(current) + len(piece) > width:
            lines.append(current)
            current = ""
        current += piece
    lines.append(current)
    return [f"{line:<{width}}{suffix}{letter}{first_seq + n:7d}" for n, line in enumerate(lines)]


def _iges_text(blocks, file_name):
    """One IGES point entity (type 116) per surface corner.  The first point
    leaves its z coordinate as an empty parameter (",,"), which IGES allows
    and which the pyGeo repair copy fills in."""
    start = [f"{'fake_openvsp IGES export':<72}S{1:7d}"]
    global_records = _records([
        _hollerith(","), _hollerith(";"), _hollerith("fake_openvsp"),
        _hollerith(file_name), _hollerith("fake_openvsp"), _hollerith("1.0"),
        "32", "38", "6", "308", "15", _hollerith("fake_openvsp"), "1.0", "2",
        _hollerith("MM"), "1", "0.0", _hollerith("20240101.000000"), "1.0E-06",
        "100.0", _hollerith("tests"), _hollerith("vorlix"), "11", "0",
        _hollerith("20240101.000000"),
    ], "G", 1)

    corners = []
    for ni, nj, points in blocks:
        for index in (0, ni // 2, (nj - 1) * ni, (nj - 1) * ni + ni // 2):
            corners.append(points[index])
    directory, parameters = [], []
    for n, (x, y, z) in enumerate(corners):
        de_seq = 2 * n + 1
        p_seq = len(parameters) + 1
        z_text = "" if n == 0 else f"{z:.6f}"
        records = _records(["116", f"{x:.6f}", f"{y:.6f}", z_text, "0"], "P", p_seq,
                           width=64, suffix=f"{de_seq:8d}")
        parameters.extend(records)
        fields1 = [116, p_seq, 0, 0, 0, 0, 0, 0]
        line1 = "".join(f"{v:8d}" for v in fields1) + "00000000"
        fields2 = f"{116:8d}{0:8d}{0:8d}{len(records):8d}{0:8d}{'':8}{'':8}{'POINT':>8}{n + 1:8d}"
        directory.append(f"{line1:<72}D{de_seq:7d}")
        directory.append(f"{fields2:<72}D{de_seq + 1:7d}")
    terminate = (f"S{len(start):7d}G{len(global_records):7d}"
                 f"D{len(directory):7d}P{len(parameters):7d}")
    lines = start + global_records + directory + parameters + [f"{terminate:<72}T{1:7d}"]
    return "\n".join(lines) + "\n"
