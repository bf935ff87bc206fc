#!/usr/bin/env python3
"""The example service's settings file, with the CGI programs run as a web server runs them.

Each case runs the C and the C++ build with REQUEST_METHOD, CONTENT_LENGTH and
DEVICE_SETTINGS_FILE in the environment and the body on standard input, and compares the
exact CGI reply, the exact lines on standard error and what is left in the settings directory:

- a damaged file (empty, cut short, zero bytes, garbage, the wrong shape, too long) reads as
  the factory settings with one warning line, and the next setSettings writes a good file;
- a file that cannot be read is an internal error (8000), and is left as it is;
- after a store, the settings and the lock file have mode 0660 and the directory's group,
  whatever the umask, so another account of that group reads and replaces them (root: the
  programs run as accounts of their own);
- a store that fails (the directory not writable, a read-only mount, a full file system, an
  account outside the directory's group) answers 8000, logs the step that failed and why, and
  leaves the old settings and no new file (root, in a private mount namespace).

The caller's access level comes from a user database of the test's own (nss_wrapper), in which
every account the programs run as is listed in "operator". Cases that need root are skipped
with the reason when not run as root.

Environment (set by CTest): KIVCGI_NSS_WRAPPER, KIVCGI_DEVICE_CGI, KIVCGI_DEVICE_CXX_CGI,
KIVCGI_BUILD_DIR.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from kivtest import catalogue, reachable
from kivtest.catalogue import E8000
from kivtest.namespace import env, main

ROOT = os.geteuid() == 0
NEEDS_ROOT = "needs root: the programs run as accounts of their own, and mounts"

# Accounts the programs run as (root only), and the group of the settings directory.
ACCOUNT_A, ACCOUNT_B, OUTSIDER = 60001, 60002, 60003
SHARED_GROUP = 60010

FACTORY = '{"hostname": "kv200", "ledBrightness": 80}'

PROGRAMS = (("device-settings", "KIVCGI_DEVICE_CGI"),
            ("device-settings-cxx", "KIVCGI_DEVICE_CXX_CGI"))

WORK = None
RUNS = {}  # variable of PROGRAMS -> the file that runs


def setUpModule():
    global WORK
    WORK = tempfile.mkdtemp(prefix="kivcgi-e2e-store.")
    unittest.addModuleCleanup(shutil.rmtree, WORK)
    os.chmod(WORK, 0o755)  # the accounts reach their directories and the user database
    # As root, the programs run as accounts that may not be able to enter the build
    # directory (a clone in root's home directory): they run from copies in WORK.
    if ROOT:
        os.mkdir(os.path.join(WORK, "programs"))
        os.chmod(os.path.join(WORK, "programs"), 0o755)
    for _, variable in PROGRAMS:
        RUNS[variable] = (reachable.copy_program(env(variable), os.path.join(WORK, "programs"))
                          if ROOT else env(variable))
    users = [(os.geteuid(), "deviceop"), (ACCOUNT_A, "store-a"), (ACCOUNT_B, "store-b"),
             (OUTSIDER, "outsider")]
    with open(os.path.join(WORK, "passwd"), "w") as passwd:
        for uid, name in users:
            passwd.write(f"{name}:x:{uid}:{uid}:Settings test:/nonexistent:/usr/sbin/nologin\n")
    with open(os.path.join(WORK, "group"), "w") as group:
        members = ",".join(name for _, name in users)
        group.write(f"admin:x:2000:\noperator:x:2001:{members}\nviewer:x:2002:\n")
    for name in ("passwd", "group"):
        os.chmod(os.path.join(WORK, name), 0o644)


def cgi_reply(json_text):
    return ("Status: 200 OK\r\nContent-Type: application/json\r\n\r\n" + json_text
            + "\r\n").encode()


def envelope(method, member, value):
    return cgi_reply(catalogue.envelope("2.0", method, member, value))


def settings(hostname, brightness):
    return f'{{"hostname": "{hostname}", "ledBrightness": {brightness}}}'


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr.decode(errors="replace")


def start(program, settings_file, params=None, account=None, umask=0o022):
    """Starts one request, getSettings, or setSettings with params (JSON text), as the account
    (uid; its primary group is the same number) or as the test's own user. Returns what
    finish() takes."""
    body = ('{"apiVersion": "2.0", "method": "getSettings"}' if params is None else
            f'{{"apiVersion": "2.0", "method": "setSettings", "params": {params}}}').encode()
    variables = {
        "REQUEST_METHOD": "POST",
        "CONTENT_LENGTH": str(len(body)),
        "DEVICE_SETTINGS_FILE": settings_file,
        "LD_PRELOAD": env("KIVCGI_NSS_WRAPPER"),
        "NSS_WRAPPER_PASSWD": os.path.join(WORK, "passwd"),
        "NSS_WRAPPER_GROUP": os.path.join(WORK, "group"),
        "ASAN_OPTIONS": "verify_asan_link_order=0",
    }
    identity = {}
    if account is not None:
        groups = [SHARED_GROUP] if account != OUTSIDER else []
        identity = {"user": account, "group": account, "extra_groups": groups}
    process = subprocess.Popen([RUNS[program]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=variables, umask=umask, **identity)
    return process, body


def finish(process, body):
    stdout, stderr = process.communicate(body, timeout=30)
    return Result(process.returncode, stdout, stderr)


def run(*args, **kwargs):
    """One request, as start() describes, and its result."""
    return finish(*start(*args, **kwargs))


def directory(owner=None, group=None, mode=0o755):
    """A new settings directory; returns the path of the settings file in it."""
    path = tempfile.mkdtemp(dir=WORK)
    if owner is not None or group is not None:
        os.chown(path, -1 if owner is None else owner, -1 if group is None else group)
    os.chmod(path, mode)
    return os.path.join(path, "settings.json")


def read(path):
    with open(path, "rb") as file:
        return file.read()


def write(path, content, mode=0o644):
    with open(path, "wb") as file:
        file.write(content)
    os.chmod(path, mode)


class StoreCase(unittest.TestCase):
    maxDiff = None

    def assertRun(self, result, reply, log_lines=()):
        """The exact CGI reply, and exactly these lines on standard error."""
        self.assertEqual((result.status, result.stdout), (0, reply), result.stderr)
        self.assertEqual(result.stderr, "".join(line + "\n" for line in log_lines))


class DamagedFileTest(StoreCase):
    """What a power loss, a bad disk or a stray write leaves in the file."""

    CASES = [
        # name, content of the file, what the warning says is wrong
        ("an empty file", b"", "'[' or '{' expected near end of file"),
        ("a file cut short", b'{"hostname": "lab-1", "ledBri',
         "premature end of input near '\"ledBri'"),
        ("a file of zero bytes", b"\0" * 41, "'[' or '{' expected near end of file"),
        ("garbage", b"<html>", "'[' or '{' expected near '<'"),
        ("bytes that are no UTF-8", b'{"hostname": "\xff"}', "unable to decode byte 0xff near '\"'"),
        ("text after the settings", b'{"hostname": "lab-1", "ledBrightness": 7}x',
         "end of file expected near 'x'"),
        ("the wrong type", b'{"hostname": 42, "ledBrightness": 7}',
         "Expected string, got integer"),
        ("a member missing", b'{"hostname": "lab-1"}', "Object item not found: ledBrightness"),
        ("a value out of range", b'{"hostname": "lab-1", "ledBrightness": 101}',
         "a value out of range"),
        ("an invalid host name", b'{"hostname": "-lab", "ledBrightness": 7}',
         "a value out of range"),
        ("a file too long to be settings", b" " * 4096 + b"{}", "too long"),
    ]

    def test_damaged_files_read_as_the_factory_settings_until_the_next_store(self):
        for name, env_name in PROGRAMS:
            for case, content, reason in self.CASES:
                with self.subTest(program=name, case=case):
                    path = directory()
                    write(path, content)
                    warning = (f"{name}: warning: {path} holds no valid settings ({reason}); "
                               "using the factory settings")
                    self.assertRun(run(env_name, path), envelope("getSettings", "data", FACTORY),
                                   [warning])
                    self.assertEqual(read(path), content, "a read leaves the file as it is")

                    stored = settings("kv200", 5)
                    self.assertRun(run(env_name, path, '{"ledBrightness": 5}'),
                                   envelope("setSettings", "data", stored), [warning])
                    self.assertEqual(read(path), stored.encode())
                    self.assertRun(run(env_name, path), envelope("getSettings", "data", stored))

    def test_a_file_that_cannot_be_read_is_an_internal_error_and_stays(self):
        good = settings("lab-1", 7).encode()
        # As root, the programs run as an account of their own, which a mode of 0 keeps out.
        account = ACCOUNT_A if ROOT else None
        cases = [
            # name, how the settings path is made, the line logged
            ("no permission to read it", lambda path: write(path, good, mode=0),
             "open {path}: Permission denied"),
            ("a directory in its place", os.mkdir, "read {path}: Is a directory"),
        ]
        for name, env_name in PROGRAMS:
            for case, make, failure in cases:
                with self.subTest(program=name, case=case):
                    path = directory(group=SHARED_GROUP if ROOT else None, mode=0o777)
                    make(path)
                    line = f"{name}: cannot read the settings: " + failure.format(path=path)
                    self.assertRun(run(env_name, path, account=account),
                                   envelope("getSettings", "error", E8000), [line])
                    self.assertRun(run(env_name, path, '{"hostname": "lab-2"}', account=account),
                                   envelope("setSettings", "error", E8000), [line])
                    if os.path.isfile(path):
                        os.chmod(path, 0o644)
                        self.assertEqual(read(path), good)
                    self.assertNotIn("settings.json.new", os.listdir(os.path.dirname(path)))

    def test_without_a_settings_file_configured_nothing_is_stored(self):
        for name, env_name in PROGRAMS:
            with self.subTest(program=name):
                self.assertRun(run(env_name, ""), envelope("getSettings", "data", FACTORY))
                self.assertRun(run(env_name, "", '{"ledBrightness": 5}'),
                               envelope("setSettings", "error", E8000),
                               [f"{name}: cannot store the settings: DEVICE_SETTINGS_FILE is "
                                "not set"])


@unittest.skipUnless(ROOT, NEEDS_ROOT)
class SharedFilesTest(StoreCase):
    """Accounts A and B, both members of the directory's group, take turns."""

    def test_each_account_reads_and_replaces_what_the_other_stored(self):
        cases = [
            # name, mode of the directory, umask of the programs
            ("a plain directory and umask 077", 0o770, 0o077),
            ("a set-group-ID directory and umask 022", 0o2770, 0o022),
            ("umask 0777", 0o770, 0o777),
        ]
        for name, env_name in PROGRAMS:
            for case, mode, umask in cases:
                with self.subTest(program=name, case=case):
                    path = directory(owner=0, group=SHARED_GROUP, mode=mode)
                    turns = [(ACCOUNT_A, "lab-a", 10), (ACCOUNT_B, "lab-b", 20),
                             (ACCOUNT_A, "lab-c", 30)]
                    previous = ("kv200", 80)
                    for account, hostname, brightness in turns:
                        def call(params=None):
                            return run(env_name, path, params, account=account, umask=umask)
                        self.assertRun(call(), envelope("getSettings", "data", settings(*previous)))
                        self.assertRun(call(f'{{"hostname": "{hostname}"}}'),
                                       envelope("setSettings", "data",
                                                settings(hostname, previous[1])))
                        self.assertRun(call(f'{{"ledBrightness": {brightness}}}'),
                                       envelope("setSettings", "data",
                                                settings(hostname, brightness)))
                        previous = (hostname, brightness)
                        for file in ("settings.json", "settings.json.lock"):
                            info = os.stat(os.path.join(os.path.dirname(path), file))
                            self.assertEqual(
                                (oct(info.st_mode & 0o7777), info.st_gid),
                                (oct(0o660), SHARED_GROUP), f"{file} after uid {account}")
                        self.assertEqual(os.stat(path).st_uid, account)
                    self.assertEqual(sorted(os.listdir(os.path.dirname(path))),
                                     ["settings.json", "settings.json.lock"])

    def test_two_accounts_storing_first_at_the_same_time_both_get_their_change(self):
        # Each round a new directory: both accounts find no lock file and make it at once
        # (umask 077), and the lock serialises them from the very first store.
        for name, env_name in PROGRAMS:
            with self.subTest(program=name):
                for i in range(25):
                    path = directory(owner=0, group=SHARED_GROUP, mode=0o770)
                    calls = [start(env_name, path, f'{{"hostname": "lab-{i}"}}', ACCOUNT_A,
                                   umask=0o077),
                             start(env_name, path, f'{{"ledBrightness": {i}}}', ACCOUNT_B,
                                   umask=0o077)]
                    results = [finish(*call) for call in calls]
                    for result in results:
                        self.assertEqual((result.status, result.stderr), (0, ""))
                        self.assertIn(b'"data"', result.stdout)
                    self.assertEqual(read(path), settings(f"lab-{i}", i).encode())
                    self.assertEqual(sorted(os.listdir(os.path.dirname(path))),
                                     ["settings.json", "settings.json.lock"])


