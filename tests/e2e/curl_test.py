#!/usr/bin/env python3
"""End-to-end test with curl: the exchanges of exchanges.json (which http_test.py checks with
urllib) made with curl, as a shell user would, against the servers of http_test.py: the
status line, the Content-Type and the exact body bytes.

Environment: that of http_test.py, and KIVCGI_CURL (default: curl on PATH).
"""

import os
import subprocess
import sys
import tempfile
import unittest

# The servers and the exchanges of http_test.py, imported without leaving bytecode in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_test as e2e  # noqa: E402


def setUpModule():
    e2e.setUpModule()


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
    subprocess.run(command + [exchange.url()], check=True)
    with open(headers, "rb") as received:
        lines = received.read().decode("latin-1").split("\r\n")
    with open(body, "rb") as received:
        return lines[0], [line for line in lines[1:] if line], received.read()


class CurlTest(unittest.TestCase):
    maxDiff = None

    def test_shared_exchanges(self):
        with tempfile.TemporaryDirectory(prefix="kivcgi-e2e-curl.") as work:
            for exchange in e2e.exchanges():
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
