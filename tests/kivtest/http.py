"""HTTP clients of the tests: a raw HTTP/1.1 client over a socket (http(), exchange()), which
reports the status line, the headers, the raw body and the framing (chunked, content-length,
close), with HTTP Basic auth as the fixture accounts and TLS; and urllib's client for the
tests of the example (request(), Reply), which sees what any HTTP client library sees."""

import base64
import collections
import json
import os
import socket
import ssl
import subprocess
import urllib.error
import urllib.request
from typing import NamedTuple

from kivtest.accounts import password


# ---- a raw HTTP/1.1 client -------------------------------------------------------------------

class Response:
    """What came back: status line, headers (in order), body as on the wire, the decoded
    body, and the framing: "chunked", "content-length", "close" or "none" (a reply without
    a body by its status or method)."""

    def __init__(self):
        self.status_line = ""
        self.status = 0
        self.headers = []
        self.raw_body = b""
        self.body = b""
        self.framing = ""

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return (f"<{self.status_line!r} {self.framing} "
                f"{self.body[:200]!r}{'...' if len(self.body) > 200 else ''}>")


class ConnectionClosed(Exception):
    """The server closed the connection without a complete status line and headers."""


def basic(user, secret):
    """The Authorization header value of HTTP Basic auth."""
    return "Basic " + base64.b64encode(f"{user}:{secret}".encode()).decode()


def auth_header(user, secret=None):
    if user is None:
        return {}
    return {"Authorization": basic(user, password(user) if secret is None else secret)}


def connect(port, timeout=30, tls=None, host="127.0.0.1"):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if tls is not None:
        sock = tls.wrap_socket(sock, server_hostname=host)
    return sock


def build_request(method, path, body=None, headers=None, host=None, chunked=False,
                  content_type="application/json"):
    """The bytes of one HTTP/1.1 request with Connection: close. A body is sent with its
    Content-Length, or chunked; headers given as None are left out."""
    fields = collections.OrderedDict()
    fields["Host"] = host
    if body is not None and content_type is not None:
        fields["Content-Type"] = content_type
    for key, value in (headers or {}).items():
        fields[key] = value
    if body is not None:
        if chunked:
            fields["Transfer-Encoding"] = "chunked"
        else:
            fields.setdefault("Content-Length", str(len(body)))
    fields.setdefault("Connection", "close")
    head = f"{method} {path} HTTP/1.1\r\n" + "".join(
        f"{key}: {value}\r\n" for key, value in fields.items() if value is not None) + "\r\n"
    data = head.encode("latin-1")
    if body is not None:
        if chunked:
            if body:
                data += f"{len(body):x}\r\n".encode() + body + b"\r\n"
            data += b"0\r\n\r\n"
        else:
            data += body
    return data


def read_response(sock, method="POST"):
    """Reads one response from SOCK; the connection is read to its end when the body is
    close-delimited."""
    buffer = b""
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionClosed(buffer)
        buffer += chunk
    head, rest = buffer.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    response = Response()
    response.status_line = lines[0]
    parts = lines[0].split(" ", 2)
    response.status = int(parts[1])
    for line in lines[1:]:
        key, _, value = line.partition(":")
        response.headers.append((key.strip(), value.strip()))

    def more():
        data = sock.recv(65536)
        if not data:
            raise ConnectionClosed(buffer + rest)
        return data

    if method == "HEAD" or response.status in (204, 304) or 100 <= response.status < 200:
        response.framing = "none"
    elif "chunked" in (response.header("Transfer-Encoding") or "").lower():
        response.framing = "chunked"
        raw, body, offset = rest, b"", 0
        while True:
            while b"\r\n" not in raw[offset:]:
                raw += more()
            line_end = raw.index(b"\r\n", offset)
            size = int(raw[offset:line_end].split(b";")[0], 16)
            offset = line_end + 2
            if size == 0:
                while not raw[offset:].startswith(b"\r\n") and b"\r\n\r\n" not in raw[offset:]:
                    raw += more()
                offset = raw.index(b"\r\n", offset) + 2 if raw[offset:].startswith(b"\r\n") \
                    else raw.index(b"\r\n\r\n", offset) + 4
                break
            while len(raw) < offset + size + 2:
                raw += more()
            body += raw[offset:offset + size]
            offset += size + 2
        response.raw_body, response.body = raw[:offset], body
    elif response.header("Content-Length") is not None:
        response.framing = "content-length"
        length = int(response.header("Content-Length"))
        while len(rest) < length:
            rest += more()
        response.raw_body = response.body = rest[:length]
    else:
        response.framing = "close"
        while True:
            data = sock.recv(65536)
            if not data:
                break
            rest += data
        response.raw_body = response.body = rest
    return response


def exchange(port, data, method="POST", timeout=30, tls=None):
    """Sends DATA (a whole request, as bytes) on a new connection; returns the Response."""
    with connect(port, timeout, tls) as sock:
        sock.sendall(data)
        return read_response(sock, method)


def http(port, body=None, method="POST", path="/api/device", user=None, secret=None,
         headers=None, host=None, content_type="application/json", chunked=False, timeout=30,
         tls=None):
    """One request as a client sends it. USER logs in with its test password (or SECRET);
    HOST defaults to 127.0.0.1:PORT; a str body is UTF-8."""
    if isinstance(body, str):
        body = body.encode()
    all_headers = dict(auth_header(user, secret))
    all_headers.update(headers or {})
    data = build_request(method, path, body, all_headers,
                         host=f"127.0.0.1:{port}" if host is None else host,
                         chunked=chunked, content_type=content_type)
    return exchange(port, data, method, timeout, tls)


# ---- TLS -----------------------------------------------------------------------------------

def make_certificate(directory, name="localhost"):
    """A self-signed certificate for 127.0.0.1 and localhost, made with openssl:
    (cert path, key path)."""
    cert = os.path.join(directory, "server.crt")
    key = os.path.join(directory, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    f"/CN={name}", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


def tls_context(cafile):
    context = ssl.create_default_context(cafile=cafile)
    return context



# ---- urllib's client -----------------------------------------------------------------------

class Reply(NamedTuple):
    status: int
    headers: list  # (name, value) pairs as received
    body: bytes

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values

    def describe(self):
        return f"HTTP {self.status}, headers {self.headers}, body {self.body!r}"


# No proxy, whatever the environment says: the traffic stays on loopback.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def request(url, body=None, method="POST", content_type="application/json"):
    """One request with urllib: the Reply, also for an HTTP error status."""
    data = body.encode() if isinstance(body, str) else body
    headers = {"Content-Type": content_type} if data is not None else {}
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with OPENER.open(req) as response:
            return Reply(response.status, response.headers.items(), response.read())
    except urllib.error.HTTPError as error:
        with error:
            return Reply(error.code, error.headers.items(), error.read())
