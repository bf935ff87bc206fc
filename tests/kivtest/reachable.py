"""Programs of the build tree brought where every account can run them.

A test that runs a program as another account (a web server's user, a fixture account) must
not assume that the account can enter the build directory: a clone in root's home directory
(mode 0700) is out of everyone else's reach. copy_program() copies a program, or a shared
library, together with the build tree's libraries that it loads into a directory that every
account can enter, in the same layout below that directory as below the build directory. The
build tree's run paths are relative to the file ($ORIGIN/..., set by the top CMakeLists.txt),
so the copy finds its libraries without LD_LIBRARY_PATH; libraries from outside the build
directory (the system's) are loaded from where they are.

As a command, for shell scripts (tests/ on PYTHONPATH):

    python3 -m kivtest.reachable BUILD_DIR INTO FILE...

copies each FILE and prints the path of its copy, one a line.

The files are found and copied by the serving core (deploy/kivcgi_deploy/copies.py, which
runs programs from such copies too): one reader of the ELF files, which reads the files of
any architecture alike (a cross build).
"""

import os
import stat
import sys

from kivcgi_deploy import copies

_below = copies.below


def build_tree_files(path, build_dir):
    """PATH and the libraries of the build tree that it loads, directly or through each
    other, as the loader finds them through the run paths: absolute paths below BUILD_DIR
    (the names the loader opens, which may be symbolic links)."""
    build_dir = os.path.realpath(build_dir)
    path = os.path.realpath(path)
    if not _below(path, build_dir):
        raise ValueError(f"{path} is not below the build directory {build_dir}")
    return copies.own_files(path, within=build_dir)


def _check_reachable(directory):
    """Every account must be able to enter DIRECTORY and each directory above it."""
    path = os.path.realpath(directory)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            raise ValueError(f"{directory}: other accounts cannot enter {path}")
        if path == "/":
            return
        path = os.path.dirname(path)


def copy_program(path, into, build_dir=None):
    """Copies PATH (a program or a shared library of the build tree) and the build tree's
    libraries it loads into INTO, in their layout below the build directory (BUILD_DIR, by
    default $KIVCGI_BUILD_DIR); returns the path of PATH's copy. INTO must be a directory
    that every account can enter. The copies are readable (and the executables runnable) by
    everyone and writable by their owner alone. A file copied before is replaced by a new
    one, never rewritten in place: a process that has the old one mapped runs on."""
    if build_dir is None:
        build_dir = os.environ.get("KIVCGI_BUILD_DIR", "")
        if not build_dir:
            raise ValueError("KIVCGI_BUILD_DIR is not set")
    _check_reachable(into)
    build_dir = os.path.realpath(build_dir)
    return copies.copy_files(build_tree_files(path, build_dir), build_dir, into)[0]


def copy_if_built(path, into, build_dir=None):
    """copy_program() for a file below the build directory; any other file (the system's)
    is left where it is: its path is returned as it is."""
    build_dir = build_dir or os.environ.get("KIVCGI_BUILD_DIR", "")
    if build_dir and _below(os.path.realpath(path), os.path.realpath(build_dir)):
        return copy_program(path, into, build_dir)
    return path


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: python3 -m kivtest.reachable BUILD_DIR INTO FILE...")
    build_dir, into = argv[0], argv[1]
    for path in argv[2:]:
        print(copy_program(path, into, build_dir))


if __name__ == "__main__":
    main(sys.argv[1:])
