# Shared part of the start scripts of the sudo recipes (deploy/lighttpd-sudo/run,
# deploy/busybox-sudo/run). Sourced by bash; not run on its own.
#
# It reads the options every start script takes, checks the deployer's account list,
# renders the sudo policy and the run-as step of deploy/common into the run directory,
# picks a free port, writes DIR/server.env, and stops every process it started by its PID.
#
# A recipe sets, before it calls parse_options:
#   recipe        its name ("lighttpd-sudo"), used in messages and in the policy's aliases
#   usage_extra   its own options, for the usage text
#   recipe_option a function called with an option the common parser does not know; it
#                 returns the number of words it took (1 or 2), or 0 for an unknown option
# and then calls, in this order: parse_options "$@", prepare_run_dir, load_accounts,
# and (CGI forms) render_run_as NAME PROGRAM and render_sudoers, install_sudoers, preflight.

here_common=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PATH=$PATH:/usr/sbin:/sbin

die() { echo "$recipe: $*" >&2; exit 1; }
say() { echo "$recipe: $*" >&2; }

# The CGI variables the run-as step hands to the program. The rest of the server's
# environment, and every HTTP_* variable (which the client chooses), is dropped by sudo.
KEPT_CGI_VARIABLES="GATEWAY_INTERFACE SERVER_PROTOCOL SERVER_SOFTWARE REQUEST_METHOD CONTENT_LENGTH CONTENT_TYPE SCRIPT_NAME REMOTE_ADDR REMOTE_USER AUTH_TYPE"

usage() {
    cat >&2 <<EOF
usage: deploy/$recipe/run --run-dir DIR --accounts FILE --program [NAME=]PATH... --htpasswd FILE
         [--port N] [--server-name NAME]... [--body-limit BYTES] [--no-content-type-check]
         [--env NAME=VALUE]... [--service-user USER] [--memory-limit BYTES]
         [--cpu-limit SECONDS] [--process-limit N] [--page DIR] [--bind-sudoers] [--once]
$usage_extra
EOF
    exit 2
}

# True while the process exists and has not exited (a zombie counts as gone).
alive() {
    kill -0 "$1" 2>/dev/null || return 1
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [ "$state" != Z ]
}

