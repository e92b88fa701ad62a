from pathlib import Path

import pytest


def _shared_airfoils():
    """The shared data folder's airfoil files: ../shared/data/airfoils beside
    the project checkout (a worktree sits one level deeper)."""
    root = Path(__file__).resolve().parents[2]
    for base in (root, *root.parents):
        folder = base / "shared" / "data" / "airfoils"
        if folder.is_dir():
            return folder
    return None


SHARED_AIRFOILS = _shared_airfoils()


@pytest.fixture
def real_airfoil():
    """Path of a real UIUC coordinate file by name; skips when the shared data
    folder is not there."""

    def get(name):
        if SHARED_AIRFOILS is None or not (SHARED_AIRFOILS / name).is_file():
            pytest.skip("shared airfoil data not available")
        return SHARED_AIRFOILS / name

    return get


@pytest.fixture
def uiuc_server(monkeypatch):
    """A stand-in for the UIUC coordinate database on 127.0.0.1: put bytes
    under a file name in `.files`; other names get 404. The sibling module's
    base address points at it (`.base`) for the test."""
    import http.server
    import threading
    import types

    import vorlix_base

    files = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = files.get(self.path.rsplit("/", 1)[-1]) if self.path.startswith("/coord/") else None
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    base = f"http://127.0.0.1:{server.server_address[1]}/coord/"
    monkeypatch.setattr(vorlix_base, "UIUC_AIRFOIL_BASE_URL", base)
    monkeypatch.setattr(vorlix_base, "_RETRY_DELAY_S", 0.0)
    yield types.SimpleNamespace(files=files, base=base)
    server.shutdown()
    server.server_close()
    thread.join(5)
