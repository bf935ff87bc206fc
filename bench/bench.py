#!/usr/bin/python3
"""Helpers of bench/run: the request bodies, and the report (tables, goals, plot data).

  bench.py bodies OUT QUICK        writes OUT/bodies/*.json
  bench.py report OUT QUICK        reads OUT/results/*, prints the tables and writes
                                   OUT/report.txt and OUT/batch-ENV.dat (bench/batch.gp)

Only the Python standard library is used.
"""
import glob
import json
import math
import os
import re
import statistics
import sys

DEVICE_INFO = {"apiVersion": "2.0", "context": "bench", "method": "getDeviceInfo", "params": {}}
SUPPORTED_VERSIONS = {"apiVersion": "2.0", "method": "getSupportedVersions"}
ENVS = ("asis", "groups")
ENV_NAMES = {"asis": "as is", "groups": "role groups present"}


def text(value):
    """The JSON text form of the library's replies: ", " and ": ", UTF-8 unescaped."""
    return json.dumps(value, ensure_ascii=False)


def batch_sizes(quick):
    return [1, 10, 100] if quick else [1, 10, 100, 1000, 10000, 100000]


def memory_sizes(quick):
    return [1] if quick else [1, 16, 64]


def echo_body(size):
    """An echo request of `size` bytes whose params is an array of 1000-byte strings (a blob
    uploaded in pieces): the parsed tree is about as large as the text."""
    head = '{"apiVersion": "2.0", "method": "echo", "params": ['
    tail = "]}"
    item = text("x" * 998)  # 1000 bytes with the quotes
    count = max(1, (size - len(head) - len(tail) + 2) // (len(item) + 2))
    body = head + ", ".join([item] * count) + tail
    pad = size - len(body)
    if pad > 0:  # make it exact: lengthen the last string
        body = body[: -len(tail) - 1] + "x" * pad + body[-len(tail) - 1 :]
    return body


def write_bodies(out, quick):
    bodies = os.path.join(out, "bodies")
    os.makedirs(bodies, exist_ok=True)

    def put(name, body):
        with open(os.path.join(bodies, name), "w", encoding="utf-8") as f:
            f.write(body)

    put("getSupportedVersions.json", text(SUPPORTED_VERSIONS))
    put("getDeviceInfo.json", text(DEVICE_INFO))
    for n in batch_sizes(quick):
        put(f"batch-{n}.json", text([DEVICE_INFO] * n))
    put("echo-tiny.json", text({"apiVersion": "2.0", "method": "echo", "params": ["x"]}))
    for mib in memory_sizes(quick):
        put(f"echo-{mib}MiB.json", echo_body(mib << 20))


# ---- reading results ----------------------------------------------------------------------


def median(values):
    values = list(values)
    return statistics.median(values) if values else math.nan


def tsv_rows(path):
    """The tab-separated fields of each line of PATH; nothing when there is no such file."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f]


def read_spawn(path):
    """{round: {label: (us, rss_kib, cpu_us)}} from a kivcgi-spawn output."""
    rounds = {}
    if not os.path.exists(path):
        return rounds
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            label, rnd, us, rss = fields[:4]
            cpu = float(fields[4]) if len(fields) > 4 else math.nan
            rounds.setdefault(int(rnd), {})[label] = (float(us), int(rss), cpu)
    return rounds


def paired(rounds, a, b, index=0):
    """Median over rounds of a/b (index 0: time, 1: RSS, 2: CPU time)."""
    return median(r[a][index] / r[b][index] for r in rounds.values() if a in r and b in r)


def single(rounds, a, index=0):
    return median(r[a][index] for r in rounds.values() if a in r)


FASTCGI_DATABASES = {"files": "files with the role groups", "system": "system, as is"}


def read_bench_rps(path):
    """(load line, {database: {"cgi"|"fastcgi": requests/s}}) from the Markdown output of
    examples/fastcgi/bench-rps: its first line names the load, then one table row per
    server, "| database | mod_cgi... or mod_fastcgi... | requests/s | ratio |"."""
    load, rps = None, {}
    if not os.path.exists(path):
        return load, rps
    with open(path) as f:
        for line in f:
            line = line.strip()
            if load is None and line:
                load = line
            cells = [c.strip() for c in line.strip("|").split("|")] if line.startswith("|") else []
            if len(cells) < 3 or not re.fullmatch(r"[0-9.]+", cells[2]):
                continue
            kind = "fastcgi" if cells[1].startswith("mod_fastcgi") else "cgi"
            rps.setdefault(cells[0], {})[kind] = float(cells[2])
    return load, rps


def callgrind_ir(path):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("summary:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return None


def fmt(value, digits=2):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    if isinstance(value, float):
        return f"{value:.{digits}f}"
    return str(value)


def table(title, header, rows, note=None):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) if rows else len(str(h))
              for i, h in enumerate(header)]
    lines = [f"== {title}"]
    if note:
        lines += [f"   {n}" for n in note.split("\n")]
    lines.append("  ".join(str(h).ljust(w) for h, w in zip(header, widths)))
    for r in rows:
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    return "\n".join(lines) + "\n"


# ---- the report ---------------------------------------------------------------------------


def report(out, quick):
    res = os.path.join(out, "results")
    meta = {}
    if os.path.exists(os.path.join(res, "meta.json")):
        with open(os.path.join(res, "meta.json")) as f:
            meta = json.load(f)
    sections = []
    goals = []

    def goal(name, value, target, ok):
        missing = value is None or (isinstance(value, float) and math.isnan(value))
        verdict = "-" if missing or quick else ("met" if ok else "NOT MET")
        goals.append((name, fmt(value, 3), target, verdict))

    envs = [e for e in ENVS if glob.glob(os.path.join(res, f"*-{e}*"))]

    # 1. Fresh process per request.
    rows = []
    for env in envs:
        for req in ("getSupportedVersions", "getDeviceInfo"):
            r = read_spawn(os.path.join(res, f"process-{env}-{req}.tsv"))
            p = read_spawn(os.path.join(res, f"python-{env}-{req}.tsv"))
            if not r:
                continue
            lib_b = paired(r, "library", "byhand")
            c_lib = paired(p, "python", "library") if p else math.nan
            rows.append([ENV_NAMES[env], req, fmt(single(r, "library"), 0),
                         fmt(single(r, "byhand"), 0), fmt(single(r, "fixed"), 0),
                         fmt(single(p, "python"), 0) if p else "-", fmt(lib_b, 3),
                         fmt(paired(r, "library", "byhand", 2), 3),
                         fmt(paired(r, "byhand", "fixed"), 2), fmt(c_lib, 1)])
            goal(f"per process, {req}, {ENV_NAMES[env]}: library/(b)", lib_b, "<= 1.05",
                 lib_b <= 1.05)
            if env == "groups":
                goal(f"per process, {req}, {ENV_NAMES[env]}: (c)/library", c_lib, ">= 15",
                     c_lib >= 15)
    sections.append(table(
        "1. Per process: microseconds per request, a fresh process each (medians)",
        ["env", "request", "library", "(b) by hand", "(a) fixed", "(c) Python",
         "library/(b)", "same, CPU time", "(b)/(a)", "(c)/library"], rows,
        f"library, (b) and (a): {meta.get('process_rounds', '?')} rounds of "
        f"{meta.get('process_requests', '?')} turns, one request of each program per turn;\n"
        f"library and (c): {meta.get('python_rounds', '?')} rounds in which each serves "
        f"{meta.get('python_requests', '?')} requests in a row.\nWall time per request; "
        "ratios are medians of the per-round ratios. (a) answers every request with the "
        "getDeviceInfo reply."))

    # 2. In process: callgrind and Google Benchmark.
    rows = []
    for env in envs:
        for req in ("getSupportedVersions", "getDeviceInfo"):
            count = meta.get("inproc_count", 1)
            ir = {m: callgrind_ir(os.path.join(res, f"cg-{env}-{m}-{req}.out"))
                  for m in ("library", "floor", "floor-nolookups")}
            if ir["library"] is None:
                continue
            per = {m: (v / count if v is not None else None) for m, v in ir.items()}
            ratio = per["library"] / per["floor"] if per["floor"] else None
            rows.append([ENV_NAMES[env], req, fmt(per["library"], 0), fmt(per["floor"], 0),
                         fmt(per["floor-nolookups"], 0), fmt(ratio, 3),
                         fmt(per["library"] - per["floor"], 0)])
            if ratio is not None:
                goal(f"in process, {req}, {ENV_NAMES[env]}: instructions library/floor", ratio,
                     "<= 1.05", ratio <= 1.05)
    sections.append(table(
        "2a. In process: instructions per request (callgrind)",
        ["env", "request", "library", "floor", "floor w/o lookups", "library/floor",
         "library-floor"], rows,
        "floor: fread + json_loads + getpwuid/getgrnam x3 + reply object + json_dumps + printf;"
        "\nfloor w/o lookups: the same without the user and group lookups."))

    rows = []
    for env in envs:
        path = os.path.join(res, f"gbench-{env}.json")
        if not os.path.exists(path):
            continue
        with open(path) as f:
            data = json.load(f)
        runs = {}
        for b in data.get("benchmarks", []):
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            runs.setdefault(b["run_name"], {})[b.get("repetition_index", 0)] = b["real_time"]
        for req in ("getSupportedVersions", "getDeviceInfo"):
            names = {m: f"request/{m}/{req}" for m in ("library", "floor", "floor-nolookups")}
            if names["library"] not in runs:
                continue
            lib = runs[names["library"]]
            flo = runs.get(names["floor"], {})
            nol = runs.get(names["floor-nolookups"], {})
            ratio = median(lib[i] / flo[i] for i in lib if i in flo)
            rows.append([ENV_NAMES[env], req, fmt(median(lib.values()) / 1000, 2),
                         fmt(median(flo.values()) / 1000, 2),
                         fmt(median(nol.values()) / 1000, 2), fmt(ratio, 3),
                         fmt(median(lib[i] / nol[i] for i in lib if i in nol), 3)])
    sections.append(table(
        "2b. In process: microseconds per request (Google Benchmark)",
        ["env", "request", "library", "floor", "floor w/o lookups", "library/floor",
         "library/floor w/o lookups"], rows,
        f"medians of {meta.get('gbench_repetitions', '?')} randomly interleaved repetitions; "
        "ratios are medians of the per-repetition ratios."))

    # 3. Batches.
    rows = []
    plot = []
    for env in envs:
        sizes = [n for n in batch_sizes(quick)
                 if os.path.exists(os.path.join(res, f"cg-{env}-library-batch-{n}.out"))]
        ir10 = None
        times = read_spawn(os.path.join(res, f"batchtime-{env}.tsv"))
        flat = []
        tratios = []
        for n in sizes:
            counts = meta.get("batch_counts", {}).get(str(n), 1)
            per = {}
            for m in ("library", "floor", "floor-nolookups"):
                v = callgrind_ir(os.path.join(res, f"cg-{env}-{m}-batch-{n}.out"))
                per[m] = v / (counts * n) if v is not None else None
            if n == 10:
                ir10 = per["library"]
            lib_t = single(times, f"library-{n}") if times else math.nan
            flo_t = single(times, f"floor-{n}") if times else math.nan
            t_ratio = paired(times, f"library-{n}", f"floor-{n}") if times else math.nan
            ratio = per["library"] / per["floor"] if per["floor"] else None
            rows.append([ENV_NAMES[env], n, fmt(per["library"], 0), fmt(per["floor"], 0),
                         fmt(per["floor-nolookups"], 0), fmt(ratio, 3),
                         fmt(lib_t / 1000, 2), fmt(flo_t / 1000, 2), fmt(t_ratio, 3)])
            plot.append((env, n, per["library"], per["floor"], per["floor-nolookups"],
                         lib_t / 1000, flo_t / 1000))
            if not math.isnan(t_ratio):
                tratios.append((n, t_ratio))
            if n >= 10 and per["library"] is not None:
                flat.append(per["library"])
        if ir10 and len(flat) > 1:
            spread = max(flat) / min(flat)
            goal(f"batches, {ENV_NAMES[env]}: instructions per element, max/min over 10.."
                 f"{sizes[-1]}", spread, "<= 1.05", spread <= 1.05)
        if tratios:
            worst = max(t for _, t in tratios)
            goal(f"batches, {ENV_NAMES[env]}: time per element library/floor, worst of "
                 f"{len(tratios)} sizes", worst, "<= 1.1", worst <= 1.1)
    sections.append(table(
        "3a. Batches of getDeviceInfo: cost per element",
        ["env", "elements", "Ir library", "Ir floor", "Ir floor w/o lookups",
         "Ir library/floor", "us library", "us floor", "time library/floor"], rows,
        "Ir: instructions per element (callgrind); us: wall time per element, library and "
        f"floor called in turn in one process, median of {meta.get('batch_rounds', '?')} "
        "rounds (fewer for the largest batch)."))
    for env in sorted({e for e, *_ in plot}):
        with open(os.path.join(out, f"batch-{env}.dat"), "w") as f:
            f.write("# elements Ir-library Ir-floor Ir-floor-nolookups us-library us-floor\n")
            for e, n, a, b, c, d, g in plot:
                if e == env:
                    f.write(f"{n} {fmt(a, 1)} {fmt(b, 1)} {fmt(c, 1)} {fmt(d, 3)} "
                            f"{fmt(g, 3)}\n".replace(" -", " NaN"))

    # 3b. Memory.
    rows = []
    base = read_spawn(os.path.join(res, "memory-tiny.tsv"))
    base_lib = single(base, "library", 1) if base else math.nan
    for mib in memory_sizes(quick):
        r = read_spawn(os.path.join(res, f"memory-{mib}MiB.tsv"))
        if not r:
            continue
        body = (mib << 20) / 1024
        lib = single(r, "library", 1)
        byh = single(r, "byhand", 1)
        rows.append([mib, fmt(lib / 1024, 1), fmt(lib / body, 2),
                     fmt((lib - base_lib) / body, 2), fmt(byh / 1024, 1), fmt(byh / body, 2),
                     fmt(single(r, "library") / 1000, 0), fmt(single(r, "byhand") / 1000, 0)])
        if mib == 64:
            goal("memory, 64 MiB echoed: peak RSS / body", lib / body, "<= 2.5",
                 lib / body <= 2.5)
    sections.append(table(
        "3b. Large bodies echoed back (handler returns json_incref(params)): peak memory",
        ["body MiB", "library MiB", "library/body", "(library-base)/body", "(b) MiB",
         "(b)/body", "library ms", "(b) ms"], rows,
        f"peak RSS (ru_maxrss) of the CGI process; base = {fmt(base_lib / 1024, 1)} MiB, the "
        "peak of the same program for a tiny body."))

    # 4. Web server.
    rows = []
    for env in envs:
        path = os.path.join(res, f"web-{env}.tsv")
        r = read_spawn(path)  # label round rps 0
        if not r:
            continue
        # time ratios are inverse throughput ratios
        lib_b = paired(r, "byhand", "library")
        b_a = paired(r, "fixed", "byhand")
        c_lib = paired(r, "library", "python")
        rows.append([ENV_NAMES[env], fmt(single(r, "library"), 0), fmt(single(r, "byhand"), 0),
                     fmt(single(r, "fixed"), 0), fmt(single(r, "python"), 0), fmt(lib_b, 3),
                     fmt(b_a, 2), fmt(c_lib, 1)])
    sections.append(table(
        "4. Through lighttpd (mod_cgi) with wrk: getDeviceInfo requests per second",
        ["env", "library", "(b) by hand", "(a) fixed", "(c) Python", "library/(b) time",
         "(b)/(a) time", "(c)/library time"], rows,
        f"wrk {meta.get('wrk_args', '?')}, {meta.get('web_rounds', '?')} interleaved rounds; "
        "time ratios are inverse ratios of requests per second."))

    # 5. FastCGI against CGI, through lighttpd (examples/fastcgi/bench-rps).
    rows = []
    load, rps = read_bench_rps(os.path.join(res, "fastcgi.md"))
    for db in ("files", "system"):
        if db not in rps:
            continue
        cgi, fcgi = rps[db].get("cgi"), rps[db].get("fastcgi")
        ratio = fcgi / cgi if cgi and fcgi else None
        rows.append([FASTCGI_DATABASES[db], fmt(cgi, 0), fmt(fcgi, 0), fmt(ratio, 1)])
        name = f"through lighttpd, {FASTCGI_DATABASES[db]}: requests/s FastCGI/CGI"
        if db == "files":
            goal(name, ratio, ">= 10", ratio is not None and ratio >= 10)
        else:
            goals.append((name, fmt(ratio, 3), "not judged", "-"))
    sections.append(table(
        "5. Through lighttpd: FastCGI against CGI (getDeviceInfo requests per second)",
        ["user database", "CGI (mod_cgi)", "FastCGI (mod_fastcgi)", "FastCGI/CGI"], rows,
        (f"examples/fastcgi/bench-rps: {load};" if load else
         "not measured (no FastCGI build, or the section was not selected);") +
        "\nthe example device-settings.cgi against "
        "device-settings.fcgi, one FastCGI process per connection, each server warmed up "
        "for 1 s.\nfiles: passwd and group files with the role groups (nss_wrapper); "
        "system: the machine's own databases."))

    # 6. Devices: the example linked three ways, hardened or not; the library's footprint.
    d = read_spawn(os.path.join(res, "devices-process.tsv"))
    rows = []
    labels = [("dynamic", "shared libraries (the example as built)"),
              ("semistatic", "semi-static: Jansson, GLib, kivlog, library static"),
              ("static", "fully static (-static)"),
              ("empty", "(a): an empty libc-only program"),
              ("hardened", "shared, hardened build, build RUNPATH"),
              ("unhardened", "shared, KIVCGI_HARDEN=OFF, build RUNPATH")]
    for label, name in labels:
        if not d or not any(label in r for r in d.values()):
            continue
        rows.append([name, fmt(single(d, label), 0), fmt(paired(d, label, "dynamic"), 3),
                     fmt(paired(d, label, "empty"), 3), fmt(single(d, label, 1) / 1024, 2),
                     fmt(paired(d, label, "dynamic", 2), 3)])
    if d:
        for label, target, limit in (("semistatic", "<= 0.75", 0.75),
                                     ("static", "<= 0.62", 0.62)):
            ratio = paired(d, label, "dynamic")
            goal(f"devices, per process: {label}/dynamic", ratio, target, ratio <= limit)
        ratio = paired(d, "static", "empty")
        goal("devices, per process: static/(a) empty", ratio, "<= 1.25", ratio <= 1.25)
        ratio = paired(d, "hardened", "unhardened")
        goal("devices, per process: hardened/unhardened", ratio, "<= 1.02", ratio <= 1.02)
    sections.append(table(
        "6a. Devices: microseconds per getDeviceInfo request, a fresh process each (medians)",
        ["program", "us", "/dynamic", "/(a) empty", "peak RSS MiB", "/dynamic, CPU time"], rows,
        f"{meta.get('process_rounds', '?')} rounds of {meta.get('process_requests', '?')} "
        "turns, one request of each program per turn, role groups present and an\n"
        "nsswitch.conf that reads files only; ratios are medians of the per-round ratios. "
        "Peak RSS: ru_maxrss of one CGI process." if rows else
        "not measured (needs root and unshare -m, or the section was not selected)"))

    rows = []
    align = {}
    for arch, variant, value in tsv_rows(os.path.join(res, "sizes-align.tsv")):
        align[(arch, variant)] = value
    for arch, variant, name, size, text_, data, bss in tsv_rows(os.path.join(res, "sizes.tsv")):
        rows.append([arch, variant, name, size, text_, data, bss,
                     align.get((arch, variant), "-") if name.endswith(".so.1") else ""])
    sections.append(table(
        "6b. Devices: the libraries, stripped (bytes)",
        ["arch", "build", "file", "bytes", "text", "data", "bss", "LOAD align"], rows,
        "built alone (no tests, examples or FastCGI; the stand-in kivlog), strip "
        "--strip-unneeded; text, data and bss from size(1), an archive's members added up;\n"
        "Release-4k: Release with KIVCGI_MAX_PAGE_SIZE=4096." if rows else "not measured"))

    # 7. Against the in-process peer (bench/peer.py).
    rows = []
    runs = {}
    for form, c, rnd, rps_, p50, p99, cpu in tsv_rows(os.path.join(res, "peer.tsv")):
        runs.setdefault((form, int(c)), {})[int(rnd)] = \
            (float(rps_), float(p50), float(p99), float(cpu))
    forms = list(dict.fromkeys(form for form, _ in runs))
    for c in sorted({c for _, c in runs}):
        peer = runs.get(("peer", c), {})
        for form in forms:
            r = runs.get((form, c))
            if not r:
                continue
            ratio = median(r[i][0] / peer[i][0] for i in r if i in peer) if peer else math.nan
            rows.append([c, form] + [fmt(median(v[k] for v in r.values()), 0 if k < 3 else 1)
                                     for k in range(4)] + [fmt(ratio, 3)])
        best = max((f for f in forms if f in ("nginx-fcgi", "lighttpd-fcgi") and (f, c) in runs),
                   key=lambda f: median(v[0] for v in runs[(f, c)].values()), default=None)
        if best and peer and c in (4, 16):
            r = runs[(best, c)]
            ratio = median(r[i][0] / peer[i][0] for i in r if i in peer)
            target = 1.0 if c == 4 else 0.5
            goal(f"against the peer, {c} connections: requests/s {best}/peer", ratio,
                 f">= {target}", ratio >= target)
            if c == 4:
                cpu = median(v[3] for v in r.values())
                goal(f"against the peer, 4 connections: CPU us per request, {best}", cpu,
                     "<= 70", cpu <= 70)
    sections.append(table(
        "7. Against an in-process peer: getDeviceInfo through each web form, role groups present",
        ["conns", "form", "req/s", "p50 us", "p99 us", "CPU us/req", "req/s / peer"], rows,
        "bench/peer.py: medians of interleaved rounds (wrk --latency); CPU: utime+stime of "
        "every process of the form\n(server, workers, FastCGI processes, reaped CGI "
        "processes), per request. The peer does less work: no version\nnegotiation, no "
        "access level, no user or group lookups."))

    sections.append(table("Goals", ["goal", "value", "target", ""], goals,
                          "a quick run only checks that the suite works: its figures mean nothing,"
                          " and the goals are not judged"
                          if quick else None))
    head = [f"kivcgijson benchmarks ({'quick' if quick else 'full'} run)"]
    for key in ("date", "host", "cpus", "load", "nsswitch_group", "missing_groups"):
        if key in meta:
            head.append(f"  {key}: {meta[key]}")
    result = "\n".join(head) + "\n\n" + "\n".join(sections)
    with open(os.path.join(out, "report.txt"), "w") as f:
        f.write(result)
    print(result)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("bodies", "report"):
        sys.exit(__doc__)
    out, quick = sys.argv[2], sys.argv[3] == "1"
    if sys.argv[1] == "bodies":
        write_bodies(out, quick)
    else:
        report(out, quick)


if __name__ == "__main__":
    main()
