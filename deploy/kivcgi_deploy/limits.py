"""The resource limits of every program process.

The memory limit is an address-space limit (RLIMIT_AS): it keeps one request from taking
the machine's memory, and a request that reaches it is answered with the bare 500. But it
must never be reached while a body is parsed: the JSON parser cannot be trusted to fail
cleanly while its buffers grow, so only the later phases (building the replies) may run
out. The worst bodies measured (a batch of many empty objects) need about 84 bytes of
address space per byte of body; 128 bytes per byte leaves a margin of 1.5, and 64 MiB is
the process itself and the replies of small requests. So:

    memory limit >= 64 MiB + 128 x body limit

A smaller --memory-limit is taken with a warning. The CPU-time limit counts a process's
whole life: for a process per request it bounds one request (default 10 s), for a
long-lived FastCGI process it bounds the process, which is started again when it reaches
the limit (default 300 s)."""

import collections

MIB = 1 << 20
DEFAULT_PROCESS_LIMIT = 64
DEFAULT_CPU_LIMIT = {"cgi": 10, "fastcgi": 300}
OPEN_FILES = 1024

Limits = collections.namedtuple("Limits", "memory cpu processes open_files")

# What a client may hold of a server. The request's head (request line and headers) must
# have arrived within HEADER_DEADLINE seconds of the connection, as a whole, however it
# trickles in; its body within body_deadline() seconds after it. A server that can count
# connections by client address keeps each address to CONNECTIONS_PER_ADDRESS, so that the
# slow connections of one address never shut out another.
HEADER_DEADLINE = 10
CONNECTIONS_PER_ADDRESS = 64
BODY_DEADLINE_BASE = 10
BODY_BYTES_PER_SECOND = 65536


def body_deadline(length):
    """Seconds for the whole of a body of LENGTH bytes (or of any body up to a limit of
    LENGTH): 10, and 1 more for every 64 KiB of it."""
    return BODY_DEADLINE_BASE + length // BODY_BYTES_PER_SECOND


def safe_memory_limit(body_limit):
    return 64 * MIB + 128 * body_limit


def program_limits(options, process_model, warn):
    """The Limits of the programs for OPTIONS (--memory-limit, --cpu-limit,
    --process-limit, --body-limit) and the process model ("cgi" or "fastcgi"); WARN is
    called with the text of a warning."""
    safe = safe_memory_limit(options.body_limit)
    memory = options.memory_limit if options.memory_limit is not None else safe
    if memory < safe:
        warn(f"warning: --memory-limit {memory} is below {safe}, what parsing a body of "
             f"--body-limit {options.body_limit} bytes may need; such a body can then crash "
             "the program while it is parsed")
    cpu = options.cpu_limit if options.cpu_limit is not None else DEFAULT_CPU_LIMIT[process_model]
    processes = options.process_limit if options.process_limit is not None \
        else DEFAULT_PROCESS_LIMIT
    return Limits(memory, cpu, processes, OPEN_FILES)


def prlimit_argv(limits, cpu=True):
    """The prlimit(1) words that start a program under LIMITS (no core files)."""
    argv = ["prlimit", f"--as={limits.memory}", f"--nproc={limits.processes}", "--core=0",
            f"--nofile={limits.open_files}"]
    if cpu:
        argv.append(f"--cpu={limits.cpu}")
    return argv + ["--"]


def shell_lines(limits, cpu=True):
    """The sh(1) lines that put LIMITS on the shell and the program it then execs, for a
    server that runs each CGI program through a handler script; dash and bash alike."""
    lines = [f"ulimit -v {limits.memory // 1024} || exit 1",
             "ulimit -c 0 || exit 1",
             f"ulimit -n {limits.open_files} || exit 1",
             "# The number of processes: -u in bash, -p in dash.",
             f"ulimit -u {limits.processes} 2>/dev/null || ulimit -p {limits.processes} || "
             "exit 1"]
    if cpu:
        lines.append(f"ulimit -t {limits.cpu} || exit 1")
    return lines
