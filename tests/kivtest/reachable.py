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

Standard library and readelf only (readelf reads the files of any architecture, so a cross
build is handled alike).
"""

import os
import re
import shutil
import stat
import subprocess
import sys

_DYNAMIC = re.compile(r"\((NEEDED|RUNPATH|RPATH)\)\s+[^\[]*\[(.*)\]")


def _dynamic(path):
    """(NEEDED names, run path directories with $ORIGIN expanded) of an ELF file."""
    listing = subprocess.run(["readelf", "-dW", path], check=True, capture_output=True,
                             text=True).stdout
    needed, run_path = [], []
    origin = os.path.dirname(path)
    for tag, value in _DYNAMIC.findall(listing):
        if tag == "NEEDED":
            needed.append(value)
        else:
            for entry in value.split(":"):
                if entry:
                    entry = entry.replace("${ORIGIN}", origin).replace("$ORIGIN", origin)
                    run_path.append(os.path.normpath(entry))
    return needed, run_path


def _below(path, directory):
    return os.path.commonpath([path, directory]) == directory


def build_tree_files(path, build_dir):
    """PATH and the libraries of the build tree that it loads, directly or through each
    other, as the loader finds them through the run paths: absolute paths below BUILD_DIR
    (the names the loader opens, which may be symbolic links)."""
    build_dir = os.path.realpath(build_dir)
    path = os.path.realpath(path)
    if not _below(path, build_dir):
        raise ValueError(f"{path} is not below the build directory {build_dir}")
    found, todo = [path], [path]
    while todo:
        needed, run_path = _dynamic(todo.pop())
        for name in needed:
            for directory in run_path:
                candidate = os.path.join(directory, name)
                if os.path.exists(candidate):
                    if (_below(os.path.realpath(directory), build_dir)
                            and candidate not in found):
                        found.append(candidate)
                        todo.append(candidate)
                    break  # the loader takes the first; the system's are left where they are
    return found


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
    copies = []
    for source in build_tree_files(path, build_dir):
        relative = os.path.relpath(source, build_dir)
        target = os.path.join(into, relative)
        directory = into
        for part in os.path.dirname(relative).split(os.sep):
            if part:
                directory = os.path.join(directory, part)
                if not os.path.isdir(directory):
                    os.mkdir(directory)
                    os.chmod(directory, 0o755)
        partial = f"{target}.{os.getpid()}.partial"
        shutil.copyfile(source, partial)
        mode = os.stat(source).st_mode & 0o755
        os.chmod(partial, mode | 0o444 | (0o111 if mode & 0o100 else 0))
        os.replace(partial, target)
        copies.append(target)
    return copies[0]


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
