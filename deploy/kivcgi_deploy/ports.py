"""Free ports on 127.0.0.1, and whether something listens on one."""

import socket


def free_port():
    """A port nobody listens on now (the server's own bind decides; callers retry when
    another program takes it first)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
