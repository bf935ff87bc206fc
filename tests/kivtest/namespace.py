"""The entry of a test that needs root: a private mount namespace, the machine's account files
untouched; and what a test does when it cannot run (exit 77, CTest's "skipped").

    from kivtest.namespace import main, require_programs

    require_programs("nginx")        # else skipped, with the reason on standard error
    ...
    if __name__ == "__main__":
        main()                       # in place of unittest.main()

main() checksums /etc/passwd, group, shadow, gshadow and nsswitch.conf, runs the same script
again inside `unshare -m --propagation private`, and fails when any of those files changed;
inside, the test bind-mounts what it needs over /etc (bind_file(); the fixture accounts of
kivtest.accounts do so)."""

import hashlib
import os
import shutil
import subprocess
import sys
import unittest

SKIP = 77
SOURCE_DIR = os.environ.get("KIVCGI_SOURCE_DIR",
                            os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..")))
DEPLOY_DIR = os.path.join(SOURCE_DIR, "deploy")
ACCOUNT_FILES = ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow",
                 "/etc/nsswitch.conf")
_NAMESPACE_MARK = "KIVCGI_DEPLOY_NAMESPACE"


def skip(reason):
    """Ends the test as skipped (exit 77) with the reason on standard error."""
    print(f"SKIP: {reason}", file=sys.stderr, flush=True)
    sys.exit(SKIP)


def require(condition, reason):
    if not condition:
        skip(reason)


def require_programs(*names):
    """Skips unless every named program is found (also in /usr/sbin and /sbin)."""
    path = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    for name in names:
        require(shutil.which(name, path=path) is not None,
                f"{name} is not installed (deploy/deps installs the deploy packages)")


def env(name):
    """The value of a variable that CTest sets for the test; the test ends (FATAL) without
    it."""
    value = os.environ.get(name)
    if not value:
        sys.exit(f"FATAL: {name} is not set")
    return value


def checksums(paths=ACCOUNT_FILES):
    sums = {}
    for path in paths:
        try:
            with open(path, "rb") as f:
                sums[path] = hashlib.sha256(f.read()).hexdigest()
        except FileNotFoundError:
            sums[path] = None
    return sums


def main(argv=None, root_only=True):
    """The entry of a test that needs root: call it in place of unittest.main().

    Outside the namespace (as root): checksums the machine's account files, runs this same
    script again inside `unshare -m --propagation private`, checksums the files again and
    fails when any changed. Inside: runs the unittest module. ROOT_ONLY false: a test that
    also runs, without the namespace, when not root."""
    run_in_namespace(lambda argv: unittest.main(module="__main__", argv=argv), argv,
                     root_only)


def run_in_namespace(function, argv=None, root_only=True):
    """Runs FUNCTION(argv) inside a private mount namespace, this script started again
    there (see main()); exits with its status. ROOT_ONLY false: not root, FUNCTION runs
    here, outside any namespace, instead of the test being skipped."""
    argv = list(sys.argv if argv is None else argv)
    if os.environ.get(_NAMESPACE_MARK) == "1":
        os.environ[_NAMESPACE_MARK] = "inside"
        sys.exit(function(argv) or 0)
    if not root_only and os.geteuid() != 0:
        sys.exit(function(argv) or 0)
    require(os.environ.get("KIVCGI_EMULATED") != "1",
            "the programs run under user-mode emulation in this build: the recipes' "
            "address-space limits and the memory figures would apply to the emulator (qemu "
            "alone reserves a 128 MiB code buffer), not to the program")
    require(os.geteuid() == 0,
            "this test needs root: real accounts, uid switching and bind mounts over /etc "
            "inside a private mount namespace")
    require(shutil.which("unshare") is not None, "unshare (util-linux) is missing")
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    require(probe.returncode == 0, "no private mount namespace can be made here: "
            + probe.stderr.decode(errors="replace").strip())
    before = checksums()
    child = subprocess.run(["unshare", "-m", "--propagation", "private", "--",
                            sys.executable] + [os.path.abspath(argv[0])] + argv[1:],
                           env=dict(os.environ, **{_NAMESPACE_MARK: "1"}))
    after = checksums()
    changed = [path for path in ACCOUNT_FILES if before[path] != after[path]]
    if changed:
        print(f"FAIL: the machine's account files changed: {', '.join(changed)}",
              file=sys.stderr)
        sys.exit(1)
    print(f"account files unchanged: {', '.join(ACCOUNT_FILES)}", file=sys.stderr)
    sys.exit(child.returncode)


def in_namespace():
    return os.environ.get(_NAMESPACE_MARK) == "inside"


def bind_file(source, target):
    """Bind-mounts SOURCE over TARGET (inside the namespace only)."""
    assert in_namespace(), "bind mounts are made inside the test's own mount namespace only"
    subprocess.run(["mount", "--bind", source, target], check=True)
