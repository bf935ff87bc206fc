#!/usr/bin/env python3
"""The service author's loop on a fresh Debian 12 with only the project's development package.

The Debian packages of this build (cpack -G DEB) are installed with dpkg into a minimal
Debian 12 root (kivtest.container: mmdebstrap, variant minbase) that holds, besides the base
system, only CMake, a C compiler, make and the packages that libkivcgijson-dev and
libkivcgijson1 declare in Depends (read from the packages themselves, so that a dependency
missing from the list fails here). Then, chrooted as an ordinary account of that root
(never root):

    kivcgi-new demo && cd demo
    cmake -S . -B build && cmake --build build && ctest --test-dir build
    kivcgi-try --batch tests/requests.jsonl build/demo.cgi            (levels 0 to 4)
    kivcgi-try --fastcgi --batch tests/requests.jsonl build/demo.fcgi
    kivcgi-try --level N build/demo.cgi REQUEST                       for each method and N

Each method must answer its data at its level and above and 2001 below, through both
programs; the times the try commands took are printed (not asserted). The root's own account
files hold no account that kivcgi-try made up.

Environment (set by CTest): KIVCGI_BUILD_DIR, KIVCGI_CONTAINER_CACHE (where the root
tarball is kept between runs), KIVCGI_SCRATCH_DIR. Needs root (chroot, the root's files
owned by root, a private mount namespace for its /proc); skips otherwise.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from kivtest import container
from kivtest.namespace import env, main, require, require_programs

require_programs("mmdebstrap", "chroot", "dpkg-deb", "tar")
BUILD_DIR = env("KIVCGI_BUILD_DIR")
# What the author installs besides the development package: a build system and a compiler.
BUILD_TOOLS = ("cmake", "make", "gcc", "libc6-dev")
AUTHOR = "author"

# Each method of the skeleton: the lowest level that may call it, and its data.
METHODS = {
    "getInfo": (0, {"service": "demo", "version": "0.1.0"}),
    "whoAmI": (1, None),  # the caller's name
    "getStatus": (2, {"state": "running", "mode": "normal"}),
    "setMode": (3, {"mode": "eco"}),
    "restart": (4, {"restarting": True}),
}
PARAMS = {"setMode": {"mode": "eco"}}
LEVEL_NAMES = {0: "kv-norole", 1: "anonymous", 2: "kv-viewer", 3: "kv-operator", 4: "kv-admin"}

root = None
debs = []
timings = []


def depends(deb):
    """The package names of a .deb's Depends (versions and alternatives dropped)."""
    field = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True,
                           check=True).stdout
    return [re.split(r"[ (|]", item.strip())[0] for item in field.split(",") if item.strip()]


def setUpModule():
    global root
    scratch = tempfile.mkdtemp(prefix="fresh-root.", dir=os.environ.get("KIVCGI_SCRATCH_DIR"))
    unittest.addModuleCleanup(shutil.rmtree, scratch, ignore_errors=True)
    out = os.path.join(scratch, "debs")
    packed = subprocess.run(["cpack", "-G", "DEB", "-B", out], cwd=BUILD_DIR,
                            capture_output=True, text=True)
    if packed.returncode != 0:
        raise RuntimeError(f"cpack failed: {packed.stdout[-3000:]}{packed.stderr[-3000:]}")
    for name in ("libkivcgijson1", "libkivcgijson-dev"):
        found = glob.glob(os.path.join(out, f"{name}_*.deb"))
        if len(found) != 1:
            raise RuntimeError(f"no single {name} package in {os.listdir(out)}")
        debs.append(found[0])
    own = {"libkivcgijson1", "libkivcgijson-dev"}
    packages = set(BUILD_TOOLS)
    for deb in debs:
        packages.update(name for name in depends(deb) if name not in own)
    try:
        image = container.build_image(env("KIVCGI_CONTAINER_CACHE"), sorted(packages),
                                      log=os.path.join(scratch, "mmdebstrap.log"))
    except container.Unavailable as reason:
        require(False, str(reason))
    print(f"root image: {image!r}; packages: {' '.join(sorted(packages))}")
    root = container.Root.unpack(image, os.path.join(scratch, "root"))
    for deb in debs:
        root.copy_in(deb, "/tmp/" + os.path.basename(deb))
    root.chroot(["dpkg", "-i"] + ["/tmp/" + os.path.basename(deb) for deb in debs])
    root.add_account(AUTHOR, home=f"/home/{AUTHOR}", shell="/bin/sh")
    root.mkdir(f"/home/{AUTHOR}", 0o755, AUTHOR, AUTHOR)
    # The root's /proc, in this test's own mount namespace (gone with it).
    subprocess.run(["mount", "-t", "proc", "proc", os.path.join(root.path, "proc")],
                   check=True)


