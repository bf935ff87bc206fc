#!/usr/bin/env python3
"""The documentation checker must fail when a document drifts from the library's behaviour,
and must refuse a document that breaks its convention (so that no example goes unchecked).

Environment (set by CTest): DOC_SERVICE (doc-service.cgi), DOC_PROGRAMS (the directory of the
handlers guide's built programs), KIVCGI_NSS_WRAPPER (libnss_wrapper.so), DOC_DIR (docs/).
"""

import contextlib
import io
import os
import unittest

from kivtest import doccheck

SERVICE = os.environ.get("DOC_SERVICE")
PROGRAMS = os.environ.get("DOC_PROGRAMS")
NSS_WRAPPER = os.environ.get("KIVCGI_NSS_WRAPPER")
DOC_DIR = os.environ.get("DOC_DIR")

SMALL = """\
Setting: versions 1.0 and 2.1; caller at level 0.

```json request
{"method": "getSupportedVersions"}
```

```json reply
{"apiVersion": "2.1", "method": "getSupportedVersions", "data": {"apiVersions": ["1.0", "2.1"]}}
```
"""


def run_check(text, path="test.md"):
    """Checks a document given as text; returns (failures, printed output)."""
    doc = doccheck.parse(path, text)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        failures = doccheck.check(doc, SERVICE, PROGRAMS, NSS_WRAPPER)
    return failures, out.getvalue()


def read_doc(name):
    with open(os.path.join(DOC_DIR, name), encoding="utf-8") as f:
        return f.read()


@unittest.skipUnless(SERVICE and NSS_WRAPPER, "needs DOC_SERVICE and KIVCGI_NSS_WRAPPER")
class DriftIsCaught(unittest.TestCase):
    def test_a_matching_exchange_passes(self):
        self.assertEqual(run_check(SMALL)[0], 0)

    def test_each_kind_of_drift_fails(self):
        cases = [
            ("one byte of a reply", SMALL.replace('"1.0", "2.1"]}}', '"1.0", "2.1"]} }')),
            ("the setting's versions", SMALL.replace("1.0 and 2.1", "1.0 and 2.2")),
            ("a version added to the setting",
             SMALL.replace("1.0 and 2.1", "1.0, 2.0 and 2.1")),
            ("a reply without its final CR LF framing",
             SMALL.replace("```json reply", "```http reply")),
            ("the request body", SMALL.replace('"getSupportedVersions"}',
                                               '"getSupportedVersions", "context": "x"}')),
        ]
        for what, text in cases:
            with self.subTest(what):
                self.assertNotEqual(text, SMALL)
                failures, out = run_check(text)
                self.assertEqual(failures, 1, out)
                self.assertIn("FAIL test.md:3", out)

    def test_a_wrong_content_length_fails(self):
        text = SMALL.replace(
            '```json request\n{"method": "getSupportedVersions"}\n```',
            "```http request\nPOST /x HTTP/1.1\nContent-Length: 35\n\n"
            '{"method": "getSupportedVersions"}\n```')
        self.assertEqual(run_check(text)[0], 1)

    def test_a_table_row_that_drifts_fails(self):
        table = ("Setting: versions 1.2, 2.3 and 1.7; caller at level 0.\n\n"
                 '| `"apiVersion"` sent | Answered under | Error |\n|---|---|---|\n'
                 '| `"1.9"` | {under} | none |\n| `"3.0"` | 2.3 | {error} |\n')
        self.assertEqual(run_check(table.format(under="1.2", error="2003"))[0], 0)
        self.assertEqual(run_check(table.format(under="1.7", error="2003"))[0], 1)
        self.assertEqual(run_check(table.format(under="1.2", error="none"))[0], 1)

    def test_the_caller_level_matters(self):
        text = ("Setting: versions 2.0; caller at level {level}.\n\n"
                "| Request | Error |\n|---|---|\n"
                '| `{{"apiVersion": "2.0", "method": "setHostname", '
                '"params": {{"hostname": "a"}}}}` | none |\n')
        self.assertEqual(run_check(text.format(level=3))[0], 0)
        self.assertEqual(run_check(text.format(level=4))[0], 0)
        self.assertEqual(run_check(text.format(level=2))[0], 1)

    @unittest.skipUnless(DOC_DIR, "needs DOC_DIR")
    def test_the_protocol_document_drifting_fails(self):
        original = read_doc("protocol.md")
        self.assertEqual(run_check(original, "protocol.md")[0], 0)
        needle = '"message": "Method not supported."'
        self.assertIn(needle, original)
        drifted = original.replace(needle, '"message": "Method not supported"')
        failures, out = run_check(drifted, "protocol.md")
        self.assertEqual(failures, original.count(needle), out)


