#!/usr/bin/env python3
"""What a run of the test suite left out, and what it left running.

    suite_report.py skips JUNIT [--allow KIND]... [--who NAME]
        Reads the JUnit file of a CTest run (ctest --output-junit) and prints, last, every
        test that was skipped and every part of a test that skipped itself inside a test
        that passed (unittest's "skipped '...'", GoogleTest's "[  SKIPPED ]", node's
        "# SKIP"), each with its reason. A skip is accepted only when its reason is of a
        kind named with --allow:
            root      the test needs root (or a private mount namespace)
            emulated  the test cannot run its programs under user-mode emulation
            missing   a program or package the test needs is not installed
            sanitizer the test has no meaning in a sanitizer build
        Exits 1, naming the test, when any skip is of another kind.

    suite_report.py leftovers TOKEN BUILD_DIR SINCE [--who NAME]
        Lists the processes that a test run started and did not stop: those whose
        environment holds KIVCGI_SUITE_RUN=TOKEN (the run's processes inherit it) or whose
        command line or program lies in BUILD_DIR, started after SINCE (seconds since the
        epoch). Stops each by its PID (SIGTERM, then SIGKILL) and exits 1 when there was any.

NAME (default "tests") starts the lines printed.
"""
import argparse
import os
import re
import signal
import sys
import time
import xml.etree.ElementTree as ET

KINDS = {
    "root": re.compile(r"\broot\b|unshare|mount namespace", re.I),
    "emulated": re.compile(r"emulat|qemu", re.I),
    "missing": re.compile(r"not installed|is missing|not found|not available|no such file", re.I),
    "sanitizer": re.compile(r"sanitiz", re.I),
}

SKIP_LINE = re.compile(r"^\s*SKIP(?:PED)?\b[:\s]*(.*)$")
# Parts of a test that passed as a whole.
UNITTEST_SKIP = re.compile(r"^(\S+) \((\S+)\)(?:\s.*?)? \.\.\. skipped '(.*)'\s*$")
UNITTEST_SKIP_NEXT = re.compile(r"^(\S+) \((\S+)\)")
GTEST_SKIP = re.compile(r"^\[  SKIPPED \] (\S+)")
NODE_SKIP = re.compile(r"^\s*[﹣-]?\s*(.+?)\s*(?:\([\d.]+m?s\))?\s*# SKIP\s*(.*)$", re.I)


def reason_of(output):
    """The reason a skipped test gave: its last "SKIP: ..." line, or else its last line."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for line in reversed(lines):
        match = SKIP_LINE.match(line)
        if match and match.group(1):
            return match.group(1)
    for line in reversed(lines):
        if "skip" in line.lower():
            return line
    return lines[-1] if lines else "(no reason given)"


def gtest_reason(output):
    """GoogleTest prints the message of GTEST_SKIP() on the line after "Skipped"."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.rstrip().endswith("Skipped") and i + 1 < len(lines) and lines[i + 1].strip():
            return lines[i + 1].strip()
    return reason_of(output)


def unittest_name(method, where):
    """unittest names a test "method (module.Class.method)" since Python 3.11, and
    "method (module.Class)" before."""
    return where if where.endswith("." + method) else f"{where}.{method}"


def parts_skipped(output):
    """(part, reason) for every part that a passing test skipped inside itself."""
    parts = []
    lines = output.splitlines()
    for i, line in enumerate(lines):
        match = UNITTEST_SKIP.match(line)
        if match:
            parts.append((unittest_name(match.group(1), match.group(2)), match.group(3)))
            continue
        # unittest with -v puts a docstring's first line between the name and the verdict
        if (UNITTEST_SKIP_NEXT.match(line) and i + 1 < len(lines)
                and (verdict := re.match(r"^.* \.\.\. skipped '(.*)'\s*$", lines[i + 1]))
                and not UNITTEST_SKIP.match(lines[i + 1])):
            found = UNITTEST_SKIP_NEXT.match(line)
            parts.append((unittest_name(found.group(1), found.group(2)), verdict.group(1)))
            continue
        match = NODE_SKIP.match(line)
        if match and not line.lstrip().startswith("# skip"):
            parts.append((match.group(1), match.group(2) or "(no reason given)"))
    return parts


