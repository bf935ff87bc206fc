#!/usr/bin/env python3
"""Programs copied by kivtest.reachable run from their copy alone: every library of the build
tree that the program loads is loaded from the copy, in its place, and none from the build
directory, so the copy runs also where no other account can enter the build directory (a
clone in root's home directory). Run from any checkout, this shows what a clone of that kind
needs. As root, the copy also answers a request as "nobody".

Environment (set by CTest): KIVCGI_BUILD_DIR, KIVCGI_DEVICE_CGI and, in a build with the
FastCGI flavour, KIVCGI_DEVICE_FCGI (its libraries load each other).
"""

import os
import pwd
import re
import subprocess
import tempfile
import unittest

from kivtest import reachable

BUILD_DIR = os.path.realpath(os.environ.get("KIVCGI_BUILD_DIR", ""))
PROGRAMS = [os.environ[name] for name in ("KIVCGI_DEVICE_CGI", "KIVCGI_DEVICE_FCGI")
            if os.environ.get(name)]
E2002_REPLY = (b'Status: 200 OK\r\nContent-Type: application/json\r\n\r\n{"apiVersion": "2.0", '
               b'"method": "unknown", "error": {"code": 2002, "message": "HTTP request type not '
               b'supported. Only POST supported."}}\r\n')


def loaded(program):
    """The files the loader maps for PROGRAM, with a clean environment."""
    listing = subprocess.run([program], env={"LD_TRACE_LOADED_OBJECTS": "1"},
                             capture_output=True, text=True, check=True).stdout
    return [os.path.normpath(path) for path in re.findall(r"=> (/\S+)", listing)]


def below(path, directory):
    return os.path.commonpath([path, directory]) == directory


class CopyTest(unittest.TestCase):
    def setUp(self):
        work = tempfile.TemporaryDirectory(prefix="kivcgi-reachable.")
        self.addCleanup(work.cleanup)
        os.chmod(work.name, 0o755)
        self.into = os.path.realpath(work.name)

    def test_the_copy_loads_the_build_tree_libraries_from_the_copy(self):
        for program in PROGRAMS:
            with self.subTest(program=os.path.basename(program)):
                copy = reachable.copy_program(program, self.into, BUILD_DIR)
                self.assertEqual(os.path.relpath(copy, self.into),
                                 os.path.relpath(os.path.realpath(program), BUILD_DIR))
                from_build = [os.path.relpath(path, BUILD_DIR) for path in loaded(program)
                              if below(path, BUILD_DIR)]
                from_copy = [os.path.relpath(path, self.into) for path in loaded(copy)
                             if below(path, self.into)]
                self.assertEqual(from_copy, from_build)
                self.assertEqual([path for path in loaded(copy) if below(path, BUILD_DIR)], [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root: the copy runs as nobody")
    def test_nobody_runs_the_copy(self):
        nobody = pwd.getpwnam("nobody")
        for program in PROGRAMS:
            with self.subTest(program=os.path.basename(program)):
                copy = reachable.copy_program(program, self.into, BUILD_DIR)
                done = subprocess.run([copy], env={"REQUEST_METHOD": "GET"},
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      user=nobody.pw_uid, group=nobody.pw_gid, extra_groups=[])
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (0, E2002_REPLY, b""))

    def test_a_second_copy_replaces_the_files_and_leaves_the_first_intact(self):
        # A process that has the first copy mapped must run on: the files are replaced.
        first = reachable.copy_program(PROGRAMS[0], self.into, BUILD_DIR)
        with open(first, "rb") as old:
            before = os.fstat(old.fileno())
            second = reachable.copy_program(PROGRAMS[0], self.into, BUILD_DIR)
            self.assertEqual(second, first)
            self.assertNotEqual(os.stat(second).st_ino, before.st_ino)
            self.assertEqual(os.fstat(old.fileno()).st_size, before.st_size)

    def test_refusals(self):
        closed = os.path.join(self.into, "closed")
        os.mkdir(closed, 0o700)
        os.chmod(closed, 0o700)
        cases = [
            ("a directory that other accounts cannot enter", PROGRAMS[0], closed,
             "other accounts cannot enter"),
            ("a file outside the build directory", "/bin/true", self.into,
             "is not below the build directory"),
        ]
        for name, program, into, message in cases:
            with self.subTest(case=name):
                with self.assertRaisesRegex(ValueError, message):
                    reachable.copy_program(program, into, BUILD_DIR)
        self.assertEqual(os.listdir(closed), [])


if __name__ == "__main__":
    unittest.main()