@unittest.skipUnless(PROGRAMS and NSS_WRAPPER and DOC_DIR,
                     "needs DOC_PROGRAMS, KIVCGI_NSS_WRAPPER and DOC_DIR")
class ProgramsAreChecked(unittest.TestCase):
    def test_the_guide_passes_and_a_changed_log_line_fails(self):
        original = read_doc("handlers.md")
        self.assertEqual(run_check(original, "handlers.md")[0], 0)
        drifted = original.replace("req. access level: 3\n", "req. access level: 4\n")
        self.assertNotEqual(drifted, original)
        self.assertEqual(run_check(drifted, "handlers.md")[0], 1)

    def test_a_program_changed_since_it_was_built_fails(self):
        original = read_doc("handlers.md")
        drifted = original.replace('"Hello, %s!"', '"Hi, %s!"', 1)
        self.assertNotEqual(drifted, original)
        failures, out = run_check(drifted, "handlers.md")
        self.assertIn("hello.c changed since it was built", out)
        self.assertGreaterEqual(failures, 1)


class ConventionIsEnforced(unittest.TestCase):
    def test_documents_that_break_it_are_refused(self):
        fence = "```"
        cases = [
            ("a C block without a file name", f"{fence}c\nint x;\n{fence}\n"),
            ("a JSON block without a role", f"{fence}json\n{{}}\n{fence}\n"),
            ("an http block without a role", f"{fence}http\nGET / HTTP/1.1\n{fence}\n"),
            ("a request without a reply",
             f"Setting: versions 1.0; caller at level 0.\n{fence}json request\n{{}}\n{fence}\n"),
            ("a reply without a request", f"{fence}json reply\n{{}}\n{fence}\n"),
            ("no setting", SMALL.split("\n", 1)[1]),
            ("no caller level", SMALL.replace("; caller at level 0", "")),
            ("no versions for the sample service", SMALL.replace("versions 1.0 and 2.1; ", "")),
            ("versions for a program",
             f"{fence}c file=p.c\nint main(void) {{ return 0; }}\n{fence}\n" + SMALL),
            ("a two-line JSON reply", SMALL.replace('"data"', '\n"data"')),
            ("a block that is never closed", f"{fence}json request\n{{}}\n"),
        ]
        for what, text in cases:
            with self.subTest(what):
                with self.assertRaises(doccheck.DocError):
                    doccheck.parse("test.md", text)

    def test_blocks_of_other_languages_are_not_examples(self):
        doc = doccheck.parse("test.md", "```sh\necho hi\n```\n\n```text\nanything\n```\n")
        self.assertEqual(doc.exchanges, [])
        self.assertEqual(doc.programs, {})

    def test_the_parts_of_a_program_are_joined_in_order(self):
        doc = doccheck.parse("test.md", "```c file=p.c\nint a;\n```\ntext\n"
                                        "```cpp file=q.cc\nint c;\n```\n"
                                        "```c file=p.c\nint b;\n```\n")
        self.assertEqual(doc.programs, {"p.c": "int a;\n\nint b;\n", "q.cc": "int c;\n"})

    def test_requests_become_the_cgi_environment(self):
        doc = doccheck.parse("test.md", "Setting: versions 1.0; caller at level 0.\n"
                                        "```http request\nGET /x HTTP/1.1\nHost: h\n\n```\n"
                                        "```json reply\n{}\n```\n"
                                        "```json request\n{\"é\": 1}\n```\n"
                                        "```json reply\n{}\n```\n")
        get, post = (e.request for e in doc.exchanges)
        self.assertEqual((get.method, get.content_length, get.body), ("GET", None, b""))
        self.assertEqual((post.method, post.content_length, post.body),
                         ("POST", "9", '{"é": 1}'.encode()))
        self.assertEqual(doc.exchanges[0].stdout,
                         b"Status: 200 OK\r\nContent-Type: application/json\r\n\r\n{}\r\n")


if __name__ == "__main__":
    unittest.main()
