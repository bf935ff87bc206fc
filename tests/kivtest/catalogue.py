"""What the tests send and what must come back: the library's error catalogue, reply
envelopes as JSON text, the probe service's batch and level table, the request list every
recipe is checked with (and the replies of the program run directly as CGI), and the bodies
of the safe-by-default checks."""

import collections
import json
import subprocess

from kivtest.accounts import PRIMARY_GROUP

# ---- the error catalogue and reply envelopes --------------------------------------------

MESSAGES = {
    1000: "Invalid parameter value.",
    2001: "Access forbidden.",
    2002: "HTTP request type not supported. Only POST supported.",
    2003: "The requested API version is not supported.",
    2004: "Method not supported.",
    4000: "The provided JSON input was invalid.",
    4001: "Mandatory input parameter was not found in the input.",
    4002: "The type of a provided JSON parameter was incorrect.",
    8000: "Internal error, could not complete request.",
}


def error(code):
    """The "error" member of a reply with CODE, as a parsed reply holds it."""
    return {"code": code, "message": MESSAGES[code]}


def error_text(code):
    """The "error" member of a reply with CODE, as JSON text (the library's spelling)."""
    return json.dumps(error(code))


E1000 = error_text(1000)
E2001 = error_text(2001)
E2002 = error_text(2002)
E2003 = error_text(2003)
E2004 = error_text(2004)
E4000 = error_text(4000)
E4001 = error_text(4001)
E4002 = error_text(4002)
E8000 = error_text(8000)


def envelope(version, method, member, value, context=None):
    """The JSON text of one reply envelope: MEMBER ("data" or "error") holds VALUE, itself
    JSON text."""
    ctx = "" if context is None else f'"context": {json.dumps(context)}, '
    return f'{{"apiVersion": "{version}", {ctx}"method": "{method}", "{member}": {value}}}'


def framed(json_text):
    """The body an HTTP client receives for a JSON reply: the text and the reply's CR LF."""
    return (json_text + "\r\n").encode()


def api_request(method, **members):
    """The JSON text of one request envelope of version 1.0."""
    return json.dumps(dict({"apiVersion": "1.0", "method": method}, **members))


# ---- the probe service, the level table -------------------------------------------------

PROBE_BATCH = json.dumps([{"apiVersion": "1.0", "method": m}
                          for m in ("whoami", "level1", "level2", "level3", "level4")])

# Expected outcome of a row: a level (0..4, the request reaches the program as that
# account) or a tuple of HTTP statuses with which the server refuses the request before any
# program runs.
REFUSED = (401, 403)
LevelRow = collections.namedtuple("LevelRow", "who user secret expect")
LEVEL_TABLE = (
    LevelRow("viewer", "kv-viewer", None, 2),
    LevelRow("operator", "kv-operator", None, 3),
    LevelRow("admin", "kv-admin", None, 4),
    LevelRow("anonymous", "anonymous", None, 1),
    LevelRow("an account in no role group", "kv-norole", None, 0),
    LevelRow("a wrong password", "kv-admin", "not-the-password", (401,)),
    LevelRow("no credentials", None, None, (401,)),
    LevelRow("root", "root", None, REFUSED),
    LevelRow("a system account (daemon)", "daemon", None, REFUSED),
)


def probe_level(response, test=None):
    """The level that a reply to PROBE_BATCH shows, and the whoami data. With TEST, also
    asserts that every level above it was refused with 2001 and every one up to it answered
    with the same uid as whoami."""
    replies = response.json()
    who = replies[0]["data"]
    level = max([0] + [n for n in range(1, 5) if "data" in replies[n]])
    if test is not None:
        for n in range(1, 5):
            if n <= level:
                test.assertEqual(replies[n].get("data"), {"uid": who["euid"]}, f"level{n}")
            else:
                test.assertEqual(replies[n].get("error"), error(2001), f"level{n}")
    return level, who


# ---- the shared request list ------------------------------------------------------------

Request = collections.namedtuple("Request", "name method body content_type")

REQUESTS = (
    Request("getSupportedVersions", "POST",
            api_request("getSupportedVersions", context="list-1"), "application/json"),
    Request("whoami, charset parameter", "POST", api_request("whoami"),
            "application/json; charset=utf-8"),
    Request("a mixed batch", "POST", json.dumps([
        {"apiVersion": "1.0", "method": "level1"}, {"apiVersion": "1.0", "method": "level4"},
        {"method": 5}, {"apiVersion": "1.0", "method": "noSuchMethod"}, 7]),
        "application/json"),
    Request("non-ASCII context", "POST",
            '{"apiVersion": "1.0", "context": "caf\\u00e9 \u00e9 \\ud83d\\ude00 \\u2028",'
            ' "method": "getSupportedVersions"}', "application/json"),
    Request("not JSON", "POST", "hello", "application/json"),
    Request("an empty body", "POST", "", "application/json"),
    Request("GET", "GET", None, None),
    Request("PUT", "PUT", api_request("getSupportedVersions"), "application/json"),
    Request("a handler fails: the bare 500", "POST", api_request("fail"), "application/json"),
    Request("a large reply (3000 envelopes)", "POST",
            json.dumps([{"apiVersion": "1.0", "method": "getSupportedVersions",
                         "context": str(i)} for i in range(3000)]), "application/json"),
)
REQUEST_USER = "kv-operator"


