"""kivcgi-deploy: the one core of every deployment recipe of libkivcgijson.

Every rule the recipes share lives here once, in the module named after it:

    options       the command line and the checks of its values
    accounts      the account list (names byte for byte, the ordinary-account range)
    guard         paths no served or service account may own or write
    copies        a program's own libraries; copies of both that others can reach
    passwords     the password-file formats each server verifies
    limits        the memory rule and the other limits of program processes
    environment   the programs' environment
    ports         free ports
    tools         the programs a profile runs, found in the system's directories
    supervisor    starting, restarting and stopping processes (run mode)
    fastcgi       one FastCGI process per program and account (run mode)
    sudo          the run-as step and its sudo policy (servers that run CGI as one user)
    render        templates
    runmode       run mode: the run directory, server.env, --once
    installmode   install mode: files for the system's server and service manager
    profiles/     one module per server: its templates and what differs
"""