parse_options() {
    run_dir="" accounts_file="" htpasswd="" port="" page="" once=0 bind_sudoers=0
    content_type_check=1 body_limit=1048576 service_user=www-data
    memory_limit="" cpu_limit=10 process_limit=64
    program_names=() program_paths=() server_names=() env_pairs=()
    local taken
    while [ $# -gt 0 ]; do
        case $1 in
        --run-dir) [ $# -ge 2 ] || usage; run_dir=$2; shift 2 ;;
        --accounts) [ $# -ge 2 ] || usage; accounts_file=$2; shift 2 ;;
        --htpasswd) [ $# -ge 2 ] || usage; htpasswd=$2; shift 2 ;;
        --program)
            [ $# -ge 2 ] || usage
            case $2 in
            *=*) program_names+=("${2%%=*}"); program_paths+=("${2#*=}") ;;
            *) program_names+=(device); program_paths+=("$2") ;;
            esac
            shift 2
            ;;
        --page) [ $# -ge 2 ] || usage; page=$2; shift 2 ;;
        --port) [ $# -ge 2 ] || usage; port=$2; shift 2 ;;
        --server-name) [ $# -ge 2 ] || usage; server_names+=("$2"); shift 2 ;;
        --body-limit) [ $# -ge 2 ] || usage; body_limit=$2; shift 2 ;;
        --no-content-type-check) content_type_check=0; shift ;;
        --env) [ $# -ge 2 ] || usage; env_pairs+=("$2"); shift 2 ;;
        --service-user) [ $# -ge 2 ] || usage; service_user=$2; shift 2 ;;
        --memory-limit) [ $# -ge 2 ] || usage; memory_limit=$2; shift 2 ;;
        --cpu-limit) [ $# -ge 2 ] || usage; cpu_limit=$2; shift 2 ;;
        --process-limit) [ $# -ge 2 ] || usage; process_limit=$2; shift 2 ;;
        --bind-sudoers) bind_sudoers=1; shift ;;
        --once) once=1; shift ;;
        -h | --help) usage ;;
        *)
            taken=0
            if declare -F recipe_option >/dev/null; then
                recipe_option "$@" && taken=0 || taken=$?
            fi
            [ "$taken" -gt 0 ] || { echo "$recipe: unknown option: $1" >&2; usage; }
            shift "$taken"
            ;;
        esac
    done
    [ -n "$run_dir" ] || die "--run-dir is missing"
    [ -n "$accounts_file" ] || die "--accounts is missing"
    [ -n "$htpasswd" ] || die "--htpasswd is missing"
    [ ${#program_names[@]} -gt 0 ] || die "--program is missing"
    [ "$(id -u)" -eq 0 ] || die "must be started as root: it switches users and binds the sudo policy"
    [[ $body_limit =~ ^[1-9][0-9]{0,11}$ ]] || die "--body-limit needs a number of bytes"
    [[ $cpu_limit =~ ^[1-9][0-9]{0,5}$ ]] || die "--cpu-limit needs a number of seconds"
    [[ $process_limit =~ ^[1-9][0-9]{0,5}$ ]] || die "--process-limit needs a number"
    [ -z "$port" ] || [[ $port =~ ^[1-9][0-9]{0,4}$ && $port -le 65535 ]] || die "--port needs a port number"
    # The parse of a body at the body limit must never run out of memory: the parser cannot
    # be trusted to fail cleanly while its buffers grow. The worst bodies (a batch of many
    # empty objects) need about 84 bytes of address space per byte of body; 128 bytes per
    # byte leaves a margin of 1.5, and 64 MiB is the program itself and the replies of
    # small requests. A reply too large for the limit is answered with the bare 500.
    safe_memory=$((64 * 1048576 + 128 * body_limit))
    [ -n "$memory_limit" ] || memory_limit=$safe_memory
    [[ $memory_limit =~ ^[1-9][0-9]{0,14}$ ]] || die "--memory-limit needs a number of bytes"
    [ "$memory_limit" -ge "$safe_memory" ] ||
        say "warning: --memory-limit $memory_limit is below $safe_memory, what parsing a body of --body-limit $body_limit bytes may need; such a body can then crash the program while it is parsed"
    local name pair
    for name in "${program_names[@]}"; do
        [[ $name =~ ^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$ ]] || die "bad program name: $name"
    done
    for pair in "${env_pairs[@]}"; do
        [[ ${pair%%=*} =~ ^[A-Za-z_][A-Za-z0-9_]*$ && $pair == *=* ]] || die "--env needs NAME=VALUE: $pair"
        # Values go into double-quoted strings of the configurations and the policy.
        case ${pair#*=} in *['"\$`,:']* | *[[:cntrl:]]*) die "--env value must not hold \" \\ \$ \` , : or control characters: $pair" ;; esac
        case " $KEPT_CGI_VARIABLES " in *" ${pair%%=*} "*) die "--env must not set the CGI variable ${pair%%=*}" ;; esac
    done
    for name in "${server_names[@]}"; do
        [[ $name =~ ^[A-Za-z0-9.-]+(:[0-9]+)?$|^\[[0-9A-Fa-f:.]+\](:[0-9]+)?$ ]] || die "bad server name: $name"
    done
    id -u "$service_user" >/dev/null 2>&1 || die "no such service user: $service_user"
    [ "$(id -u "$service_user")" -ne 0 ] || die "the service user must not be root"
    service_group=$(id -gn "$service_user")
}

# The run directory: owned by root and not writable by the service user or the accounts;
# only log/ and tmp/ belong to the service user.
prepare_run_dir() {
    mkdir -p "$run_dir"
    run_dir=$(cd "$run_dir" && pwd)
    case $run_dir in *[!A-Za-z0-9/._-]*) die "the run directory's path must hold only letters, digits and / . _ -" ;; esac
    [ ${#run_dir} -le 80 ] || die "the run directory's path is too long for the sockets in it"
    [ -z "$(ls -A "$run_dir")" ] || die "$run_dir is not empty"
    chown root:root "$run_dir"
    chmod 0755 "$run_dir"
    install -d -o root -g root -m 0755 "$run_dir/conf" "$run_dir/bin" "$run_dir/docroot"
    install -d -o "$service_user" -g "$service_group" -m 0750 "$run_dir/log"
    install -d -o "$service_user" -g "$service_group" -m 0700 "$run_dir/tmp"
    install -d -o root -g "$service_group" -m 0750 "$run_dir/sockets"
    install -o root -g "$service_group" -m 0640 "$htpasswd" "$run_dir/conf/htpasswd" ||
        die "cannot read the password file $htpasswd"
    local i path
    for i in "${!program_paths[@]}"; do
        path=$(realpath -e "${program_paths[$i]}") || die "no such program: ${program_paths[$i]}"
        [ -f "$path" ] && [ -x "$path" ] || die "not an executable file: $path"
        program_paths[$i]=$path
    done
    if [ -n "$page" ]; then
        page=$(realpath -e "$page") || die "no such page directory: $page"
        [ -d "$page" ] || die "not a directory: $page"
    fi
}

# Login names only: no "#uid" forms, no options, nothing that needs quoting.
valid_name() { [[ $1 =~ ^[a-z_][a-z0-9_-]{0,31}$ ]]; }

# The deployer's account list: one name a line, # comments. Every account must exist and
# be an ordinary account (UID_MIN..UID_MAX of /etc/login.defs); root, the system accounts and
# "nobody" are refused, as is the service user itself.
load_accounts() {
    [ -r "$accounts_file" ] || die "cannot read the account list $accounts_file"
    local uid_min uid_max line name uid
    uid_min=$(awk '$1 == "UID_MIN" {print $2}' /etc/login.defs 2>/dev/null)
    uid_max=$(awk '$1 == "UID_MAX" {print $2}' /etc/login.defs 2>/dev/null)
    uid_min=${uid_min:-1000} uid_max=${uid_max:-60000}
    accounts=()
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%%#*}
        read -r name _ <<<"$line" || true
        [ -n "$name" ] || continue
        valid_name "$name" || die "not a login name: $name"
        uid=$(id -u "$name" 2>/dev/null) || die "no such account: $name"
        [ "$uid" -ge "$uid_min" ] && [ "$uid" -le "$uid_max" ] ||
            die "refused: $name (uid $uid) is root or a system account (UID_MIN $uid_min, UID_MAX $uid_max)"
        [ "$name" != "$service_user" ] || die "refused: $name is the service user"
        accounts+=("$name")
    done <"$accounts_file"
    [ ${#accounts[@]} -gt 0 ] || die "the account list $accounts_file names no account"
    printf '%s\n' "${accounts[@]}" >"$run_dir/conf/accounts"
    chmod 0644 "$run_dir/conf/accounts"
}

# Fails when USER (with its groups) could write PATH or a directory above it. A sticky
# directory such as /tmp counts only when USER owns the entry below it (nobody else's entry
# can be renamed or removed there).
not_writable_by() {
    local user=$1 path=$2 child="" uid
    uid=$(id -u "$user")
    while :; do
        if setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- test -w "$path" 2>/dev/null &&
            ! { [ -n "$child" ] && [ -k "$path" ] && [ "$(stat -c %u "$child")" != "$uid" ]; }; then
            die "$path is writable by $user: programs and their directories must not be"
        fi
        [ "$path" != / ] || break
        child=$path
        path=$(dirname "$path")
    done
}

check_programs_not_writable() {
    local path user
    for path in "${program_paths[@]}"; do
        for user in "$service_user" "${accounts[@]}"; do
            not_writable_by "$user" "$path"
        done
    done
}

# The run-as step for program NAME at PATH: bin/NAME, which the server runs as its CGI
# program. Extra lines of shell (the checks a server cannot make itself) come from
# run_as_checks, a variable the recipe may set.
render_run_as() {
    local name=$1 path=$2 out=$run_dir/bin/$1 line
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
        @CHECKS@) printf '%s\n' "${run_as_checks:-}" ;;
        *)
            line=${line//@PROGRAM@/$path}
            line=${line//@ACCOUNTS@/$run_dir/conf/accounts}
            printf '%s\n' "$line"
            ;;
        esac
    done <"$here_common/run-as.in" >"$out"
    chown root:root "$out"
    chmod 0755 "$out"
}

# The sudo policy: the service user may run exactly these programs (pinned by their SHA-256
# digest, with no arguments) as exactly the listed accounts, with the kept CGI variables
# and the resource limits; nothing else.
render_sudoers() {
    local tag runas="" cmnds="" name i digest keep=$KEPT_CGI_VARIABLES pair line
    tag=$(echo "$recipe" | tr 'a-z-' 'A-Z_')
    for name in "${accounts[@]}"; do runas+="${runas:+, }$name"; done
    for i in "${!program_paths[@]}"; do
        digest=$(sha256sum "${program_paths[$i]}" | cut -d' ' -f1)
        cmnds+="${cmnds:+, }sha256:$digest ${program_paths[$i]} \"\""
    done
    for pair in "${env_pairs[@]}"; do keep+=" ${pair%%=*}"; done
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line//@TAG@/$tag}
        line=${line//@SERVICE_USER@/$service_user}
        line=${line//@RUNAS@/$runas}
        line=${line//@COMMANDS@/$cmnds}
        line=${line//@KEEP@/$keep}
        line=${line//@MEMORY_LIMIT@/$memory_limit}
        line=${line//@CPU_LIMIT@/$cpu_limit}
        line=${line//@PROCESS_LIMIT@/$process_limit}
        printf '%s\n' "$line"
    done <"$here_common/sudoers.in" >"$run_dir/conf/sudoers"
    chown root:root "$run_dir/conf/sudoers"
    chmod 0440 "$run_dir/conf/sudoers"
    visudo -c -q -f "$run_dir/conf/sudoers" >&2 || die "the rendered sudo policy does not parse: $run_dir/conf/sudoers"
}

# --bind-sudoers puts the rendered policy in place of /etc/sudoers, and only inside a
# private mount namespace (the tests' unshare -m), never for the whole machine. Without
# it, the deployer installs conf/sudoers as a file of /etc/sudoers.d (see README.md).
install_sudoers() {
    if [ "$bind_sudoers" -eq 1 ]; then
        [ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
            die "--bind-sudoers works only inside a private mount namespace (unshare -m)"
        mount --bind "$run_dir/conf/sudoers" /etc/sudoers || die "cannot bind the sudo policy"
        bound_sudoers=1
    fi
}

# Each account once through the run-as step's sudo call, as the service user, with a GET:
# the program answers without running a handler. Fails unless the policy is in effect.
preflight() {
    local name account reply
    for name in "${program_names[@]}"; do
        for account in "${accounts[@]}"; do
            reply=$(cd / && setpriv --reuid="$service_user" --regid="$service_group" --init-groups -- \
                env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET \
                /usr/bin/sudo -n -u "$account" -- "${program_paths[$(program_index "$name")]}" \
                </dev/null 2>"$run_dir/log/preflight.err") || true
            [[ $reply == "Status: "* ]] || {
                cat "$run_dir/log/preflight.err" >&2
                die "the sudo policy does not let $service_user run $name as $account: install $run_dir/conf/sudoers (README.md), or use --bind-sudoers in a private mount namespace"
            }
        done
    done
}

program_index() {
    local i
    for i in "${!program_names[@]}"; do
        [ "${program_names[$i]}" != "$1" ] || { echo "$i"; return; }
    done
    return 1
}

# True when something accepts connections on 127.0.0.1:PORT. It is sent a whole request, so
# that a server with a process per connection does not keep one waiting for it.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'HEAD / HTTP/1.0\r\n\r\n' >&3) 2>/dev/null; }

# The PIDs of the children of PID.
children_of() {
    { cat /proc/[0-9]*/stat 2>/dev/null || true; } |
        awk -v parent="$1" '{ pid = $1; sub(/^.*\) /, ""); if ($2 == parent) print pid }'
}

# A port nobody listens on (the server's bind decides; callers retry on a race).
free_port() {
    local candidate
    for _ in $(seq 1 50); do
        candidate=$((20000 + RANDOM % 30000))
        listening "$candidate" || { echo "$candidate"; return; }
    done
    die "no free port found"
}

# The Host names the server answers: --server-name (a name without a port also with
# :PORT, as a browser sends it for this port), or by default the listen address. Lower case:
# the form lighttpd compares with; BusyBox's check compares exactly.
host_names() {
    local name
    if [ ${#server_names[@]} -gt 0 ]; then
        for name in "${server_names[@]}"; do
            name=$(tr 'A-Z' 'a-z' <<<"$name")
            printf '%s\n' "$name"
            [[ $name == *:[0-9]* && $name != *]* ]] || [[ $name == *]:[0-9]* ]] || printf '%s\n' "$name:$port"
        done
    else
        printf '%s\n' 127.0.0.1 "127.0.0.1:$port"
    fi
}

# Processes started by the script, stopped by PID at the end: with SIGTERM, or at once with
# SIGKILL those in killed_pids and their children (unshare, which ignores SIGTERM, and the
# first process of its PID namespace, whose end ends everything in the namespace).
started_pids=()
killed_pids=()
bound_sudoers=0
stop_all() {
    local pid i
    local first=()
    for pid in "${killed_pids[@]}"; do first+=("$pid" $(children_of "$pid")); done
    for pid in "${first[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    # A server's own children (BusyBox httpd: one per connection) are stopped with it.
    for pid in "${started_pids[@]}"; do
        started_pids+=($(children_of "$pid"))
    done
    for pid in "${started_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for i in $(seq 1 50); do
        local left=0
        for pid in "${started_pids[@]}"; do alive "$pid" && left=1; done
        [ "$left" -eq 1 ] || break
        sleep 0.1
    done
    for pid in "${started_pids[@]}"; do
        alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
    done
    if [ "$bound_sudoers" -eq 1 ]; then
        umount /etc/sudoers 2>/dev/null || true
        bound_sudoers=0
    fi
    started_pids=() killed_pids=()
}

# Waits (bounded) until something listens on 127.0.0.1:PORT, or PID has gone.
wait_listening() {
    local pid=$1
    for _ in $(seq 1 100); do
        alive "$pid" || return 1
        listening "$port" && return 0
        sleep 0.05
    done
    return 1
}

write_server_env() {
    {
        echo "PORT=$port"
        echo "PID=$$"
        echo "URL=http://127.0.0.1:$port"
        echo "SERVER_PID=$1"
        echo "API_PATH=${api_prefix:-/api}/${program_names[0]}"
    } >"$run_dir/server.env.tmp"
    mv "$run_dir/server.env.tmp" "$run_dir/server.env"
    echo "http://127.0.0.1:$port"
}

# --once: one getSupportedVersions request with the credentials user:password in ONCE_AUTH
# (from the environment, handed to curl on its standard input, never on a command line);
# prints the reply. Right is the version list, or without ONCE_AUTH a 401 with a Basic
# challenge.
once_request() {
    local reply status url="http://127.0.0.1:$port${api_prefix:-/api}/${program_names[0]}"
    local args=(--noproxy '*' -sS -m 20 -D "$run_dir/log/once.headers" -w '\n%{http_code}'
        -H 'Content-Type: application/json'
        --data-binary '{"apiVersion": "1.0", "context": "once", "method": "getSupportedVersions"}')
    if [ -n "${ONCE_AUTH:-}" ]; then
        reply=$(printf 'user = "%s"\n' "$ONCE_AUTH" | curl -K - "${args[@]}" "$url") || return 1
    else
        reply=$(curl "${args[@]}" "$url") || return 1
    fi
    printf '%s\n' "$reply"
    status=${reply##*$'\n'}
    if [ -n "${ONCE_AUTH:-}" ]; then
        [ "$status" = 200 ] && [[ $reply == *'"context": "once", "method": "getSupportedVersions", "data": '* ]]
    else
        [ "$status" = 401 ] && grep -qi '^WWW-Authenticate: Basic' "$run_dir/log/once.headers"
    fi
}

# Runs in the foreground until SIGTERM or SIGINT (or, with --once, for one request).
serve_until_stopped() {
    local server_pid=$1 rc=0
    if [ "$once" -eq 1 ]; then
        once_request || rc=1
        stop_all
        exit "$rc"
    fi
    trap 'stop_all; exit 0' TERM INT
    while alive "$server_pid"; do
        [ -z "${supervise:-}" ] || "$supervise"
        sleep 1 &
        wait $! || true
    done
    say "the server has stopped"
    stop_all
    exit 1
}
