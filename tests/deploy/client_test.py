#!/usr/bin/env python3
"""The deploy tests' HTTP client (http() and read_response() of kivtest.http) against canned
replies of a socket server on 127.0.0.1: what it reports as status, headers, body and framing
is what every recipe test asserts on, so it must read each framing right. Needs no root."""

import socket
import threading
import unittest

from kivtest.http import ConnectionClosed, basic, http


class CannedServer:
    """Answers each connection with the next canned reply (sent in pieces), after reading
    the request's headers."""

    def __init__(self, replies):
        self.replies = list(replies)
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        for reply in self.replies:
            conn, _ = self.sock.accept()
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    data += conn.recv(65536)
                self.requests.append(data)
                for i in range(0, len(reply), 7):  # in small pieces
                    conn.sendall(reply[i:i + 7])
        self.sock.close()


CASES = [
    # name, method, reply bytes, status, framing, body, raw body
    ("Content-Length", "POST",
     b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "content-length", b"hello",
     b"hello"),
    ("chunked, with an extension and a trailer", "POST",
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n"
     b"0\r\nX-Trailer: 1\r\n\r\n", 200, "chunked", b"hello",
     b"3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nX-Trailer: 1\r\n\r\n"),
    ("chunked, empty: the bare 500", "POST",
     b"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 500,
     "chunked", b"", b"0\r\n\r\n"),
    ("close-delimited", "POST", b"HTTP/1.0 200 OK\r\nContent-Type: x\r\n\r\nhello world", 200,
     "close", b"hello world", b"hello world"),
    ("204: no body", "POST", b"HTTP/1.1 204 No Content\r\n\r\n", 204, "none", b"", b""),
    ("HEAD: no body despite Content-Length", "HEAD",
     b"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 200, "none", b"", b""),
]


class ClientTest(unittest.TestCase):
    def test_each_framing_is_read_and_reported(self):
        server = CannedServer(case[2] for case in CASES)
        for name, method, _, status, framing, body, raw in CASES:
            with self.subTest(case=name):
                response = http(server.port, b"{}" if method == "POST" else None,
                                method=method, user="kv-viewer")
                self.assertEqual((response.status, response.framing, response.body,
                                  response.raw_body), (status, framing, body, raw))
        server.thread.join(10)

    def test_the_request_bytes(self):
        server = CannedServer([b"HTTP/1.1 204 No Content\r\n\r\n"] * 2)
        http(server.port, '{"a": "\u00e9"}', user="kv-viewer", headers={"Origin": "http://x"})
        http(server.port, b"abc", chunked=True, content_type=None, host="h.example")
        server.thread.join(10)
        first, second = server.requests
        self.assertEqual(first, (
            f"POST /api/device HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
            "Content-Type: application/json\r\n"
            f"Authorization: {basic('kv-viewer', 'pw-kv-viewer')}\r\n"
            "Origin: http://x\r\nContent-Length: 11\r\nConnection: close\r\n\r\n").encode()
            + '{"a": "\u00e9"}'.encode())
        self.assertEqual(second, b"POST /api/device HTTP/1.1\r\nHost: h.example\r\n"
                                 b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                 b"3\r\nabc\r\n0\r\n\r\n")

    def test_a_connection_closed_before_the_headers(self):
        server = CannedServer([b"HTTP/1.1 200 OK\r\nContent-"])
        with self.assertRaises(ConnectionClosed):
            http(server.port, b"{}")
        server.thread.join(10)


if __name__ == "__main__":
    unittest.main()
