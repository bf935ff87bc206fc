/*
 * kivcgi-spawn - runs CGI programs the way a web server does, one fresh process per request,
 * and times them side by side.
 *
 *   kivcgi-spawn --body FILE [--rounds N] [--requests N] [--blocks] [--warmup N]
 *                [--env NAME=VALUE]... [--save DIR] LABEL=PROGRAM...
 *
 * Each request is a new process (posix_spawn) with a CGI environment (REQUEST_METHOD POST,
 * CONTENT_LENGTH of the body, and the usual server variables), the body written to its
 * standard input through a pipe and the reply read from its standard output through another,
 * as mod_cgi does. The programs take turns request by request: a round is --requests turns,
 * in each of which every program serves one request, in an order that rotates from turn to
 * turn, so that a change in the machine's load falls on all of them alike. With --blocks,
 * each program serves its --requests requests of a round in a row instead (in an order that
 * rotates from round to round): each then runs as it would on its own, its caches warm, and
 * a large program does not slow down a small one that runs right after it.
 *
 * Output, one line per program and round, tab-separated:
 *   LABEL  ROUND  MICROSECONDS-PER-REQUEST  PEAK-RSS-KIB  CPU-MICROSECONDS-PER-REQUEST
 * where the time is wall time (start to reap), the peak RSS is the largest ru_maxrss of the
 * round's processes and the CPU time is the processes' own user and system time. Every reply of a
 * program must equal its first one byte for byte, and every process must exit with status
 * 0; otherwise the run fails (exit status 1). --save DIR writes each program's reply to
 * DIR/LABEL.reply.
 */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_PROGRAMS 16
#define MAX_ENV 64

struct program {
    const char *label;
    const char *path;
    uint64_t first_hash;
    size_t first_length;
};

/* What a request wrote: its length and a hash of its bytes, so that the driver keeps no
 * reply in memory (see the note on ru_maxrss in serve()). */
struct reply {
    size_t length;
    uint64_t hash;
};

static void die(const char *what) {
    perror(what);
    exit(2);
}

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static void hash_bytes(struct reply *r, const char *bytes, size_t size) {
    for (size_t i = 0; i < size; i++) {
        r->hash ^= (unsigned char)bytes[i];
        r->hash *= 0x100000001b3ull; /* FNV-1a */
    }
    r->length += size;
}

/*
 * One request: a fresh process of `path`, the body streamed from `body_fd` to its standard
 * input, the reply hashed (and copied to `save_fd` unless it is -1). Returns the process's
 * wait status; its peak RSS goes to *maxrss_kib and its CPU time (user and system, in
 * microseconds) to *cpu_us.
 *
 * posix_spawn starts the child in this process's memory (vfork), and Linux carries the
 * high-water RSS of the memory that exec replaces into the child's ru_maxrss. The driver
 * therefore holds neither the body nor the replies: it stays at about 1.5 MiB, and the
 * ru_maxrss of a program that needs more than that is the program's own.
 */
