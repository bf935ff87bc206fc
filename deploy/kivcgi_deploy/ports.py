"""Free ports on 127.0.0.1, whether something listens on one, and which processes do."""

import os
import socket


def free_port():
    """A port nobody listens on now (the server's own bind decides; callers retry when
    another program takes it first)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_free(port):
    """True when 127.0.0.1:PORT can be bound now (as a server binds it: SO_REUSEADDR)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def listening_sockets(port):
    """The inodes of the TCP sockets that listen on PORT (any address), from /proc/net."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 9 and fields[3] == "0A" and \
                    int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def listens_on(pids, port):
    """True when one of the processes PIDS holds a socket that listens on PORT: the server
    that was started, not another program that had the port first."""
    wanted = {f"socket:[{inode}]" for inode in listening_sockets(port)}
    for pid in pids:
        try:
            names = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for name in names:
            try:
                if os.readlink(f"/proc/{pid}/fd/{name}") in wanted:
                    return True
            except OSError:
                continue
    return False


def listening(port, timeout=0.5):
    """True when something accepts connections on 127.0.0.1:PORT. A whole request is sent,
    so that a server with a process per connection is not left waiting for it."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            try:
                s.sendall(b"HEAD / HTTP/1.0\r\n\r\n")
            except OSError:
                pass
            return True
    except OSError:
        return False


def unix_listening(path):
    with socket.socket(socket.AF_UNIX) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False
