"""kivcgi-deploy: the one core of every deployment recipe of libkivcgijson.

Every rule the recipes share lives here once, in the module named after it:

    options       the command line and the checks of its values
    config        the checked configuration every profile renders from
    accounts      the account list (names byte for byte, the ordinary-account range), the
                  user databases of this machine or of a staging root
    guard         paths no served or service account may own or write
    copies        the libraries a program loads from its build tree, and copies of both
    passwords     the password-file formats each server verifies
    limits        the memory rule and the other limits of program processes
    environment   the programs' environment
    ports         free ports
    tools         the programs the core runs (servers, their checkers) and their logs
    supervisor    starting, restarting and stopping processes (run mode)
    fastcgi       one FastCGI process per program and account (run mode)
    sudo          the run-as step and its sudo policy (the sudo recipes)
    render        templates
    runmode       run mode: the run directory, the server's start, server.env, --once
    installmode   install mode: files for the system's server and service manager
    errors        the two ways a deployment fails, and their exit statuses
    profiles/     one module per server: its templates and what differs
"""
