"""The bulk data of a .bdf as pyNastran reads it, in plain values (numbers,
lists): `summary(path)` in-process, or run as `python bdf_by_pynastran.py
FILE [SECONDS]` in an interpreter that has pyNastran, which prints them as JSON. The
tests read their .bdf files through conftest.read_bdf_with_pynastran."""
import json
import sys


def summary(path):
    from pyNastran.bdf.bdf import read_bdf

    model = read_bdf(str(path), xref=False, debug=None)
    return {
        "nodes": [[nid, [float(v) for v in node.xyz]] for nid, node in sorted(model.nodes.items())],
        "elements": [[eid, e.type, e.pid, [int(n) for n in e.node_ids]] for eid, e in sorted(model.elements.items())],
        "properties": [[pid, float(p.t)] for pid, p in sorted(model.properties.items())],
        "materials": [[mid, [float(m.e), float(m.nu), float(m.rho)]] for mid, m in sorted(model.materials.items())],
        # Each SPC card as its (node, components, enforced value) triples.
        "spcs": [[sid, [[[int(n), c, float(v)] for n, c, v in zip(s.nodes, s.components, s.enforced)] for s in cards]]
                 for sid, cards in sorted(model.spcs.items())],
    }


if __name__ == "__main__":
    import reader_ceiling

    reader_ceiling.arm()
    out, sys.stdout = sys.stdout, sys.stderr  # whatever the reader prints stays out of the answer
    values = summary(sys.argv[1])
    out.write(json.dumps(values) + "\n")