def as_author(script, timeout=600):
    """SCRIPT (sh) chrooted into the root as the author, in the author's home directory;
    returns the CompletedProcess (text)."""
    command = ["chroot", f"--userspec={AUTHOR}:{AUTHOR}", root.path, "/usr/bin/env", "-i",
               f"HOME=/home/{AUTHOR}", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
               "/bin/sh", "-c", f"cd /home/{AUTHOR} && {script}"]
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout)


class FreshRootTest(unittest.TestCase):
    maxDiff = None

    def run_ok(self, script):
        done = as_author(script)
        self.assertEqual(done.returncode, 0, f"{script}\n{done.stdout}\n{done.stderr}")
        return done

    def test_a_new_service_builds_tests_and_answers_at_every_level(self):
        with self.subTest(step="as an ordinary account"):
            self.assertNotEqual(self.run_ok("id -u").stdout.strip(), "0")
        accounts = root.read("/etc/passwd") + root.read("/etc/group")

        self.run_ok("kivcgi-new demo")
        built = self.run_ok("cd demo && cmake -S . -B build && cmake --build build")
        self.assertNotIn("warning", built.stdout + built.stderr)
        tested = self.run_ok("cd demo && ctest --test-dir build --output-on-failure")
        self.assertIn("100% tests passed, 0 tests failed out of 2", tested.stdout)

        expected = root.read(f"/home/{AUTHOR}/demo/tests/levels.txt").decode()
        for how, program in (("", "demo.cgi"), ("--fastcgi ", "demo.fcgi")):
            with self.subTest(program=program):
                started = time.monotonic()
                done = self.run_ok(f"cd demo && kivcgi-try {how}--batch tests/requests.jsonl "
                                   f"--levels 0-4 build/{program}")
                timings.append((f"kivcgi-try {how}--batch (7 requests x 5 levels), {program}",
                                time.monotonic() - started))
                self.assertEqual(done.stdout, expected)

        started = time.monotonic()
        for method, (lowest, data) in METHODS.items():
            request = {"apiVersion": "1.0", "method": method}
            if method in PARAMS:
                request["params"] = PARAMS[method]
            for level in range(5):
                with self.subTest(method=method, level=level):
                    done = as_author(f"kivcgi-try --level {level} demo/build/demo.cgi "
                                     f"'{json.dumps(request)}'")
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    reply = json.loads(done.stdout.splitlines()[2])
                    if level >= lowest:
                        want = data if data is not None else {"user": LEVEL_NAMES[level]}
                        self.assertEqual(reply.get("data"), want, done.stdout)
                    else:
                        self.assertEqual(reply.get("error", {}).get("code"), 2001, done.stdout)
        timings.append(("25 x kivcgi-try --level N (each method at each level), demo.cgi",
                        time.monotonic() - started))

        with self.subTest(step="the root's account files as they were"):
            self.assertEqual(root.read("/etc/passwd") + root.read("/etc/group"), accounts)
            self.assertNotIn(b"kv-viewer", accounts)


def tearDownModule():
    for what, seconds in timings:
        print(f"{seconds:6.2f} s  {what}")
    if root is not None:
        subprocess.run(["umount", os.path.join(root.path, "proc")], check=False)


if __name__ == "__main__":
    main()
