#!/usr/bin/env python3
"""Writes the seed corpus of kivcgi_fuzz_request into fuzz/corpus/ (or the folder given).

Each seed is a six-byte header (see fuzz/fuzz_request.cc) followed by standard input.
Usage: fuzz/make_corpus.py [FOLDER]
"""
import os
import sys

METHODS = {None: 0, "GET": 1, "post": 2, "": 3, "POST": 4}
LENGTHS = {"unset": 0, "exact": 1, "shorter": 4, "longer": 5, "negative": 6, "garbage": 7,
           "suffix": 8, "huge": 9, "prefix": 10, "zero": 11, "free": 13}
FAULTS = {None: 0, "jansson": 1, "glib": 2, "write": 3}
# Version lists: 0 many (latest 4294967295.4294967295), 1 "1.0, 2.1", 2 "1.2, 2.3",
# 3 "0.5, 0.7". Method tables: 0 full, 1 "getSupportedVersions" only, 2 empty,
# 3 "getSupportedVersions" with a handler of its own.


def seed(body, method="POST", versions=2, table=0, length="exact", k=0, pieces=0, fault=None,
         persistent=False, n=0, after_parse=False):
    if isinstance(body, str):
        body = body.encode("utf-8")
    header = bytes([
        METHODS[method] | versions << 3 | table << 5,
        LENGTHS[length] | (16 if after_parse else 0),
        k,
        pieces,
        FAULTS[fault] | (4 if persistent else 0) | (n >> 8) << 3,
        n & 0xFF,
    ])
    return header + body


