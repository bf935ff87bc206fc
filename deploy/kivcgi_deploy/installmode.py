"""Install mode: the files that the system's own web server and service manager read.

`kivcgi-deploy install RECIPE --root DIR ...` renders a deployment into DIR: / for the
running system, or the staging root of a device image. The checks are those of run mode,
made against the target: its account files, its paths (DIR/etc/passwd and DIR/etc/group
when DIR is not /). Every rendered file is checked by its own server's checker before it
is put in place; nothing is started or reloaded (the deployer, or the image's first boot,
does that: `systemctl daemon-reload`, `systemctl start ...`, `nginx -s reload`).

What each recipe writes is in its README; every install also records its files in
/etc/kivcgijson/SITE/installed, one path a line. An install of the same site again (after
a change to the account list, say) removes what the earlier one wrote and this one does
not: the link that enabled the socket of an account no longer listed, for one."""

import os
import re
import shutil
import subprocess
import tempfile

from .errors import Refused
from .render import render_template

# The first line of a site's record of files: which recipe wrote them.
RECIPE_LINE = "# kivcgi-deploy install"
SITE_NAME = re.compile(r"^[a-z][a-z0-9_]{0,31}$")


class Target:
    """The root installed into. Paths are given as they are on the target (absolute) and
    written below the root."""

    def __init__(self, root, site):
        if not SITE_NAME.match(site):
            raise Refused(f"--site {site!r}: lower-case letters, digits and _ (at most 32)")
        root = os.path.realpath(root)
        if not os.path.isdir(root):
            raise Refused(f"--root {root}: not a directory")
        self.root, self.site = root, site
        self.files = []

    def path(self, target_path):
        """Where TARGET_PATH of the target system is on this machine."""
        assert target_path.startswith("/"), target_path
        return os.path.join(self.root, target_path.lstrip("/")) if self.root != "/" \
            else target_path

    def listing(self):
        return f"/etc/kivcgijson/{self.site}/installed"

    def mkdir(self, target_path, mode=0o755, uid=0, gid=0):
        """Makes the directory TARGET_PATH (owned by UID and GID of the target, root by
        default; MODE) and records it."""
        local = self.path(target_path)
        os.makedirs(local, exist_ok=True)
        os.chown(local, uid, gid)
        os.chmod(local, mode)
        self.files.append(target_path)

    def write(self, target_path, text, mode=0o644):
        local = self.path(target_path)
        os.makedirs(os.path.dirname(local), exist_ok=True)
        temporary = local + ".kivcgi-new"
        with open(temporary, "w") as f:
            f.write(text if text.endswith("\n") else text + "\n")
        os.chmod(temporary, mode)
        os.chown(temporary, 0, 0)
        os.replace(temporary, local)
        self.files.append(target_path)

    def render(self, template, target_path, fields, mode=0o644):
        text = render_template(template, fields)
        self.write(target_path, text, mode)
        return text

    def tool(self, name, where=("/usr/sbin", "/usr/bin", "/sbin", "/bin")):
        """The target's path of its program NAME (a link counts: BusyBox's applets are
        links to /bin/busybox), or None."""
        for directory in where:
            path = f"{directory}/{name}"
            if os.path.lexists(self.path(path)):
                return path
        return None

    def symlink(self, pointing_to, target_path):
        local = self.path(target_path)
        os.makedirs(os.path.dirname(local), exist_ok=True)
        if os.path.lexists(local):
            os.unlink(local)
        os.symlink(pointing_to, local)
        self.files.append(target_path)

    def earlier_recipe(self):
        """The recipe that the last install of this site was, or None."""
        try:
            with open(self.path(self.listing())) as f:
                first = f.readline()
        except FileNotFoundError:
            return None
        words = first.split()
        return words[-1] if first.startswith(RECIPE_LINE) and words else None

    def earlier(self):
        """The paths that the last install of this site recorded."""
        try:
            with open(self.path(self.listing())) as f:
                return [line.strip() for line in f if line.startswith("/")]
        except FileNotFoundError:
            return []

    def record(self):
        """Writes the list of installed files, and removes what the earlier install of the
        site wrote and this one did not (files and links; a directory once it is empty).
        Returns the paths removed."""
        listing = self.listing()
        files = sorted(set(self.files + [listing]))
        removed = []
        for path in sorted(set(self.earlier()) - set(files), reverse=True):
            local = self.path(path)
            if os.path.islink(local) or os.path.isfile(local):
                os.unlink(local)
                removed.append(path)
            elif os.path.isdir(local) and not os.listdir(local):
                os.rmdir(local)
                removed.append(path)
        self.write(listing, "\n".join([f"{RECIPE_LINE} {self.recipe}"] + files))
        return removed


def verify_units(target, units, instances):
    """Checks the systemd units UNITS ({file name: text}) with systemd-analyze verify, as
    the target's systemd would load them: from a temporary directory below the target's
    /tmp put first on the unit path, the rest of the target's units (what they refer to)
    and its programs beside them. INSTANCES are the unit names to load (instances of the
    templates). Returns None when they pass, else what systemd-analyze said about them;
    raises Refused when systemd-analyze is not installed."""
    analyze = shutil.which("systemd-analyze", path="/usr/bin:/bin:/usr/sbin:/sbin")
    if analyze is None:
        raise Refused("systemd-analyze is not installed (package systemd): it checks the "
                      "units before they are put in place")
    tmp = target.path("/tmp")
    os.makedirs(tmp, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="kivcgi-units.", dir=tmp)
    try:
        for name, text in units.items():
            with open(os.path.join(scratch, name), "w") as f:
                f.write(text if text.endswith("\n") else text + "\n")
        inside = "/tmp/" + os.path.basename(scratch)
        env = {"PATH": "/usr/bin:/bin", "SYSTEMD_UNIT_PATH": inside + ":",
               "SYSTEMD_LOG_COLOR": "0"}
        command = [analyze, "verify", "--man=no", "--generators=no"]
        if target.root != "/":
            command.append(f"--root={target.root}")
        done = subprocess.run(command + list(instances), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, env=env, timeout=120)
    finally:
        shutil.rmtree(scratch)
    ours = [os.path.splitext(name)[0].split("@")[0] for name in units]
    said = [line.replace(scratch, "").replace(inside, "") for line in
            (done.stderr + done.stdout).splitlines()
            if inside in line or scratch in line or any(name in line for name in ours)]
    if said or done.returncode != 0:
        return "\n".join(said) or (done.stderr + done.stdout).strip() or \
            f"systemd-analyze verify exited with {done.returncode}"
    return None


def install(profile, config, options):
    target = Target(options.root, options.site)
    target.recipe = profile.name
    earlier = target.earlier_recipe()
    if earlier not in (None, profile.name):
        raise Refused(f"--site {options.site}: it is an install of {earlier} "
                      f"({target.listing()}); another recipe would replace its files. Give "
                      "this one a --site of its own")
    profile.check(config)
    profile.install(config, target, options)
    removed = target.record()
    for path in sorted(set(target.files + [target.listing()])):
        print(path)
    for path in removed:
        print(f"removed {path}")
    return 0
