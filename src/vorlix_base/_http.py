"""Bounded HTTP(S) GET for the airfoil download.

Only HTTPS is used, except for plain HTTP to the loopback interface (a local
mirror or a test server).  Redirects must stay within that rule, the body is
read up to a byte limit and a deadline, and every failure becomes a
`FetchError` whose text never contains anything the server sent.
"""

from __future__ import annotations

import http.client
import ipaddress
import socket
import time
import urllib.error
import urllib.parse
import urllib.request

USER_AGENT = "vorlix_base airfoil downloader"


class FetchError(Exception):
    """A failed fetch; `transient` tells whether trying again may help."""

    def __init__(self, reason: str, transient: bool):
        super().__init__(reason)
        self.reason = reason
        self.transient = transient


def is_loopback_host(host) -> bool:
    if not host:
        return False
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def url_allowed(url: str) -> bool:
    parts = urllib.parse.urlsplit(url)
    if not parts.hostname:
        return False
    if parts.scheme == "https":
        return True
    return parts.scheme == "http" and is_loopback_host(parts.hostname)


class _RedirectPolicy(urllib.request.HTTPRedirectHandler):
    """Follow a redirect only to an address the download would accept itself,
    and never from HTTPS down to plain HTTP."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        old_scheme = urllib.parse.urlsplit(req.full_url).scheme
        new_scheme = urllib.parse.urlsplit(newurl).scheme
        if not url_allowed(newurl) or (old_scheme == "https" and new_scheme != "https"):
            return None  # urllib then reports the redirect as an HTTP error
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def _opener(url: str):
    handlers = [_RedirectPolicy()]
    if is_loopback_host(urllib.parse.urlsplit(url).hostname):
        # A proxy from the environment must not see loopback traffic.
        handlers.append(urllib.request.ProxyHandler({}))
    return urllib.request.build_opener(*handlers)


def fetch(url: str, *, timeout: float, max_bytes: int) -> bytes:
    """GET `url` and return its body, at most `max_bytes` long, within about
    `timeout` seconds."""
    if not url_allowed(url):
        raise FetchError("only https addresses (or http on loopback) are allowed", False)
    request = urllib.request.Request(
        url,
        headers={
            "User-Agent": USER_AGENT,
            "Accept": "text/plain, */*;q=0.1",
            "Accept-Encoding": "identity",
        },
    )
    deadline = time.monotonic() + timeout
    try:
        response = _opener(url).open(request, timeout=timeout)
    except urllib.error.HTTPError as exc:
        code = exc.code
        exc.close()
        if 300 <= code < 400:
            raise FetchError(f"HTTP {code}: redirect refused", False) from None
        transient = code in (408, 425, 429) or code >= 500
        raise FetchError(f"HTTP {code}", transient) from None
    except urllib.error.URLError as exc:
        if isinstance(exc.reason, (TimeoutError, socket.timeout)):
            raise FetchError("timed out", True) from None
        raise FetchError(f"connection failed: {exc.reason}", True) from None
    except (TimeoutError, socket.timeout):
        raise FetchError("timed out", True) from None
    except (OSError, http.client.HTTPException) as exc:
        raise FetchError(f"connection failed: {type(exc).__name__}", True) from None

    with response:
        length = response.headers.get("Content-Length", "")
        if length.strip().isdigit() and int(length) > max_bytes:
            raise FetchError(f"response is larger than {max_bytes} bytes", False)
        chunks = []
        received = 0
        try:
            while True:
                if time.monotonic() > deadline:
                    raise FetchError("timed out", True)
                chunk = response.read(min(65536, max_bytes + 1 - received))
                if not chunk:
                    break
                received += len(chunk)
                if received > max_bytes:
                    raise FetchError(f"response is larger than {max_bytes} bytes", False)
                chunks.append(chunk)
        except (TimeoutError, socket.timeout):
            raise FetchError("timed out", True) from None
        except (OSError, http.client.HTTPException) as exc:
            raise FetchError(f"connection failed: {type(exc).__name__}", True) from None
    return b"".join(chunks)
