"""Stress run, not collected by pytest: callers rewrite one airfoil file in
place, each in its own process, while an editor process saves 31 versions
into it one after another, each once a call has kept the one before.
Counts the versions that are on disk (the file or a kept copy) at the end.

    python tests/wing_surface_mesh/stress_airfoil_saves.py \
        --rounds 20 --callers 4 --editor truncate

--jitter MS makes the editor pause up to MS milliseconds before each save,
so that saves meet the calls at every step.  Editors: "rename" (a new file
renamed over the file), "truncate" (the file opened with O_TRUNC and
written), "inplace" (opened without truncating, written, then cut to length
with ftruncate).  --trace DIR writes one log per process: every call with
the inode and what the file holds (title and line count) before and after
it, and the inode each save of the editor went into, on one clock for all
processes.

Run it from the work tree; the package is the one Python imports
(PYTHONPATH=src for the sources)."""
from __future__ import annotations

import argparse
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent.parent))  # tests/, for conftest

# ---------------------------------------------------------------- tracing


class Trace:
    def __init__(self, folder, role):
        self.out = open(os.path.join(folder, f"{role}-{os.getpid()}.log"), "a", buffering=1)
        self.role = role

    def __call__(self, what, **fields):
        fields = " ".join(f"{k}={v}" for k, v in fields.items())
        self.out.write(f"{time.monotonic_ns()} {self.role}:{os.getpid()} {what} {fields}\n")


def tag_of_fd(fd):
    try:
        data = os.pread(fd, 1 << 16, 0)
    except OSError as exc:
        return f"<{exc.errno}>"
    return tag_of_bytes(data)


def tag_of_bytes(data):
    title = data.split(b"\n", 1)[0].decode("ascii", "replace").replace(" ", "_")
    lines = data.count(b"\n")
    return f"{title or '<empty>'}/{lines}"


