#!/usr/bin/env python3
"""kivcgi-new as a service author uses it: this build installed into a fresh prefix with
`cmake --install`, the project written by the installed kivcgi-new, configured against that
prefix alone, built with warnings as errors, and its own test passed (which runs every
method at every level through both programs with the installed kivcgi-try); and the names
and directories it refuses.

Environment (set by CTest, tests/tools/CMakeLists.txt): KIVCGI_BUILD_DIR, KIVCGI_NEW (the
build tree's), KIVCGI_CMAKE, KIVCGI_CTEST, KIVCGI_C_COMPILER, KIVCGI_EMULATED.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from kivtest.namespace import env, require

require(os.environ.get("KIVCGI_EMULATED") != "1",
        "the project's test runs its programs with the build machine's wrappers, which a "
        "program under user-mode emulation cannot load")
require(not os.environ.get("ASAN_OPTIONS"),
        "in a sanitizer build the installed libraries are sanitized, and the new project is "
        "an ordinary program")
BUILD_DIR = env("KIVCGI_BUILD_DIR")
CMAKE = env("KIVCGI_CMAKE")
CTEST = env("KIVCGI_CTEST")
work = prefix = None

FILES = ["CMakeLists.txt", "README.md", "src/main.c", "src/service.c", "src/service.h",
         "tests/levels.txt", "tests/requests.jsonl"]


def setUpModule():
    global work, prefix
    work = tempfile.mkdtemp(prefix="kivcgi-new-test.")
    unittest.addModuleCleanup(shutil.rmtree, work, ignore_errors=True)
    prefix = os.path.join(work, "prefix")
    done = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"cmake --install failed: {done.stdout}{done.stderr}")


def run(command, cwd=None):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PATH="/usr/bin:/bin"))
    return done.returncode, done.stdout + done.stderr


class NewProjectTest(unittest.TestCase):
    def test_the_project_builds_and_its_test_passes_against_the_installed_library(self):
        for name in ("demo", "my-service2"):
            with self.subTest(name=name):
                status, out = run([os.path.join(prefix, "bin", "kivcgi-new"), name], cwd=work)
                self.assertEqual(status, 0, out)
                project = os.path.join(work, name)
                written = sorted(os.path.relpath(os.path.join(d, f), project)
                                 for d, _, files in os.walk(project) for f in files)
                self.assertEqual(written, FILES)
                with open(os.path.join(project, "src", "service.c")) as source:
                    self.assertIn(f'"service", "{name}"', source.read())
                build = os.path.join(project, "build")
                status, out = run([CMAKE, "-S", project, "-B", build,
                                   f"-DCMAKE_C_COMPILER={env('KIVCGI_C_COMPILER')}",
                                   f"-DCMAKE_PREFIX_PATH={prefix}",
                                   "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
                                   "-DCMAKE_C_FLAGS=-Werror"])
                self.assertEqual(status, 0, out)
                with open(os.path.join(build, "CMakeCache.txt")) as cache:
                    self.assertIn(f"KIVCGI_TRY:FILEPATH={prefix}/bin/kivcgi-try", cache.read())
                status, out = run([CMAKE, "--build", build])
                self.assertEqual(status, 0, out)
                self.assertNotIn("warning", out)
                status, out = run([CTEST, "--test-dir", build, "--output-on-failure"])
                self.assertEqual(status, 0, out)
                programs = 2 if os.path.exists(os.path.join(build, f"{name}.fcgi")) else 1
                self.assertIn(f"100% tests passed, 0 tests failed out of {programs}", out)

    def test_what_it_refuses(self):
        new = env("KIVCGI_NEW")
        taken = os.path.join(work, "taken")
        os.makedirs(taken, exist_ok=True)
        with open(os.path.join(taken, "file"), "w"):
            pass
        os.makedirs(os.path.join(work, "empty"), exist_ok=True)
        cases = [
            ("an upper-case name", ["Demo"], "a name is lower-case letters"),
            ("a name with a slash", ["a/b"], "a name is lower-case letters"),
            ("a leading digit", ["1demo"], "a name is lower-case letters"),
            ("a directory with files", ["demo", taken], "exists and is not an empty directory"),
        ]
        for name, args, message in cases:
            with self.subTest(case=name):
                status, out = run([new, *args], cwd=work)
                self.assertEqual(status, 2, out)
                self.assertIn(message, out)
        status, out = run([new, "fine", os.path.join(work, "empty")], cwd=work)
        self.assertEqual(status, 0, out)  # an empty directory is taken


if __name__ == "__main__":
    unittest.main()
