#!/usr/bin/env python3
"""The JavaScript client through the nginx per-account recipe (deploy/nginx-fastcgi/), with
real accounts: recipe.test.mjs, run by node's own test runner, logs in as each fixture
account and meets what a deployment answers: the access levels as ApiError 2001 or data,
the login refused (401), an authenticated name without a process (403), the body limit
(413) and the bare 500 of the broken test service; and, through the same recipe with
--sessions, login() and logout() with a cookie jar of the test's own (what a browser keeps),
the login's refusals as LoginError (401, 403, 429 after the failures allowed) and a token.

As root inside a private mount namespace with the fixture accounts (kivtest.namespace and
kivtest.accounts); skipped (77) with a reason otherwise or without node.

Environment (set by CTest): KIVCGI_NODE, KIVCGI_DEVICE_FCGI, KIVCGI_BROKEN_FCGI.
"""

import json
import os
import subprocess
import unittest

from kivtest.accounts import password, state_directory
from kivtest.namespace import main, skip
from kivtest.recipes import Recipe, fixture_setup, make_token, program

HERE = os.path.dirname(os.path.abspath(__file__))

# A sanitizer build reserves terabytes of address space for its shadow memory, so the
# recipe's address-space limit is lifted for it.
UNLIMITED = ["--memory-limit", str(1 << 62)] if os.environ.get("KIVCGI_SANITIZE") else []
ACCOUNTS = ("kv-viewer", "kv-operator", "kv-admin", "anonymous", "kv-norole", "root")
recipe = None
settings_file = None
sessions = None  # the same deployment with --sessions (log in once)


def setUpModule():
    global recipe, settings_file
    scratch, fixture, _marker = fixture_setup("js-client")
    accounts = fixture.write_accounts(os.path.join(scratch, "accounts"))
    htpasswd = fixture.write_htpasswd(os.path.join(scratch, "htpasswd"))
    # The operator's and the admin's processes write here.
    state = state_directory(os.path.join(scratch, "state"), fixture)
    settings_file = os.path.join(state, "settings.json")
    with open(settings_file, "w") as f:
        json.dump({"hostname": "lab-1", "ledBrightness": 35}, f)
    os.chmod(settings_file, 0o660)
    recipe = Recipe(
        "nginx-fastcgi", os.path.join(scratch, "run"), accounts,
        "device=" + program("KIVCGI_DEVICE_FCGI"),
        ["--program", "broken=" + program("KIVCGI_BROKEN_FCGI"),
         "--htpasswd", htpasswd, "--env", f"DEVICE_SETTINGS_FILE={settings_file}"] + UNLIMITED)
    recipe.start()
    unittest.addModuleCleanup(recipe.stop)
    global sessions
    sessions = Recipe(
        "nginx-fastcgi", os.path.join(scratch, "sessions"), accounts,
        "device=" + program("KIVCGI_DEVICE_FCGI"),
        ["--htpasswd", htpasswd, "--env", f"DEVICE_SETTINGS_FILE={settings_file}",
         "--sessions", "--login-failures", "3"] + UNLIMITED)
    sessions.start()
    unittest.addModuleCleanup(sessions.stop)


class ClientThroughRecipeTest(unittest.TestCase):

    def test_node_client_against_the_recipe(self):
        token = make_token(sessions, "kv-operator")
        env = dict(os.environ,
                   KIVCGI_SESSIONS_URL=sessions.env["URL"],
                   KIVCGI_SESSIONS_TOKEN=token,
                   KIVCGI_RECIPE_URL=recipe.env["URL"],
                   KIVCGI_RECIPE_PASSWORDS=json.dumps({a: password(a) for a in ACCOUNTS}),
                   KIVCGI_RECIPE_SETTINGS_FILE=settings_file)
        run = subprocess.run([os.environ.get("KIVCGI_NODE", "node"), "--test", "--test-reporter=spec",
                              os.path.join(HERE, "recipe.test.mjs")],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=120)
        print(run.stdout)
        self.assertEqual(run.returncode, 0, "the node tests failed (see above)")


if __name__ == "__main__":
    node = os.environ.get("KIVCGI_NODE", "")
    if not node or not os.access(node, os.X_OK):
        skip("node (18 or later) is not installed (scripts/deps-web installs it)")
    main()