@unittest.skipUnless(ROOT, NEEDS_ROOT)
class FailedStoreTest(StoreCase):
    """Stores that fail at one step: the old settings stay, no new file is left."""

    OLD = settings("lab-old", 33)

    def prepared(self, mode=0o770, file_mode=0o660):
        """A directory of the shared group with good settings and the lock file in it."""
        path = directory(owner=0, group=SHARED_GROUP, mode=0o770)
        write(path, self.OLD.encode(), mode=file_mode)
        write(path + ".lock", b"", mode=file_mode)
        for file in (path, path + ".lock"):
            os.chown(file, 0, SHARED_GROUP)
        os.chmod(os.path.dirname(path), mode)
        return path

    def not_writable(self):
        return self.prepared(mode=0o550), ACCOUNT_A, "create {new}: Permission denied"

    def read_only_mount(self):
        path = self.prepared()
        folder = os.path.dirname(path)
        subprocess.run(["mount", "--bind", folder, folder], check=True)
        self.addCleanup(subprocess.run, ["umount", folder], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)
        return path, ACCOUNT_A, "create {new}: Read-only file system"

    def full_file_system(self):
        folder = tempfile.mkdtemp(dir=WORK)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0770,gid=%d" % SHARED_GROUP,
                        "kivcgi-store-test", folder], check=True)
        self.addCleanup(subprocess.run, ["umount", folder], check=True)
        path = os.path.join(folder, "settings.json")
        for file in (path, path + ".lock"):
            write(file, self.OLD.encode() if file == path else b"", mode=0o660)
            os.chown(file, 0, SHARED_GROUP)
        filler = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(filler, b"\0" * 4096):
                pass
        except OSError:
            pass  # full
        finally:
            os.close(filler)
        return path, ACCOUNT_A, "write {new}: No space left on device"

    def outside_the_group(self):
        # An account that is no member of the directory's group cannot give the new file
        # that group: the store fails rather than leave a file the others cannot read.
        return (self.prepared(mode=0o777, file_mode=0o666), OUTSIDER,
                "set the group of {new}: Operation not permitted")

    def test_a_failed_store_logs_the_step_and_leaves_the_old_settings(self):
        cases = [
            ("the directory is not writable", self.not_writable),
            ("a read-only mount", self.read_only_mount),
            ("a full file system", self.full_file_system),
            ("an account outside the directory's group", self.outside_the_group),
        ]
        for name, env_name in PROGRAMS:
            for case, prepare in cases:
                with self.subTest(program=name, case=case):
                    path, account, failure = prepare()
                    folder = os.path.dirname(path)
                    before = sorted(os.listdir(folder))
                    line = (f"{name}: cannot store the settings: "
                            + failure.format(new=path + ".new"))
                    self.assertRun(run(env_name, path, '{"ledBrightness": 1}', account=account),
                                   envelope("setSettings", "error", E8000), [line])
                    self.assertEqual(sorted(os.listdir(folder)), before)
                    self.assertEqual(read(path), self.OLD.encode())
                    self.assertRun(run(env_name, path, account=account),
                                   envelope("getSettings", "data", self.OLD))


if __name__ == "__main__":
    # As root inside a private mount namespace, where the mounts of the tests vanish with the
    # process; otherwise without the cases that need root.
    main(root_only=False)
