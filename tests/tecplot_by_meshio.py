"""A Tecplot .dat as meshio reads it, in plain values: run as `python
tecplot_by_meshio.py FILE [SECONDS]`, it prints its points and cells as JSON. The
tests read their .dat files through conftest.read_tecplot_with_meshio, which
runs this under a time ceiling."""
import json
import sys


def summary(path):
    import meshio

    mesh = meshio.read(path, file_format="tecplot")
    return {
        "points": mesh.points.tolist(),
        "cells": [[block.type, block.data.tolist()] for block in mesh.cells],
    }


if __name__ == "__main__":
    import reader_ceiling

    reader_ceiling.arm()
    out, sys.stdout = sys.stdout, sys.stderr  # whatever the reader prints stays out of the answer
    values = summary(sys.argv[1])
    out.write(json.dumps(values) + "\n")
