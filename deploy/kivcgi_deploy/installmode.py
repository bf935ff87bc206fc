"""Install mode: the files that the system's own web server and service manager read.

`kivcgi-deploy install RECIPE --root DIR ...` renders a deployment into DIR: / for the
running system, or the staging root of a device image. The checks are those of run mode,
made against the target: its account files, its paths (DIR/etc/passwd and DIR/etc/group
when DIR is not /). Every rendered file is checked by its own server's checker before it
is put in place; nothing is started or reloaded (the deployer, or the image's first boot,
does that: `systemctl daemon-reload`, `systemctl start ...`, `nginx -s reload`).

What each recipe writes is in its README; every install also records its files in
/etc/kivcgijson/SITE/installed, one path a line."""

import os
import re

from .errors import Refused
from .render import render_template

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

    def mkdir(self, target_path, mode=0o755):
        os.makedirs(self.path(target_path), mode=mode, exist_ok=True)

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

    def symlink(self, pointing_to, target_path):
        local = self.path(target_path)
        os.makedirs(os.path.dirname(local), exist_ok=True)
        if os.path.lexists(local):
            os.unlink(local)
        os.symlink(pointing_to, local)
        self.files.append(target_path)

    def record(self):
        """Writes the list of installed files."""
        listing = f"/etc/kivcgijson/{self.site}/installed"
        files = sorted(set(self.files + [listing]))
        self.write(listing, "\n".join(files))


def install(profile, config, options):
    target = Target(options.root, options.site)
    profile.check(config)
    profile.install(config, target, options)
    target.record()
    for path in sorted(set(target.files)):
        print(path)
    return 0