static int serve(const char *path, char *const envp[], int body_fd, size_t body_length, int save_fd,
                 struct reply *reply, long *maxrss_kib, double *cpu_us) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        die("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char *const argv[] = {(char *)path, NULL};
    pid_t pid;
    int rc = posix_spawn(&pid, path, &actions, NULL, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        die(path);
    }
    close(in[0]);
    close(out[1]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    *reply = (struct reply){0, 0xcbf29ce484222325ull};
    static char chunk[65536], pending[65536];
    size_t sent = 0, pending_at = 0, pending_length = 0;
    int to_child = in[1];
    if (body_length == 0) {
        close(to_child);
        to_child = -1;
    }
    for (;;) {
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
        if (poll(fds, to_child >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        if (to_child >= 0 && fds[1].revents) {
            if (pending_at == pending_length) {
                size_t want =
                    body_length - sent < sizeof pending ? body_length - sent : sizeof pending;
                ssize_t got = pread(body_fd, pending, want, (off_t)sent);
                if (got <= 0)
                    die("pread");
                pending_at = 0;
                pending_length = (size_t)got;
            }
            ssize_t n = write(to_child, pending + pending_at, pending_length - pending_at);
            if (n > 0) {
                pending_at += (size_t)n;
                sent += (size_t)n;
            }
            if ((n < 0 && errno != EAGAIN) || sent == body_length) {
                close(to_child); /* done, or the child stopped reading (EPIPE) */
                to_child = -1;
            }
        }
        if (fds[0].revents) {
            ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            hash_bytes(reply, chunk, (size_t)n);
            if (save_fd >= 0 && write(save_fd, chunk, (size_t)n) != n)
                die("write");
        }
    }
    if (to_child >= 0)
        close(to_child);
    close(out[0]);
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            die("wait4");
    *maxrss_kib = usage.ru_maxrss;
    *cpu_us = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
              (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    return status;
}

static void usage(void) {
    fprintf(stderr, "usage: kivcgi-spawn --body FILE [--rounds N] [--requests N] [--blocks]"
                    " [--warmup N] [--env NAME=VALUE]... [--save DIR] LABEL=PROGRAM...\n");
    exit(2);
}

int main(int argc, char **argv) {
    const char *body_path = NULL, *save_dir = NULL;
    int rounds = 11, requests = 10, warmup = 2, blocks = 0;
    struct program programs[MAX_PROGRAMS];
    int count = 0;
    char *envp[MAX_ENV + 16];
    int envc = 0;
    char *extra[MAX_ENV];
    int extrac = 0;

    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(arg, "--body") == 0 && value)
            body_path = argv[++i];
        else if (strcmp(arg, "--rounds") == 0 && value)
            rounds = atoi(argv[++i]);
        else if (strcmp(arg, "--requests") == 0 && value)
            requests = atoi(argv[++i]);
        else if (strcmp(arg, "--warmup") == 0 && value)
            warmup = atoi(argv[++i]);
        else if (strcmp(arg, "--blocks") == 0)
            blocks = 1;
        else if (strcmp(arg, "--save") == 0 && value)
            save_dir = argv[++i];
        else if (strcmp(arg, "--env") == 0 && value && extrac < MAX_ENV)
            extra[extrac++] = argv[++i];
        else if (arg[0] != '-' && strchr(arg, '=') && count < MAX_PROGRAMS) {
            char *copy = strdup(arg);
            char *eq = strchr(copy, '=');
            *eq = '\0';
            programs[count++] = (struct program){copy, eq + 1, 0, 0};
        } else
            usage();
    }
    if (body_path == NULL || count == 0 || rounds < 1 || requests < 1)
        usage();

    int body_fd = open(body_path, O_RDONLY | O_CLOEXEC);
    struct stat body_stat;
    if (body_fd < 0 || fstat(body_fd, &body_stat) != 0)
        die(body_path);
    size_t body_length = (size_t)body_stat.st_size;

    static char content_length[64];
    snprintf(content_length, sizeof content_length, "CONTENT_LENGTH=%zu", body_length);
    envp[envc++] = "GATEWAY_INTERFACE=CGI/1.1";
    envp[envc++] = "SERVER_PROTOCOL=HTTP/1.1";
    envp[envc++] = "SERVER_SOFTWARE=kivcgi-spawn";
    envp[envc++] = "SERVER_NAME=127.0.0.1";
    envp[envc++] = "SERVER_PORT=80";
    envp[envc++] = "REMOTE_ADDR=127.0.0.1";
    envp[envc++] = "SCRIPT_NAME=/api/device";
    envp[envc++] = "REQUEST_URI=/api/device";
    envp[envc++] = "REQUEST_METHOD=POST";
    envp[envc++] = "CONTENT_TYPE=application/json";
    envp[envc++] = content_length;
    envp[envc++] = "PATH=/usr/local/bin:/usr/bin:/bin";
    for (int i = 0; i < extrac; i++)
        envp[envc++] = extra[i];
    envp[envc] = NULL;

    signal(SIGPIPE, SIG_IGN);
    struct reply reply;
    int failed = 0;

    /* Warm-up: the first request of each program is the reference reply (saved with
     * --save); every later one must equal it. */
    for (int p = 0; p < count; p++) {
        for (int w = 0; w < (warmup > 0 ? warmup : 1); w++) {
            int save_fd = -1;
            if (w == 0 && save_dir != NULL) {
                char path[4096];
                snprintf(path, sizeof path, "%s/%s.reply", save_dir, programs[p].label);
                save_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (save_fd < 0)
                    die(path);
            }
            long rss;
            double cpu;
            int status =
                serve(programs[p].path, envp, body_fd, body_length, save_fd, &reply, &rss, &cpu);
            if (save_fd >= 0)
                close(save_fd);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "kivcgi-spawn: %s: exit status %d\n", programs[p].label,
                        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                failed = 1;
            }
            if (w == 0) {
                programs[p].first_hash = reply.hash;
                programs[p].first_length = reply.length;
            } else if (reply.hash != programs[p].first_hash ||
                       reply.length != programs[p].first_length) {
                fprintf(stderr, "kivcgi-spawn: %s: a reply differs from the first\n",
                        programs[p].label);
                failed = 1;
            }
        }
    }
    if (failed)
        return 1;

    /* A turn is one request of each program; in blocks, a round is one turn in which each
     * program serves all its requests in a row. */
    const int turns = blocks ? 1 : requests, in_a_row = blocks ? requests : 1;
    for (int round = 0; round < rounds; round++) {
        double wall[MAX_PROGRAMS] = {0}, cpu_total[MAX_PROGRAMS] = {0};
        long peak[MAX_PROGRAMS] = {0};
        for (int turn = 0; turn < turns; turn++) {
            for (int k = 0; k < count; k++) {
                int index = (k + round + turn) % count;
                struct program *p = &programs[index];
                for (int r = 0; r < in_a_row; r++) {
                    long rss;
                    double cpu;
                    double start = now_us();
                    int status = serve(p->path, envp, body_fd, body_length, -1, &reply, &rss, &cpu);
                    wall[index] += now_us() - start;
                    cpu_total[index] += cpu;
                    if (rss > peak[index])
                        peak[index] = rss;
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
                        reply.length != p->first_length || reply.hash != p->first_hash) {
                        fprintf(stderr, "kivcgi-spawn: %s: a reply differs from the first\n",
                                p->label);
                        failed = 1;
                    }
                }
            }
        }
        for (int k = 0; k < count; k++)
            printf("%s\t%d\t%.2f\t%ld\t%.2f\n", programs[k].label, round, wall[k] / requests,
                   peak[k], cpu_total[k] / requests);
        fflush(stdout);
    }
    return failed;
}
