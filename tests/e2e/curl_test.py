#!/usr/bin/env python3
"""End-to-end test with curl: the exchanges of exchanges.json (which http_test.py checks with
urllib) made with curl, as a shell user would, against the servers of http_test.py
(kivtest.example): the status line, the Content-Type and the exact body bytes.

Environment: that of kivtest.example, and KIVCGI_CURL (default: curl on PATH).
"""

import os
import subprocess
import tempfile
import unittest

from kivtest.example import exchanges, start_servers

servers = None


def setUpModule():
    global servers
    servers = start_servers("kivcgi-e2e-http.")


def curl(exchange, work):
    """The status line, the header lines and the body that curl receives."""
    headers = os.path.join(work, "headers")
    body = os.path.join(work, "body")
    command = [os.environ.get("KIVCGI_CURL", "curl"), "--noproxy", "*", "-sS",
               "-o", body, "-D", headers]
    if exchange.method == "POST":
        command += ["-H", "Content-Type: application/json",
                    "--data-binary", exchange.body or ""]
    elif exchange.method != "GET":
        command += ["-X", exchange.method]
    subprocess.run(command + [exchange.url(servers)], check=True)
    with open(headers, "rb") as received:
        lines = received.read().decode("latin-1").split("\r\n")
    with open(body, "rb") as received:
        return lines[0], [line for line in lines[1:] if line], received.read()


class CurlTest(unittest.TestCase):
    maxDiff = None

    def test_shared_exchanges(self):
        with tempfile.TemporaryDirectory(prefix="kivcgi-e2e-curl.") as work:
            for exchange in exchanges():
                with self.subTest(exchange=exchange.name):
                    status, headers, body = curl(exchange, work)
                    self.assertEqual(status, "HTTP/1.1 " + exchange.status)
                    types = [h for h in headers if h.lower().startswith("content-type:")]
                    expected = ([f"Content-Type: {exchange.content_type}"]
                                if exchange.content_type else [])
                    self.assertEqual(types, expected, headers)
                    # The CGI "Status:" header becomes the status line and is not passed on.
                    self.assertEqual([h for h in headers if h.lower().startswith("status:")],
                                     [], headers)
                    self.assertEqual(body, exchange.reply)


if __name__ == "__main__":
    unittest.main()
