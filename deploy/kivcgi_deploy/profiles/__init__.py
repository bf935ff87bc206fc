"""The profiles: one per server, each its templates and what differs.

A profile is a class with the attributes and operations below; the core calls them in
this order (run mode):

    configure(options)                the form its options choose (before the checks)
    check(config)                     the profile's own checks (tools, files, formats)
    prepare(config, run)              renders into the run directory
    start(config, run, supervisor)    starts its processes; returns the server's Child once
                                      it listens on run.port (or None when the port was
                                      taken: the core tries another)
    verify_login(config, run)         nothing, or extra checks once it is up

and in install mode: install(config, target, options) (target: installmode.Target). Each profile's templates live in
deploy/RECIPE/ beside its README."""

import importlib
import os

DEPLOY_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# recipe name -> (module, class)
REGISTRY = {
    "nginx-fastcgi": ("nginx", "NginxFastcgi"),
    "nginx-fcgiwrap": ("nginx", "NginxFcgiwrap"),
    "apache-itk": ("apache", "ApacheItk"),
    "lighttpd-sudo": ("lighttpd", "LighttpdSudo"),
    "busybox-sudo": ("busybox", "BusyboxSudo"),
    "example": ("example", "Example"),
}


class Profile:
    name = ""
    command_name = "kivcgi-deploy"
    summary = ""
    help_epilog = ""
    server_title = ""
    # Does it serve the accounts of --accounts (each request as its own account)?
    serves_accounts = True
    # Options beyond the common ones (names of options.OPTIONS or of extra_options).
    options = ()
    extra_options = {}
    aliases = {}
    defaults = {}
    # role -> default user name; the first is the one --service-user names.
    service_users = {"service": "www-data"}
    # "cgi" (a process per request) or "fastcgi" (long-lived processes)
    process_model = "fastcgi"
    # Run mode may run a copy of a program that the service user cannot reach where it
    # lies (Config.bring_within_reach()): for a profile whose programs run as that user.
    copies_out_of_reach = False
    # Password entry formats its server verifies (see passwords.py).
    password_formats = frozenset()
    api_prefix = "/api"
    tools = ()
    scheme = "http"

    why_root = "it switches to the served accounts"
    # Install mode without --port: 80, or 443 with TLS (a profile whose server's own
    # configuration already takes those says no).
    install_port_default = True

    def needs_root(self, verb):
        """Whether VERB (run or install) must be run by root."""
        return True

    def service_user_roles(self, options):
        """role -> default user name of the service's own users for OPTIONS (run or
        install mode); the first role is the one --service-user names."""
        return self.service_users

    def process_model_of(self, options):
        """The process model for OPTIONS: a profile that serves both decides by them."""
        return self.process_model

    def server_env(self, config, run):
        """Further lines of server.env."""
        return {}

    def configure(self, options):
        """Called with the parsed command line before the configuration is checked: a
        profile whose form an option chooses (its process_model, say) sets it here."""

    def template(self, *parts):
        return os.path.join(DEPLOY_DIR, *parts)

    def rendered(self, fields, *parts):
        """The text of the template deploy/PARTS... rendered with FIELDS."""
        from ..render import render_template
        return render_template(self.template(*parts), fields)

    def check(self, config):
        pass

    def prepare(self, config, run):
        pass

    def start(self, config, run, supervisor):
        raise NotImplementedError

    def install(self, config, target, options):
        from ..errors import Refused
        raise Refused(f"{self.name} has no install mode yet")


def profile(name):
    from ..errors import Refused
    if name not in REGISTRY:
        raise Refused(f"no such recipe {name!r}; the recipes are: {', '.join(sorted(REGISTRY))}")
    module, cls = REGISTRY[name]
    return getattr(importlib.import_module(f"{__name__}.{module}"), cls)()
