"""A program and the libraries it brings along, and copies of them that others can reach.

A program built in a tree of its own loads that tree's libraries through its run path
(DT_RUNPATH, or DT_RPATH without it), which the build makes relative to the file
($ORIGIN/...). own_files() names the program and every library it loads so, directly or
through each other; the system's libraries (below /usr and /lib) are not among them. The
guard and the reach checks of a program cover these files too, and a copy of a program is
a copy of all of them, in the same places relative to one another, so that the copy loads
its libraries from the copy alone.

The ELF files are read here, not by a tool: the dynamic section is enough, and a program
of another architecture (a cross build run under emulation) is read alike."""

import os
import shutil
import struct

SYSTEM_DIRS = ("/usr", "/lib", "/lib32", "/lib64", "/libx32")

_SHT_DYNAMIC = 6
_DT_NEEDED, _DT_RPATH, _DT_RUNPATH = 1, 15, 29


def _dynamic(path):
    """(NEEDED names, run path directories with $ORIGIN expanded) of the ELF file PATH;
    nothing for any other file (a script)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        return [], []
    order = "<" if data[5] == 1 else ">"
    wide = data[4] == 2
    try:
        if wide:
            shoff, = struct.unpack_from(order + "Q", data, 0x28)
            shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
            section, entry = order + "IIQQQQIIQQ", order + "qQ"
        else:
            shoff, = struct.unpack_from(order + "I", data, 0x20)
            shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
            section, entry = order + "IIIIIIIIII", order + "iI"
        sections = [struct.unpack_from(section, data, shoff + i * shentsize)
                    for i in range(shnum)]
        needed, runpath, rpath = [], None, None
        for header in sections:
            if header[1] != _SHT_DYNAMIC:
                continue
            strings = sections[header[6]][4]  # the offset of its linked string table

            def text(offset):
                end = data.index(b"\0", strings + offset)
                return data[strings + offset:end].decode("utf-8", "surrogateescape")

            size = struct.calcsize(entry)
            for k in range(header[5] // size):
                tag, value = struct.unpack_from(entry, data, header[4] + k * size)
                if tag == 0:
                    break
                if tag == _DT_NEEDED:
                    needed.append(text(value))
                elif tag == _DT_RUNPATH:
                    runpath = text(value)
                elif tag == _DT_RPATH:
                    rpath = text(value)
    except (struct.error, IndexError, ValueError):
        return [], []
    origin = os.path.dirname(path)
    directories = []
    for item in (runpath if runpath is not None else rpath or "").split(":"):
        if item:
            item = item.replace("${ORIGIN}", origin).replace("$ORIGIN", origin)
            directories.append(os.path.normpath(item))
    return needed, directories


def below(path, directory):
    return os.path.commonpath([path, directory]) == directory


def _system(directory):
    return any(below(directory, top) for top in SYSTEM_DIRS)


def own_files(path, within=None):
    """PATH (made real) and the libraries it loads, directly or through each other, as the
    loader finds them through the run paths: the names the loader opens (which may be
    symbolic links). Only libraries below WITHIN when it is given, else none of the
    system's."""
    path = os.path.realpath(path)
    within = os.path.realpath(within) if within else None
    found, todo = [path], [path]
    while todo:
        needed, run_path = _dynamic(todo.pop())
        for name in needed:
            for directory in run_path:
                candidate = os.path.join(directory, name)
                if not os.path.exists(candidate):
                    continue
                real = os.path.realpath(directory)
                ours = below(real, within) if within else not _system(real)
                if ours and candidate not in found:
                    found.append(candidate)
                    todo.append(candidate)
                break  # the loader takes the first
    return found


def copy_files(files, base, into):
    """Copies FILES (below BASE) into INTO, each at its place below BASE; returns the
    copies. They are readable by everyone (the executables runnable) and writable by their
    owner alone, their directories 0755. A file copied before is replaced by a new one,
    never rewritten in place: a process that has the old one mapped runs on."""
    copies = []
    for source in files:
        relative = os.path.relpath(source, base)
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
    return copies


def copy_program(path, into):
    """Copies PATH with its own_files() into the directory INTO, below it as below the
    deepest directory that holds them all; returns the path of PATH's copy."""
    files = own_files(path)
    base = os.path.commonpath([os.path.dirname(f) for f in files])
    return copy_files(files, base, into)[0]
