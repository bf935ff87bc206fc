"""What the tests of the sudo recipes (lighttpd_test.py, busybox_test.py) share: the
fixture with a peak file for the probe service, and a recipe started with the test
password file, the marker and peak files, and stopped with a check that it left nothing
running."""

import os
import unittest

import deploylib as d


class Setup:
    """The module's scratch directory, fixture accounts, marker file and peak file."""

    def __init__(self, test_name):
        self.scratch, self.fixture, self.marker = d.fixture_setup(test_name)
        self.peak = os.path.join(self.scratch, "peak")
        with open(self.peak, "w"):
            pass
        os.chmod(self.peak, 0o666)
        self.htpasswd = self.fixture.write_htpasswd(os.path.join(self.scratch, "htpasswd"))

    def page_dir(self):
        """A small web page for --page: index.html and assets/app.js."""
        page = os.path.join(self.scratch, "page-files")
        os.makedirs(os.path.join(page, "assets"), exist_ok=True)
        with open(os.path.join(page, "index.html"), "w") as f:
            f.write("<!doctype html><title>device</title>\n")
        with open(os.path.join(page, "assets", "app.js"), "w") as f:
            f.write("export {};\n")
        for top, _, _ in os.walk(page):
            os.chmod(top, 0o755)
        return page

    def recipe(self, recipe, name, program, args=(), accounts=None):
        """deploy/RECIPE/run for the run directory NAME, not started yet."""
        accounts = accounts or self.fixture.write_accounts(
            os.path.join(self.scratch, f"{name}.accounts"))
        return d.Recipe(recipe, os.path.join(self.scratch, name), accounts, program,
                        ["--htpasswd", self.htpasswd,
                         "--env", f"PROBE_MARKER_FILE={self.marker.path}",
                         "--env", f"PROBE_PEAK_FILE={self.peak}"] + list(args))

    def start(self, recipe, name, program, args=(), accounts=None):
        """The recipe started; stopped at the end of the module at the latest."""
        run = self.recipe(recipe, name, program, args, accounts)
        run.start()
        unittest.addModuleCleanup(stop, run)
        return run


def stop(run):
    """Stops the recipe by its script's PID; fails when anything it started is left."""
    left = run.stop()
    if left:
        raise AssertionError(f"{run.run_dir}: processes left running: {left}")