GSV = '{"method": "getSupportedVersions"}'
SEEDS = {
    # The example exchange, its batch and its GET, under versions 1.0 and 2.1.
    "exchange-listing": seed(
        '{"apiVersion": "2.1", "context": "abc", "method": "getSupportedVersions"}',
        versions=1, table=1),
    "exchange-batch": seed('[{"method": "getSupportedVersions"}, {"method": 5}]',
                           versions=1, table=1),
    "exchange-get": seed(
        '{"apiVersion": "2.1", "context": "abc", "method": "getSupportedVersions"}',
        method="GET", versions=1, table=1),
    # A batch of a listing request and a number.
    "batch-listing-and-number": seed('[{"method": "getSupportedVersions"}, 42]',
                                     versions=1, table=1),
    # Validation, one request per row of the order of checks (versions 1.2 and 2.3).
    "check-01-no-method": seed('{"apiVersion": "1.0"}'),
    "check-01-no-method-unknown-version": seed('{"apiVersion": "3.0", "context": "c"}'),
    "check-02-method-not-string": seed('{"method": 5, "apiVersion": "7"}'),
    "check-03-listing-ignores-version": seed(
        '{"method": "getSupportedVersions", "apiVersion": 7, "params": "x", "context": "c"}'),
    "check-04-listing-context-number": seed('{"method": "getSupportedVersions", "context": 5}'),
    "check-05-no-version": seed('{"method": "echo"}'),
    "check-06-version-number": seed('{"method": "echo", "apiVersion": 1.0}'),
    "check-07-version-unreadable": seed('{"method": "echo", "apiVersion": "abc", "context": 5}'),
    "check-08-context-number": seed('{"method": "echo", "apiVersion": "1.9", "context": 5}'),
    "check-09-params-string": seed('{"method": "echo", "apiVersion": "1.9", "params": "text"}'),
    "check-10-major-zero": seed(
        '{"method": "echo", "apiVersion": "0.7", "params": {"a": [1, 2.5, "\\u00e9"]}}'),
    "check-11-matched": seed(
        '{"params": [true, null], "context": "ctx", "apiVersion": " 1.9", "method": "echo"}'),
    "check-12-unsupported": seed('{"method": "echo", "apiVersion": "3.0", "context": ""}'),
    "check-nulls": seed('[{"method": null}, {"method": "echo", "apiVersion": null}, '
                        '{"method": "echo", "apiVersion": "1", "context": null}, '
                        '{"method": "echo", "apiVersion": "1", "params": null}]'),
    "check-version-texts": seed(
        '[' + ', '.join('{"method": "echo", "apiVersion": "%s"}' % v for v in
                        ["2", "+2", "2abc", "2,5", "00002.9", "  2", "2 .1", "123456", "-1",
                         "0", "-0", "", "   ", ".5", "1.", "1.x"]) + ']'),
    "check-context-escapes": seed(
        '{"method": "echo", "apiVersion": "1.2", "context": "q\\" b\\\\ n\\n \u00e9 /"}'),
    "check-extra-keys": seed(
        '{"zzz": 1, "params": {}, "method": "echo", "other": [], "apiVersion": "2.0"}'),
    "check-duplicate-keys": seed('{"method": 5, "apiVersion": "1.0", "method": "echo"}'),
    # Top-level errors.
    "top-get": seed(GSV, method="GET"),
    "top-post-lower-case": seed(GSV, method="post"),
    "top-method-unset": seed(GSV, method=None),
    "top-method-empty": seed(GSV, method=""),
    "top-length-unset": seed(GSV, length="unset"),
    "top-length-negative": seed(GSV, length="negative"),
    "top-length-longer": seed(GSV, length="longer", k=10),
    "top-length-huge": seed(GSV, length="huge"),
    "top-length-huge-allocatable": seed(GSV, length="huge", k=11),
    "top-length-letters": seed(GSV, length="garbage"),
    "top-length-zero": seed(GSV, length="zero"),
    "top-length-minus-zero": seed(GSV, length="zero", k=1),
    "top-invalid-json": seed('{"method": '),
    "top-string-body": seed('"getSupportedVersions"'),
    "top-trailing-text": seed(GSV + ' x'),
    "top-escaped-nul": seed('{"method": "a\\u0000b"}'),
    # CONTENT_LENGTH forms that still read the request.
    "length-shorter": seed(GSV + "garbage after the request", length="shorter", k=24),
    "length-suffix": seed(GSV, length="suffix"),
    "length-blank-plus": seed(GSV, length="prefix", k=4),
    "length-free-form": seed(" +34abc" + GSV, length="free", k=7),
    "nul-inside-body": seed(GSV + "\0 anything"),
    # Dispatch through the full table.
    "dispatch-outcomes": seed(
        '[' + ', '.join('{"method": "%s", "apiVersion": "1.0", "params": {"x": 1}}' % m for m in
                        ["echo", "value", "plain", "nothing", "fail", "failOdd", "failValue",
                         "noGetImpl", "someMajors", "", "Echo", "missing",
                         "getsupportedversions"]) + ']'),
    "dispatch-access": seed(
        '[' + ', '.join('{"method": "access%s", "apiVersion": "1.0"}' % m for m in
                        ["0", "1", "2", "3", "4", "5", "Max"]) + ']'),
    "dispatch-fail-nothing": seed('{"method": "failNothing", "apiVersion": "1.0"}'),
    "dispatch-null-message": seed('{"method": "failNullMessage", "apiVersion": "1.0"}'),
    "dispatch-no-handler": seed('{"method": "noHandler", "apiVersion": "2.0"}'),
    "dispatch-some-majors": seed(
        '[{"method": "someMajors", "apiVersion": "-1"}, {"method": "someMajors", '
        '"apiVersion": "123456"}, {"method": "someMajors", "apiVersion": "99999"}, '
        '{"method": "someMajors", "apiVersion": "2.0"}, {"method": "echo", "apiVersion": "0.1"}]',
        versions=0),
    "dispatch-listing-many": seed(GSV, versions=0),
    "dispatch-listing-zero-majors": seed(
        '[' + GSV + ', {"method": "getSupportedVersions", "apiVersion": "0.1"}, '
        '{"method": "getSupportedVersions", "apiVersion": "1.0"}]', versions=3, table=3),
    "dispatch-listing-own-handler": seed(
        '[{"method": "getSupportedVersions", "params": [1]}, {"method": "echo", '
        '"apiVersion": "2"}]', table=3),
    "dispatch-empty-table": seed('[' + GSV + ', {"method": "echo", "apiVersion": "1"}]', table=2),
    "dispatch-zero-versions": seed(
        '[{"method": "echo", "apiVersion": "0.1"}, {"method": "echo", "apiVersion": "1.0"}]',
        versions=3),
    # Batches.
    "batch-empty": seed("[]"),
    "batch-one": seed('[{"method": "echo", "apiVersion": "1.2", "params": []}]'),
    "batch-not-objects": seed('[42, "s", null, true, [], {}, 1.5]'),
    "batch-nested": seed('[[{"method": "echo", "apiVersion": "1.0"}]]'),
    "batch-same-method-twice": seed(
        '[{"method": "echo", "apiVersion": "1.0", "params": {"n": 1}}, '
        '{"method": "echo", "apiVersion": "2.0", "params": {"n": 2}}]'),
    "batch-500-in-middle": seed(
        '[{"method": "echo", "apiVersion": "1.0"}, {"method": "failNothing", "apiVersion": "1"}, '
        '{"method": "value", "apiVersion": "1.0"}]'),
    "batch-errors-continue": seed(
        '[{"method": "echo", "apiVersion": "x"}, {"method": "echo", "apiVersion": "1.0", '
        '"context": "second"}, {"method": "fail", "apiVersion": "2.3"}]'),
    # Short reads.
    "short-reads-1": seed('[' + ', '.join([GSV] * 8) + ']', pieces=1),
    "short-reads-7": seed('{"method": "value", "apiVersion": "2", "context": "' + "x" * 300 + '"}',
                          pieces=7),
    # Faults.
    "fault-jansson-transient": seed('[{"method": "value", "apiVersion": "1"}, ' + GSV + ']',
                                    fault="jansson", n=9),
    "fault-jansson-persistent": seed('{"method": "echo", "apiVersion": "1", "params": {"a": 1}}',
                                     fault="jansson", persistent=True, n=6),
    # A number token of 16 characters or more: a failed growth of Jansson's token buffer
    # would end the process in one of Jansson's assertions, so the parse fails as a whole.
    "fault-jansson-long-number": seed('[12345678901234567890123]', fault="jansson",
                                      persistent=True, n=4),
    "fault-jansson-empty-batch": seed("[]", fault="jansson", n=2),
    "fault-glib-body": seed(GSV, fault="glib", n=1),
    "fault-glib-listing": seed(GSV, fault="glib", n=2, versions=0),
    "fault-glib-reply": seed(GSV, fault="glib", persistent=True, n=3, versions=0),
    "fault-write": seed(GSV, fault="write"),
}
# Jansson allocation N of the processing after the parse, for a batch through every stage.
BATCH = ('[{"method": "getSupportedVersions", "context": "c"}, {"method": "echo", "apiVersion": '
         '"1.2", "params": {"a": 1}}, {"method": "fail", "apiVersion": "1"}, {"method": "nothing", '
         '"apiVersion": "2"}, {"method": "access4", "apiVersion": "2"}, {"apiVersion": "x"}]')
for n in (1, 2, 3, 5, 8, 13, 21, 34):
    SEEDS["fault-after-parse-%02d" % n] = seed(BATCH, fault="jansson", n=n, after_parse=True)
SEEDS["fault-after-parse-persistent"] = seed(BATCH, fault="jansson", n=40, persistent=True,
                                             after_parse=True)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                                 "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print("%d seeds written to %s" % (len(SEEDS), folder))


if __name__ == "__main__":
    main()
