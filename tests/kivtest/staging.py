"""Install mode as a test drives it: a staging root of an image (the fixture's passwd and
group, a sudo that includes /etc/sudoers.d, busybox, the CGI probe, the test password file),
kivcgi-deploy install into it, and the checks of the sudo policy and the run-as step
installed there (the sudo recipes)."""

import hashlib
import os
import shutil
import subprocess

from kivtest.namespace import DEPLOY_DIR

KIVCGI_DEPLOY = os.path.join(DEPLOY_DIR, "kivcgi-deploy")


class StagingRoot:
    """The staging root of an image for install mode, below the module's scratch
    directory: the fixture's passwd and group (the served accounts and www-data), a sudo
    that includes /etc/sudoers.d, busybox, the CGI probe as
    /usr/local/lib/kivcgijson/probe.cgi (mode 0755, root's) and the test password file as
    /etc/kivcgijson/htpasswd (group www-data, 0640)."""

    PROGRAM = "/usr/local/lib/kivcgijson/probe.cgi"
    HTPASSWD = "/etc/kivcgijson/htpasswd"

    def __init__(self, setup, name):
        self.setup = setup
        self.path = os.path.join(setup.scratch, name)
        for directory in ("etc/sudoers.d", "etc/kivcgijson", "usr/bin", "bin",
                          "usr/local/lib/kivcgijson"):
            os.makedirs(self.local("/" + directory), exist_ok=True)
        for top, _, _ in os.walk(self.path):
            os.chmod(top, 0o755)
        for name in ("passwd", "group"):
            shutil.copy(setup.fixture.paths[name], self.local(f"/etc/{name}"))
        shutil.copy("/etc/login.defs", self.local("/etc/login.defs"))
        with open(self.local("/etc/sudoers"), "w") as f:
            f.write("@includedir /etc/sudoers.d\n")
        os.chmod(self.local("/etc/sudoers"), 0o440)
        shutil.copy("/usr/bin/sudo", self.local("/usr/bin/sudo"))
        shutil.copy(shutil.which("busybox"), self.local("/bin/busybox"))
        shutil.copy(os.environ["KIVCGI_PROBE_CGI"], self.local(self.PROGRAM))
        os.chmod(self.local(self.PROGRAM), 0o755)
        shutil.copy(setup.htpasswd, self.local(self.HTPASSWD))
        os.chown(self.local(self.HTPASSWD), 0, 33)
        os.chmod(self.local(self.HTPASSWD), 0o640)
        self.accounts = setup.fixture.write_accounts(os.path.join(setup.scratch,
                                                                  f"{name}.accounts"))

    def local(self, target_path):
        return os.path.join(self.path, target_path.lstrip("/"))

    def install(self, recipe, args=(), program=None):
        """kivcgi-deploy install RECIPE into this root: the finished process."""
        return subprocess.run(
            [KIVCGI_DEPLOY, "install", recipe, "--root", self.path,
             "--accounts", self.accounts, "--program", program or self.PROGRAM,
             "--htpasswd", self.HTPASSWD, "--server-name", "device.example"] + list(args),
            capture_output=True, text=True, timeout=120)

    def read(self, target_path):
        with open(self.local(target_path)) as f:
            return f.read()

    def owned_program(self, account):
        """A copy of the program owned by ACCOUNT, mode 0555: what the guard refuses."""
        path = "/usr/local/lib/kivcgijson/owned.cgi"
        shutil.copy(self.local(self.PROGRAM), self.local(path))
        os.chown(self.local(path), self.setup.fixture.uid(account), -1)
        os.chmod(self.local(path), 0o555)
        return path


def check_policy_installed(test, root, site="kivcgijson"):
    """The installed sudo policy: visudo accepts it, and it lets www-data run exactly the
    program (by its digest) as exactly the served accounts."""
    path = root.local(f"/etc/sudoers.d/{site}")
    test.assertEqual(os.stat(path).st_mode & 0o7777, 0o440)
    done = subprocess.run(["visudo", "-c", "-f", path], capture_output=True, text=True)
    test.assertEqual(done.returncode, 0, done.stdout + done.stderr)
    text = root.read(f"/etc/sudoers.d/{site}")
    with open(root.local(root.PROGRAM), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    test.assertIn(f'sha256:{digest} {root.PROGRAM} ""', text)
    test.assertIn("_ACCOUNTS = kv-viewer, kv-operator, kv-admin, anonymous, kv-norole\n", text)
    test.assertIn(f'env_file = "/etc/kivcgijson/{site}/sudo.env"', text)
    test.assertRegex(text, r"\nwww-data ALL = \(\w+_ACCOUNTS\) NOPASSWD: \w+_PROGRAMS\n")
    return text


def check_run_as_installed(test, root, path):
    """The installed run-as step: root's, 0755, for exactly the served accounts and the
    program; returns its text."""
    st = os.stat(root.local(path))
    test.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o755))
    text = root.read(path)
    test.assertIn("'kv-viewer'|'kv-operator'|'kv-admin'|'anonymous'|'kv-norole') ;;", text)
    test.assertIn(f"exec /usr/bin/sudo -n -u \"$REMOTE_USER\" -- {root.PROGRAM}\n", text)
    done = subprocess.run(["sh", "-n", root.local(path)], capture_output=True, text=True)
    test.assertEqual(done.returncode, 0, done.stderr)
    return text


def check_install_refused(test, root, recipe, cases):
    """Each case (name, install options, program or None, message) is refused with exit
    status 2 and the message, and leaves no policy installed."""
    for name, args, program, message in cases:
        with test.subTest(case=name):
            done = root.install(recipe, args, program)
            test.assertEqual(done.returncode, 2, done.stderr)
            test.assertIn(message, done.stderr)
            test.assertFalse(os.path.exists(root.local("/etc/sudoers.d/kivcgijson")))