def cgi_reply(program_path, method, body, user=REQUEST_USER, fixture=None, env=None):
    """The program run directly as a CGI program, as USER: (status, headers, body)."""
    environment = {"PATH": "/usr/bin:/bin", "REQUEST_METHOD": method,
                   "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1"}
    data = b"" if body is None else (body.encode() if isinstance(body, str) else body)
    if body is not None:
        environment["CONTENT_LENGTH"] = str(len(data))
        environment["CONTENT_TYPE"] = "application/json"
    environment.update(env or {})
    kwargs = {}
    if fixture is not None and user is not None:
        kwargs = {"user": fixture.uid(user), "group": fixture.gid(PRIMARY_GROUP),
                  "extra_groups": []}
    out = subprocess.run([program_path], input=data, env=environment, capture_output=True,
                         timeout=60, **kwargs)
    head, _, payload = out.stdout.partition(b"\r\n\r\n")
    headers = [line.split(b":", 1) for line in head.split(b"\r\n") if line]
    status = int(headers[0][1].split()[0]) if headers and headers[0][0] == b"Status" else 200
    return status, [(k.decode(), v.strip().decode()) for k, v in headers], payload


# ---- the bodies of the safe-by-default checks --------------------------------------------

# The body an HTML form with enctype="text/plain" on another site sends: one field whose
# name and value together make a JSON request, "name=value" and CRLF.
FORM_BODY = b'{"apiVersion": "1.0", "method": "whoami", "x": "=y"}\r\n'
FOREIGN_ORIGIN = "http://attacker.example"
REFUSED_CONTENT_TYPES = (
    ("a text/plain form", "text/plain"),
    ("a no-cors fetch of a string", "text/plain;charset=UTF-8"),
    ("a no-cors fetch of a Blob (no Content-Type)", None),
    ("an urlencoded form", "application/x-www-form-urlencoded"),
    ("a multipart form", "multipart/form-data; boundary=x"),
    ("a longer type that starts the same", "application/jsonp"),
)
FOREIGN_HOSTS = ("attacker.example", "attacker.example:80", "localhost.attacker.example")


def padded_body(size):
    """A valid whoami request of exactly SIZE bytes (padded with spaces)."""
    body = api_request("whoami").encode()
    return body + b" " * (size - len(body))


def ones_batch(size):
    """`[1,1,...,1]` of about SIZE bytes."""
    count = max(1, (size - 1) // 2)
    return b"[" + b"1," * (count - 1) + b"1]"


def last_peak(peak_file):
    """(VmPeak, VmHWM) in KiB of the last request, from PROBE_PEAK_FILE."""
    try:
        with open(peak_file) as f:
            lines = [line for line in f.read().splitlines() if line.startswith("peak ")]
    except FileNotFoundError:
        return None
    if not lines:
        return None
    values = dict(item.split("=") for item in lines[-1].split()[1:])
    return int(values["vmPeakKiB"]), int(values["vmHwmKiB"])


# ---- the memory limit against the parser -------------------------------------------------

# The bodies whose parsing costs the most memory per byte: one whoami request whose params
# hold the structure, then a memoryPeak request, whose reply shows the peak after parsing.
_WORST_CASES = {
    "many small values": lambda n: "[" + ",".join(["1"] * n) + "]",
    "many empty arrays": lambda n: "[" + ",".join(["[]"] * n) + "]",
    "many empty objects": lambda n: "[" + ",".join(["{}"] * n) + "]",
    "many members": lambda n: "{" + ",".join('"%x":0' % i for i in range(n)) + "}",
    "one long string": lambda n: '["' + "x" * n + '"]',
    "one long escaped string": lambda n: '["' + "\\u00e9" * n + '"]',
    "deep nesting": lambda n: "[" + ",".join(["[" * 2000 + "]" * 2000] * max(1, n)) + "]",
}


def _peak_body(params):
    return ('[{"apiVersion": "1.0", "method": "whoami", "params": ' + params +
            '}, {"apiVersion": "1.0", "method": "memoryPeak"}]')


def worst_case_bodies(size):
    """name -> body of exactly SIZE bytes (the largest such structure, padded)."""
    bodies = {}
    for name, make in _WORST_CASES.items():
        low, high = 0, 1
        while len(_peak_body(make(high))) <= size:
            high *= 2
        while high - low > 1:  # the largest count whose body fits
            middle = (low + high) // 2
            if len(_peak_body(make(middle))) <= size:
                low = middle
            else:
                high = middle
        body = _peak_body(make(low)).encode()
        bodies[name] = body + b" " * (size - len(body))
    return bodies


def parse_peak(reply_body):
    """VmPeak in KiB that the memoryPeak reply of a worst_case_bodies() body shows."""
    replies = json.loads(reply_body)
    assert "data" in replies[0], replies[0]
    return replies[1]["data"]["vmPeakKiB"]


# The server names a recipe is started with for check_server_names().
SERVER_NAME_ARGS = ("--server-name", "device.example", "--server-name", "device.example:8443")