def kind_of(reason):
    for kind, pattern in KINDS.items():
        if pattern.search(reason):
            return kind
    return None


def skips(args):
    tree = ET.parse(args.junit)
    found = []  # (test, reason, kind)
    for case in tree.getroot().iter("testcase"):
        name = case.get("name")
        output = "".join(node.text or "" for node in case.iter("system-out"))
        if case.find("skipped") is not None:
            reason = gtest_reason(output) if "[  SKIPPED ]" in output else reason_of(output)
            found.append((name, reason, kind_of(reason)))
        elif case.get("status") == "run":
            for part, reason in parts_skipped(output):
                found.append((f"{name}: {part}", reason, kind_of(reason)))
    wrong = [item for item in found if item[2] not in args.allow]
    print()
    if not found:
        print(f"{args.who}: no test skipped")
        return 0
    print(f"{args.who}: {len(found)} skipped, with their reasons:")
    for name, reason, kind in found:
        mark = "" if kind in args.allow else "   <- not an accepted reason"
        print(f"  {name}: {reason}{mark}")
    sys.stdout.flush()
    if wrong:
        accepted = ", ".join(args.allow) if args.allow else "none"
        print(f"{args.who}: FAILED: {len(wrong)} skipped for a reason that is not accepted here "
              f"(accepted: {accepted}): {', '.join(name for name, _, _ in wrong)}",
              file=sys.stderr)
        return 1
    return 0


def boot_time():
    with open("/proc/stat") as stat:
        for line in stat:
            if line.startswith("btime "):
                return int(line.split()[1])
    return 0


def process_start(pid, boot, ticks):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return boot + int(fields[19]) / ticks


def ancestors():
    pids = set()
    pid = os.getpid()
    while pid > 1:
        pids.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as stat:
                pid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
    return pids


def leftovers(args):
    marker = f"KIVCGI_SUITE_RUN={args.token}".encode()
    build = os.path.realpath(args.build_dir) + "/"
    boot, ticks = boot_time(), os.sysconf("SC_CLK_TCK")
    mine = ancestors()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in mine:
            continue
        pid = int(entry)
        try:
            if process_start(pid, boot, ticks) < args.since - 1:
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
            if not cmdline:
                continue  # a kernel thread, or a zombie
            ours = False
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    ours = marker in f.read().split(b"\0")
            except OSError:
                pass
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                exe = ""
            words = cmdline.decode(errors="replace").split("\0")
            ours = ours or exe.startswith(build) or any(w.startswith(build) for w in words)
            if ours:
                found.append((pid, " ".join(words).strip()))
        except (OSError, ValueError, IndexError):
            continue
    if not found:
        return 0
    print(f"{args.who}: FAILED: {len(found)} processes that the tests started are still "
          "running; stopping them:", file=sys.stderr)
    for pid, command in found:
        print(f"  {pid}: {command[:200]}", file=sys.stderr)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid, _ in found:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        if sig == signal.SIGTERM:
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") for p, _ in found):
                time.sleep(0.1)
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    skip_parser = commands.add_parser("skips")
    skip_parser.add_argument("junit")
    skip_parser.add_argument("--allow", action="append", default=[], choices=sorted(KINDS))
    skip_parser.add_argument("--who", default="tests")
    left_parser = commands.add_parser("leftovers")
    left_parser.add_argument("token")
    left_parser.add_argument("build_dir")
    left_parser.add_argument("since", type=float)
    left_parser.add_argument("--who", default="tests")
    args = parser.parse_args()
    return skips(args) if args.command == "skips" else leftovers(args)


if __name__ == "__main__":
    sys.exit(main())
