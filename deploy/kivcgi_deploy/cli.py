"""The command: kivcgi-deploy run|install|list RECIPE [options]."""

import os
import sys

from . import options as options_mod
from .config import Config
from .errors import Failed, Refused
from .profiles import REGISTRY, profile as find_profile

USAGE = """usage: kivcgi-deploy run RECIPE --run-dir DIR --accounts FILE --program [NAME=]PATH [options]
       kivcgi-deploy install RECIPE [--root DIR] --accounts FILE --program [NAME=]PATH [options]
       kivcgi-deploy list
       kivcgi-deploy token make|list|revoke ...   (the tokens of a deployment with --sessions)
       kivcgi-deploy run RECIPE --help     (the options of a recipe)

Serves CGI and FastCGI programs built on libkivcgijson through a web server, each request
as the account its user logged in as. "run" starts the recipe in the foreground on
127.0.0.1 (for trying and testing); "install" writes the files that the system's own web
server and service manager read. See kivcgi-deploy(1)."""


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    name = os.environ.get("KIVCGI_DEPLOY_NAME")
    if not argv or argv[0] in ("-h", "--help"):
        print(USAGE)
        return 0 if argv else 2
    verb = argv.pop(0)
    if verb == "list":
        for recipe in sorted(REGISTRY):
            print(f"{recipe:18} {find_profile(recipe).summary}")
        return 0
    if verb == "token":
        from .login import token_main
        try:
            return token_main(argv)
        except Refused as error:
            print(f"kivcgi-deploy token: {error}", file=sys.stderr)
            return error.status
    if verb not in ("run", "install") or not argv:
        print(USAGE, file=sys.stderr)
        return 2
    recipe = argv.pop(0)
    label = name or recipe

    def say(text):
        print(f"{label}: {text}", file=sys.stderr, flush=True)

    try:
        profile = find_profile(recipe)
        if name:
            profile.command_name = name
        else:
            profile.command_name = f"kivcgi-deploy {verb} {recipe}"
        options = options_mod.parse(profile, argv, verb)
        profile.configure(options)
        if os.geteuid() != 0 and profile.needs_root(verb):
            why = profile.why_root if verb == "run" else (
                "it checks, as each served account, what that account can reach, and "
                "the files it writes belong to root")
            raise Refused(f"must be started as root: {why}")
        if verb == "run":
            from .runmode import run
            config = Config(profile, options, say)
            return run(profile, config, options.run_dir)
        from .installmode import install
        config = Config(profile, options, say, root=options.root, mode="install")
        return install(profile, config, options)
    except (Refused, Failed) as error:
        say(str(error))
        return error.status
    except KeyboardInterrupt:
        return 130
