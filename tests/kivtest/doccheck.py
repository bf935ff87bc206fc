"""Checks the examples of the user documentation against the library.

The documents follow one convention, which this script enforces:

  ```c file=NAME.c   / ```cpp file=NAME.cc
      A program, or one part of it: the parts of one file name are joined in document
      order, with a blank line between them. `extract` writes them out so that CMake compiles them against the library.
  ```json request    the body of a POST, sent with a CONTENT_LENGTH of its exact length
  ```http request    an HTTP request: request line, headers, blank line, body. The request
                     line gives REQUEST_METHOD; a Content-Length header gives CONTENT_LENGTH
                     (no header: CONTENT_LENGTH is unset)
  ```json reply      the JSON text of the "Status: 200 OK" reply to the request above
  ```http reply      everything the program writes to standard output, lines ending in CR LF
  ```text stderr     what the program writes to standard error (its own log handler)
  ```text exit       "exit status N": how the program ends (0 when not shown)

  A line "Setting: ..." fixes what the next examples run under, until the next such line:
  "versions 1.0, 2.1" (the sample service's version list, in that order), "caller at
  level N" (the effective user is listed in the group of that level: 0 none, 1 the user
  "anonymous", 2 "viewer", 3 "operator", 4 "admin"), "/dev/full" (standard output is full).

  A request runs against the last program shown above it, or, in a document without
  programs, against the sample service (doc-service.cgi) with the setting's versions.

  A table with a column "Request" (a request body in backticks) or '"apiVersion" sent' (a
  JSON value in backticks, or "(none)", sent as {"apiVersion": ..., "method": "echo"}) is a
  table of exchanges: for each row the reply's "apiVersion" is compared with the column
  "Answered under" and its error code with the column "Error" ("none": the reply has
  "data").

Blocks of the languages c, cpp, json and http must carry one of these roles; blocks of other
languages (sh, text, cmake, ...) are not examples and are not run.

Usage (tests/ on PYTHONPATH; tests/docs/CMakeLists.txt runs it so):
  python3 -m kivtest.doccheck extract DOC OUTDIR   write the programs of DOC, print their names
                                                   (a CMake list)
  python3 -m kivtest.doccheck check DOC [--service CGI] [--programs DIR] --nss-wrapper LIB
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Optional

CHECKED_LANGUAGES = {"c", "cpp", "json", "http"}
HEAD_200 = b"Status: 200 OK\r\nContent-Type: application/json\r\n\r\n"
RUN_TIMEOUT = 60  # seconds; a safety bound against a hung program, not a measurement


class DocError(Exception):
    """The document breaks the convention."""


@dataclass
class Setting:
    line: int = 0
    versions: Optional[list] = None  # ["1.0", "2.1"]
    level: Optional[int] = None
    stdout_full: bool = False


@dataclass
class Request:
    line: int
    method: Optional[str]  # REQUEST_METHOD; None: unset
    content_length: Optional[str]  # CONTENT_LENGTH; None: unset
    body: bytes


@dataclass
class Exchange:
    line: int
    request: Request
    setting: Setting
    program: Optional[str]  # file name of the program, None: the sample service
    stdout: Optional[bytes] = None  # whole expected standard output
    api_version: Optional[str] = None  # table rows: the expected "apiVersion"
    error: Optional[str] = None  # table rows: expected error code, or "none"
    stderr: Optional[bytes] = None
    exit_status: int = 0


@dataclass
class Document:
    path: str
    programs: dict = field(default_factory=dict)  # file name -> source text
    exchanges: list = field(default_factory=list)


def _fence(line):
    m = re.match(r"^(\s*)(`{3,}|~{3,})(.*)$", line)
    return (m.group(1), m.group(2), m.group(3).strip()) if m else None


def parse_setting(text, line):
    setting = Setting(line=line)
    for part in text.split(";"):
        part = part.strip()
        if re.search(r"\bversions?\b", part):
            setting.versions = re.findall(r"\b\d+\.\d+\b", part)
            if not setting.versions:
                raise DocError(f"line {line}: a setting names versions but lists none")
        m = re.search(r"\bcaller\b.*?\blevel (\d+)", part)
        if m:
            setting.level = int(m.group(1))
            if setting.level > 4:
                raise DocError(f"line {line}: access levels run from 0 to 4")
        if "/dev/full" in part:
            setting.stdout_full = True
    return setting


def parse_http_request(text, line):
    head, sep, body = text.partition("\n\n")
    lines = head.split("\n")
    m = re.match(r"^(\S+) \S+ HTTP/\d\.\d$", lines[0])
    if not m:
        raise DocError(f"line {line}: an http request starts with a request line")
    length = None
    for header in lines[1:]:
        name, colon, value = header.partition(":")
        if not colon:
            raise DocError(f"line {line}: bad header line {header!r}")
        if name.strip().lower() == "content-length":
            length = value.strip()
    if sep and body.endswith("\n"):
        body = body[:-1]
    return Request(line, m.group(1), length, body.encode("utf-8"))


def _cells(row):
    row = row.strip()
    if row.startswith("|"):
        row = row[1:]
    if row.endswith("|"):
        row = row[:-1]
    return [c.strip() for c in row.split("|")]


def _code_value(cell, line):
    m = re.fullmatch(r"`([^`]*)`(?:\s+\([^)]*\))?", cell)  # may be followed by "(a note)"
    if not m:
        raise DocError(f"line {line}: expected a value in backticks, found {cell!r}")
    return m.group(1)


def _table_exchanges(doc, rows, first_line, setting, program):
    header = [cell.replace("`", "") for cell in _cells(rows[0])]
    if "Request" in header:
        kind, col = "request", header.index("Request")
    elif '"apiVersion" sent' in header:
        kind, col = "version", header.index('"apiVersion" sent')
    elif "Answered under" in header:
        raise DocError(f"line {first_line}: a table of answers needs the column 'Request' "
                       "or '\"apiVersion\" sent'")
    else:
        return  # not a table of exchanges
    if "Answered under" not in header and "Error" not in header:
        raise DocError(f"line {first_line}: a table of exchanges needs the column "
                       "'Answered under' or 'Error'")
    for offset, row in enumerate(rows[2:], start=2):
        line = first_line + offset
        cells = _cells(row)
        if len(cells) != len(header):
            raise DocError(f"line {line}: the row has {len(cells)} cells, the header "
                           f"{len(header)}")
        if kind == "request":
            body = _code_value(cells[col], line)
        else:
            envelope = {}
            if cells[col] != "(none)":
                envelope["apiVersion"] = json.loads(_code_value(cells[col], line))
            envelope["method"] = "echo"
            body = json.dumps(envelope, ensure_ascii=False)
        raw = body.encode("utf-8")
        exchange = Exchange(line, Request(line, "POST", str(len(raw)), raw), setting, program)
        if "Answered under" in header:
            exchange.api_version = cells[header.index("Answered under")].strip("`")
        if "Error" in header:
            exchange.error = cells[header.index("Error")]
        doc.exchanges.append(exchange)


def parse(path, text=None):
    if text is None:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    doc = Document(path)
    lines = text.split("\n")
    setting = Setting()
    program = None
    pending = None  # the request waiting for its reply
    last = None  # the exchange that the last reply completed
    i = 0
    while i < len(lines):
        fence = _fence(lines[i])
        if fence is None:
            m = re.match(r"^[>\s*_]*Setting:[*_\s]*(.*)$", lines[i])
            if m:
                setting = parse_setting(m.group(1), i + 1)
            if lines[i].lstrip().startswith("|") and (i == 0 or
                                                      not lines[i - 1].lstrip().startswith("|")):
                start = i
                while i < len(lines) and lines[i].lstrip().startswith("|"):
                    i += 1
                _table_exchanges(doc, lines[start:i], start + 1, setting, program)
                continue
            i += 1
            continue
        indent, marker, info = fence
        start = i + 1
        i += 1
        body = []
        while i < len(lines):
            close = _fence(lines[i])
            if close and close[1].startswith(marker) and close[2] == "":
                break
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        else:
            raise DocError(f"line {start}: the code block is never closed")
        i += 1
        content = "\n".join(body) + "\n" if body else ""
        words = info.split()
        language = words[0] if words else ""
        options = dict(w.split("=", 1) for w in words[1:] if "=" in w)
        roles = [w for w in words[1:] if "=" not in w]
        role = roles[0] if roles else None
        where = f"line {start}"

        if language in ("c", "cpp"):
            name = options.get("file")
            if not name or roles:
                raise DocError(f"{where}: a {language} block needs file=NAME and nothing else")
            wanted = (".c",) if language == "c" else (".cc", ".cpp")
            if not name.endswith(wanted) or not re.fullmatch(r"[A-Za-z0-9_.-]+", name):
                raise DocError(f"{where}: bad file name {name!r} for a {language} block")
            # Parts are joined with a blank line between them.
            doc.programs[name] = doc.programs[name] + "\n" + content \
                if name in doc.programs else content
            program = name
            continue
        if language not in CHECKED_LANGUAGES and role not in ("stderr", "exit"):
            continue  # not an example
        if role == "request" and language in ("json", "http"):
            if pending is not None:
                raise DocError(f"line {pending.line}: a request without its reply")
            if language == "json":
                raw = content[:-1].encode("utf-8") if content else b""
                pending = Request(start, "POST", str(len(raw)), raw)
            else:
                pending = parse_http_request(content, start)
            continue
        if role == "reply" and language in ("json", "http"):
            if pending is None:
                raise DocError(f"{where}: a reply without a request above it")
            if language == "json":
                if content.count("\n") != 1:
                    raise DocError(f"{where}: a JSON reply is one line")
                stdout = HEAD_200 + content[:-1].encode("utf-8") + b"\r\n"
            else:
                stdout = "\r\n".join(content[:-1].split("\n")).encode("utf-8") + b"\r\n"
            if setting.stdout_full:
                raise DocError(f"{where}: nothing can be read from a full standard output")
            last = Exchange(pending.line, pending, setting, program, stdout=stdout)
            doc.exchanges.append(last)
            pending = None
            continue
        if role in ("stderr", "exit") and language == "text":
            if pending is not None and setting.stdout_full and role == "exit":
                last = Exchange(pending.line, pending, setting, program)
                doc.exchanges.append(last)
                pending = None
            if last is None:
                raise DocError(f"{where}: a {role} block without an exchange above it")
            if role == "stderr":
                last.stderr = content.encode("utf-8")
            else:
                m = re.fullmatch(r"exit status (\d+)\n", content)
                if not m:
                    raise DocError(f"{where}: an exit block reads 'exit status N'")
                last.exit_status = int(m.group(1))
            continue
        raise DocError(f"{where}: a {language} block needs a role (request, reply)")
    if pending is not None:
        raise DocError(f"line {pending.line}: a request without its reply")
    for exchange in doc.exchanges:
        where = f"line {exchange.line}"
        if exchange.setting.level is None:
            raise DocError(f"{where}: no 'Setting:' line states the caller's level")
        if exchange.program is None and not exchange.setting.versions:
            raise DocError(f"{where}: no 'Setting:' line states the versions")
        if exchange.program is not None and exchange.setting.versions:
            raise DocError(f"{where}: the program's own table sets the versions; the "
                           f"setting of line {exchange.setting.line} must not")
    return doc


def binary_name(file_name):
    return file_name.replace(".", "_")


def extract(doc, outdir):
    """Writes the programs, touching only files whose text changed."""
    os.makedirs(outdir, exist_ok=True)
    for name, source in doc.programs.items():
        path = os.path.join(outdir, name)
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == source:
                    continue
        except FileNotFoundError:
            pass
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
    return sorted(doc.programs)


# ---- running ------------------------------------------------------------------------------

def accounts(directory, level):
    """passwd and group files in which the effective user has the given access level."""
    uid, gid = os.geteuid(), os.getegid()
    user = "anonymous" if level == 1 else "client"
    members = {"admin": "", "operator": "", "viewer": ""}
    role = {2: "viewer", 3: "operator", 4: "admin"}.get(level)
    if role:
        members[role] = user
    passwd = os.path.join(directory, f"passwd{level}")
    group = os.path.join(directory, f"group{level}")
    with open(passwd, "w") as f:
        f.write(f"{user}:x:{uid}:{gid}:Example caller:/nonexistent:/bin/false\n")
    with open(group, "w") as f:
        f.write(f"clients:x:{gid}:\n")
        for number, name in enumerate(("admin", "operator", "viewer"), start=1):
            f.write(f"{name}:x:{60000 + number}:{members[name]}\n")
    return passwd, group


def run(exchange, command, nss_wrapper, tmp):
    passwd, group = accounts(tmp, exchange.setting.level)
    env = {k: v for k, v in os.environ.items()
           if k in ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}
    env.update({"LD_PRELOAD": nss_wrapper, "NSS_WRAPPER_PASSWD": passwd,
                "NSS_WRAPPER_GROUP": group})
    request = exchange.request
    if request.method is not None:
        env["REQUEST_METHOD"] = request.method
    if request.content_length is not None:
        env["CONTENT_LENGTH"] = request.content_length
    if exchange.program is None:
        env["DOC_VERSIONS"] = ",".join(exchange.setting.versions)
    out = open("/dev/full", "wb") if exchange.setting.stdout_full else subprocess.PIPE
    try:
        done = subprocess.run(command, input=request.body, stdout=out, stderr=subprocess.PIPE,
                              env=env, timeout=RUN_TIMEOUT)
    finally:
        if out is not subprocess.PIPE:
            out.close()
    return done.returncode, done.stdout or b"", done.stderr


def readable(data):
    return data.decode("utf-8", "backslashreplace").replace("\r", "\\r").replace("\n", "\\n\n")


def judge(exchange, status, stdout, stderr):
    """The list of differences between what the document shows and what happened."""
    problems = []
    if status != exchange.exit_status:
        problems.append(f"exit status {status}, the document shows {exchange.exit_status}")
    if exchange.stdout is not None and stdout != exchange.stdout:
        problems.append("standard output differs\n--- document:\n" + readable(exchange.stdout) +
                        "\n--- program:\n" + readable(stdout))
    if exchange.setting.stdout_full and stdout:
        problems.append("output went somewhere other than the full standard output")
    if exchange.api_version is not None or exchange.error is not None:
        if not stdout.startswith(HEAD_200) or not stdout.endswith(b"\r\n"):
            problems.append("no 200 reply:\n" + readable(stdout))
        else:
            reply = json.loads(stdout[len(HEAD_200):-2])
            if exchange.api_version is not None and reply.get("apiVersion") != \
                    exchange.api_version:
                problems.append(f"answered under {reply.get('apiVersion')!r}, the document "
                                f"shows {exchange.api_version!r}")
            if exchange.error is not None:
                got = "none" if "data" in reply else str(reply.get("error", {}).get("code"))
                if got != exchange.error:
                    problems.append(f"error {got}, the document shows {exchange.error}")
    # Programs of the handlers' guide log to standard error when they say so; the sample
    # service always logs there, which the protocol document does not show.
    if exchange.program is not None or exchange.stderr is not None:
        wanted = exchange.stderr or b""
        if stderr != wanted:
            problems.append("standard error differs\n--- document:\n" + readable(wanted) +
                            "\n--- program:\n" + readable(stderr))
    return problems


def check(doc, service, programs_dir, nss_wrapper):
    failures = 0
    if doc.programs:
        if programs_dir is None:
            raise DocError("the document has programs: --programs is needed")
        # The binaries must have been built from the text the document holds now.
        for name, source in doc.programs.items():
            try:
                with open(os.path.join(programs_dir, name), encoding="utf-8") as f:
                    built = f.read()
            except FileNotFoundError:
                built = None
            if built != source:
                print(f"{doc.path}: {name} changed since it was built: rebuild first")
                failures += 1
    with tempfile.TemporaryDirectory() as tmp:
        for exchange in doc.exchanges:
            if exchange.program is None:
                if service is None:
                    raise DocError("the document runs the sample service: --service is needed")
                command = [service]
            else:
                command = [os.path.join(programs_dir, "bin", binary_name(exchange.program))]
            status, stdout, stderr = run(exchange, command, nss_wrapper, tmp)
            problems = judge(exchange, status, stdout, stderr)
            target = exchange.program or "the sample service"
            if problems:
                failures += 1
                print(f"FAIL {doc.path}:{exchange.line} ({target})")
                for problem in problems:
                    print("  " + problem.replace("\n", "\n  "))
            else:
                print(f"ok   {doc.path}:{exchange.line} ({target})")
    print(f"{len(doc.exchanges)} exchanges, {len(doc.programs)} programs, {failures} failed")
    return failures


def main(argv):
    parser = argparse.ArgumentParser(description="Checks the examples of a document.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("extract")
    p.add_argument("doc")
    p.add_argument("outdir")
    p = sub.add_parser("check")
    p.add_argument("doc")
    p.add_argument("--service")
    p.add_argument("--programs")
    p.add_argument("--nss-wrapper", required=True)
    args = parser.parse_args(argv)
    try:
        doc = parse(args.doc)
        if args.command == "extract":
            print(";".join(extract(doc, args.outdir)), end="")
            return 0
        if not doc.exchanges:
            raise DocError("the document shows no exchange")
        return 1 if check(doc, args.service, args.programs, args.nss_wrapper) else 0
    except DocError as e:
        print(f"{args.doc}: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