def describe(name, dir_fd=None):
    """inode:tag of the entry `name` (a link not followed), or '-'."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dir_fd)
    except OSError:
        return "-"
    try:
        return f"{os.fstat(fd).st_ino}:{tag_of_fd(fd)}"
    finally:
        os.close(fd)


def install_caller_trace(trace):
    from vorlix_base import _airfoil

    rewrite = _airfoil.rewrite_in_place

    def traced_rewrite(path, *args, **kwargs):
        trace("call", before=describe(path))
        try:
            rewrite(path, *args, **kwargs)
        except BaseException as exc:
            trace("call-raised", exc=repr(exc).replace(" ", "_"))
            raise
        trace("call-done", after=describe(path))

    _airfoil.rewrite_in_place = traced_rewrite


# ---------------------------------------------------------------- the processes


def caller_loop(path, stop, caller, trace_dir):
    import vorlix_base as vb

    trace = Trace(trace_dir, "caller") if trace_dir else None
    if trace:
        install_caller_trace(trace)
    errors = {"returned": 0}
    path = Path(path)
    while not os.path.exists(stop):
        try:
            if caller == "prepare_airfoil_profile":
                vb.prepare_airfoil_profile(str(path), profiles_dir=str(path.parent))
            else:
                vb.ensure_airfoil_dat_format(path)
            errors["returned"] += 1
        except ValueError:
            errors["ValueError"] = errors.get("ValueError", 0) + 1  # read part of a save
        except OSError as exc:
            key = f"OSError {errno.errorcode.get(exc.errno, exc.errno)}"
            errors[key] = errors.get(key, 0) + 1
            if trace:
                trace("call-raised", exc=repr(exc).replace(" ", "_"))
    print(json.dumps(errors))


def kept(folder, name, data):
    for entry in os.listdir(folder):
        if entry.startswith(name + ".orig"):
            try:
                with open(os.path.join(folder, entry), "rb") as handle:
                    if handle.read() == data:
                        return True
            except FileNotFoundError:
                pass
    return False


def editor_run(path, how, wait, jitter, trace_dir, sources):
    import random

    trace = Trace(trace_dir, "editor") if trace_dir else None
    folder, name = os.path.split(path)
    unkept = []
    with open(sources[0], "rb") as handle:
        data = handle.read()
    deadline = time.monotonic() + wait
    while not kept(folder, name, data) and time.monotonic() < deadline:
        pass
    for k, source in enumerate(sources[1:], 1):
        with open(source, "rb") as handle:
            data = handle.read()
        if jitter:
            # A pause of its own before each save, so that saves meet the
            # calls at every step, not only right after a copy is made.
            time.sleep(random.uniform(0, jitter))
        if how == "rename":
            with open(path + ".editor", "wb") as handle:
                handle.write(data)
                ino = os.fstat(handle.fileno()).st_ino
            os.replace(path + ".editor", path)
        elif how == "truncate":
            with open(path, "wb") as handle:
                ino = os.fstat(handle.fileno()).st_ino
                if trace:
                    trace("opened", version=k, ino=ino)
                handle.write(data)
        else:
            fd = os.open(path, os.O_WRONLY)
            try:
                ino = os.fstat(fd).st_ino
                if trace:
                    trace("opened", version=k, ino=ino)
                os.write(fd, data)
                os.ftruncate(fd, len(data))
            finally:
                os.close(fd)
        if trace:
            trace("saved", version=k, ino=ino, tag=tag_of_bytes(data))
        deadline = time.monotonic() + wait
        while not kept(folder, name, data):
            if time.monotonic() > deadline:
                unkept.append(k)
                if trace:
                    trace("never-kept", version=k)
                break
    print(json.dumps(unkept))


# ---------------------------------------------------------------- a round


def versions():
    from conftest import selig_text

    first = selig_text("first", n_side=12).encode()
    return [first] + [selig_text(f"version {k}", n_side=10 + k % 7).encode() for k in range(1, 31)]


def one_round(args, number):
    work = Path(tempfile.mkdtemp(prefix="vorlix-stress-"))
    try:
        folder = work / "profiles"
        folder.mkdir()
        path = folder / "foil.dat"
        saved = versions()
        path.write_bytes(saved[0])
        sources = []
        for k, data in enumerate(saved):
            sources.append(work / f"version{k}")
            sources[-1].write_bytes(data)
        trace_dir = ""
        if args.trace:
            trace_dir = os.path.join(args.trace, f"round{number}")
            os.makedirs(trace_dir, exist_ok=True)
        stop = work / "stop"
        me = [sys.executable, str(HERE)]
        callers = [subprocess.Popen(me + ["--caller-loop", str(path), str(stop), args.caller, trace_dir],
                                    stdout=subprocess.PIPE, text=True) for _ in range(args.callers)]
        editor = subprocess.Popen(me + ["--editor-run", str(path), args.editor, str(args.wait),
                                        str(args.jitter / 1000), trace_dir, *map(str, sources)],
                                  stdout=subprocess.PIPE, text=True)
        try:
            unkept = json.loads(editor.communicate()[0])
        finally:
            stop.touch()
            errors = {}
            for caller in callers:
                out = caller.communicate(timeout=120)[0]
                for key, count in (json.loads(out) if out.strip() else {"no report": 1}).items():
                    errors[key] = errors.get(key, 0) + count
            editor.kill()
            editor.wait()
        on_disk = {p.read_bytes() for p in folder.iterdir()
                   if p.name == "foil.dat" or p.name.startswith("foil.dat.orig")}
        lost = [k for k, data in enumerate(saved) if data not in on_disk]
        left = sorted(p.name for p in folder.iterdir() if p.name.startswith("."))
        copies = sum(1 for p in folder.iterdir() if p.name.startswith("foil.dat.orig"))
        return {"lost": lost, "unkept": unkept, "left": left, "kept copies": copies, "errors": errors}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if sys.argv[1:2] == ["--caller-loop"]:
        return caller_loop(*sys.argv[2:6])
    if sys.argv[1:2] == ["--editor-run"]:
        path, how, wait, jitter, trace_dir = sys.argv[2:7]
        return editor_run(path, how, float(wait), float(jitter), trace_dir, sys.argv[7:])
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--callers", type=int, default=4)
    parser.add_argument("--editor", choices=["rename", "truncate", "inplace"], default="truncate")
    parser.add_argument("--caller", choices=["prepare_airfoil_profile", "ensure_airfoil_dat_format"],
                        default="prepare_airfoil_profile")
    parser.add_argument("--wait", type=float, default=10.0, help="seconds the editor waits for a copy")
    parser.add_argument("--jitter", type=float, default=0.0,
                        help="the editor pauses up to this many milliseconds before each save")
    parser.add_argument("--trace", help="folder for the logs of each round")
    args = parser.parse_args()
    total = 0
    for number in range(args.rounds):
        result = one_round(args, number)
        total += len(result["lost"])
        print(f"round {number}: {json.dumps(result)}", flush=True)
    print(f"{args.rounds} rounds x {args.callers} callers, {args.editor} editor, jitter {args.jitter} ms: "
          f"{total} versions lost")
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
