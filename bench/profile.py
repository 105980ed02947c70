"""Explains the path benchmarks' results: where the CPU time of each hop goes.
Usage: profile.py --build DIR --tools DIR --out FILE.md [--quick]

Three views, each comparing Zorvane's client mode with the stunnel client (the
same TLS work without WebSocket framing), and the development relay with the
stunnel server:
  1. CPU time (utime + stime from /proc) each hop spends per 100 MB of bulk
     transfer and per connection set up;
  2. system calls (strace -c -f, attached) per MB and per connection;
  3. instructions (valgrind --tool=callgrind, collection switched on only
     around the load) per MB and per connection, with the functions that take
     them;
  4. with --before-build, the same instruction counts for an older build of
     the app and relay, side by side with this one's.
bench/run.sh --profile calls this after the suite, in the same kind of
network namespace.
"""

import argparse
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from app import proc_stats
from paths import StunnelPair, Websockify, Zorvane
from suite import Context, adb_server, dev_relay_binary, loadgen, log, start_target

QUICK = dict(bytes=16 << 20, setups=40, strace_bytes=8 << 20, strace_setups=20, cg_bytes=4 << 20, cg_setups=10)
FULL = dict(bytes=128 << 20, setups=200, strace_bytes=64 << 20, strace_setups=100, cg_bytes=16 << 20, cg_setups=50)


def cpu(pid):
    s = proc_stats(pid)
    return s["cpu_s"] + s["children_cpu_s"]


def context_switches(perf_output):
    with open(perf_output) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2 and fields[1] == "context-switches":
                return int(fields[0].replace(",", ""))
    return float("nan")


def cpu_view(ctx, paths, target, cfg, work):
    rows = []
    for path in paths:
        with path.up(target) as port:
            loadgen(ctx, "setup", "--port", port, "--count", 3)
            hops = dict(path.hops)
            for load, argv, per in (
                    ("upload", ("bulk", "--port", port, "--dir", "up", "--bytes", cfg["bytes"]), cfg["bytes"] / 1e8),
                    ("download", ("bulk", "--port", port, "--dir", "down", "--bytes", cfg["bytes"]), cfg["bytes"] / 1e8),
                    ("setup", ("setup", "--port", port, "--count", cfg["setups"]), cfg["setups"])):
                counters = {}
                for role, pid in hops.items():
                    out = os.path.join(work, f"perf-{path.name}-{load}-{role}.txt")
                    counters[role] = (out, subprocess.Popen(["perf", "stat", "-e", "context-switches", "-p", str(pid),
                                                             "-o", out], stderr=subprocess.DEVNULL))
                time.sleep(0.5)
                before = {role: cpu(pid) for role, pid in hops.items()}
                t0 = time.monotonic()
                res = loadgen(ctx, *argv)
                wall = time.monotonic() - t0
                after = {role: cpu(pid) for role, pid in hops.items()}
                switches = {}
                for role, (out, counter) in counters.items():
                    counter.send_signal(signal.SIGINT)
                    counter.wait(30)
                    switches[role] = context_switches(out)
                rate = f"{res['mb_per_s']:.0f} MB/s" if "mb_per_s" in res else \
                    (f"{sorted(res['us'])[len(res['us']) // 2] / 1000:.2f} ms median" if res.get("us") else "failed")
                rows.append((path.name, load, rate,
                             *[(after[r] - before[r]) * 1000 / per if r in hops else float("nan")
                               for r in ("client", "server")],
                             *[switches[r] / per if r in hops else float("nan") for r in ("client", "server")],
                             wall))
    return rows


def strace_summary(path):
    calls, top = 0, []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and re.match(r"^[\d.]+$", fields[0]) and fields[-1] not in ("total", "restart_syscall"):
                n = int(fields[3])
                top.append((n, fields[-1]))
            if fields and fields[-1] == "total":
                calls = int(fields[3])
    top.sort(reverse=True)
    return calls, top[:6]


def strace_view(ctx, paths, target, cfg, work):
    rows = []
    for path in paths:
        with path.up(target) as port:
            loadgen(ctx, "setup", "--port", port, "--count", 3)
            pid = path.hops["client"]
            for load, argv, per, unit in (
                    ("upload", ("bulk", "--port", port, "--dir", "up", "--bytes", cfg["strace_bytes"]),
                     cfg["strace_bytes"] / 1e6, "MB"),
                    ("download", ("bulk", "--port", port, "--dir", "down", "--bytes", cfg["strace_bytes"]),
                     cfg["strace_bytes"] / 1e6, "MB"),
                    ("setup", ("setup", "--port", port, "--count", cfg["strace_setups"]), cfg["strace_setups"],
                     "connection")):
                out = os.path.join(work, f"strace-{path.name}-{load}.txt")
                tracer = subprocess.Popen(["strace", "-c", "-f", "-qq", "-o", out, "-p", str(pid)],
                                          stderr=subprocess.DEVNULL)
                time.sleep(1.0)  # attached to every thread
                loadgen(ctx, *argv)
                tracer.send_signal(signal.SIGINT)
                tracer.wait(30)
                calls, top = strace_summary(out)
                rows.append((path.name, load, unit, calls / per,
                             ", ".join(f"{name} {n / per:.1f}" for n, name in top)))
    return rows


# Functions whose inclusive cost tells the loads apart: TLS context creation,
# the handshake and its parts, thread creation, name lookup, and the per-byte
# work of a transfer (record crypto, copies, WebSocket masking). BIO_write and
# BIO_read are the copies into and out of the memory BIO pair that Asio's TLS
# stream puts between OpenSSL and the socket (stunnel hands OpenSSL the
# socket itself).
FOCUS = ["SSL_CTX_new_ex", "SSL_new", "SSL_do_handshake", "X509_verify_cert", "ECDSA_do_verify", "EVP_PKEY_derive",
         "pthread_create@@GLIBC_2.34", "getaddrinfo", "SSL_write", "SSL_read", "EVP_EncryptUpdate",
         "EVP_DecryptUpdate", "BIO_write", "BIO_read", "__memcpy_avx_unaligned_erms", "__memmove_avx_unaligned_erms",
         "__memset_avx2_unaligned_erms", "mask_inplace"]


def readable(name, width=90):
    name = name.replace("(anonymous namespace)", "{anon}")
    while True:
        shorter = re.sub(r"<[^<>]*>", "", name)
        if shorter == name:
            break
        name = shorter
    name = re.sub(r"\(.*", "", name)
    name = re.sub(r"boost::asio::|boost::beast::|std::", "", name)
    return name if len(name) <= width else name[:width - 1] + "…"


def callgrind_costs(dump, inclusive):
    done = subprocess.run(["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}", "--threshold=100",
                           dump], capture_output=True, text=True)
    total, functions = 0, []
    for line in done.stdout.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(.*)$", line)
        if not m:
            continue
        ir, rest = int(m.group(1).replace(",", "")), m.group(2)
        if rest.startswith("PROGRAM TOTALS"):
            total = ir
        elif ":" in rest:
            obj = re.search(r"\[([^\]]*)\]\s*$", rest)
            rest = re.sub(r"\s*\[[^\]]*\]\s*$", "", rest)
            name = rest.split(":", 1)[1].strip()
            if name.startswith("0x") and obj:  # stripped code: say whose
                name = f"{os.path.basename(obj.group(1))}@{name}"
            functions.append((ir, name))
    return total, functions


def focus_costs(functions):
    out = {}
    for ir, fn in functions:
        base = re.sub(r"\(.*", "", fn).split("::")[-1] if "(" in fn else fn.split("::")[-1]
        for f in FOCUS:
            if (base == f or base.startswith(f + "'")) and f not in out:
                out[f] = ir
            elif f == "mask_inplace" and "mask_inplace" in fn and f not in out:
                out[f] = ir
    return out


def callgrind_view(ctx, path_classes, target, cfg, work):
    """Runs each path's client hop under callgrind and counts instructions per load."""
    results = []
    for cls, name in path_classes:
        prefix = os.path.join(work, f"callgrind-{name}")
        ctx.wrappers[name] = ["valgrind", "--tool=callgrind", "--instr-atstart=no",
                              f"--callgrind-out-file={prefix}.%p"]
        if cls.uses_app:
            ctx.app.stop()
            ctx.app.start()
        path = cls(ctx)
        with path.up(target) as port:
            loadgen(ctx, "setup", "--port", port, "--count", 2, timeout=300)
            pid = str(path.hops["client"])
            control = lambda *a: subprocess.run(["callgrind_control", *a, pid], capture_output=True, timeout=120)
            for load, argv, per, unit in (
                    ("setup", ("setup", "--port", port, "--count", cfg["cg_setups"]), cfg["cg_setups"], "connection"),
                    ("upload", ("bulk", "--port", port, "--dir", "up", "--bytes", cfg["cg_bytes"]),
                     cfg["cg_bytes"] / 1e6, "MB"),
                    ("download", ("bulk", "--port", port, "--dir", "down", "--bytes", cfg["cg_bytes"]),
                     cfg["cg_bytes"] / 1e6, "MB")):
                control("-z")
                control("-i", "on")
                loadgen(ctx, *argv, timeout=900)
                control("-i", "off")
                control("--dump=" + load)
                dumps = sorted(glob.glob(f"{prefix}.{pid}.*"), key=os.path.getmtime)
                if not dumps:
                    continue
                total, inclusive = callgrind_costs(dumps[-1], True)
                _, exclusive = callgrind_costs(dumps[-1], False)
                results.append({"path": cls.name, "load": load, "unit": unit, "per": per, "total": total / per,
                                "focus": {f: ir / per for f, ir in focus_costs(inclusive).items()},
                                "self": [(ir / per, readable(fn)) for ir, fn in exclusive[:10]]})
        ctx.wrappers.pop(name)
        if cls.uses_app:
            ctx.app.stop()
            ctx.app.start()
    return results


def before_after_view(ctx, before_build, target, cfg, work):
    """callgrind_view for the older build's client mode: the app and relay
    binaries swapped for the run, the same loads and load tools."""
    saved = ctx.app_binary, ctx.relay_binary
    ctx.app.stop()
    ctx.app_binary = os.path.join(before_build, "zorvane")
    ctx.relay_binary = dev_relay_binary(before_build)
    try:
        ctx.app.start()
        return callgrind_view(ctx, [(Zorvane, "zorvane")], target, cfg, work)
    finally:
        ctx.app.stop()
        ctx.app_binary, ctx.relay_binary = saved
        ctx.app.start()


def before_after_lines(cfg, cg_rows, before_rows, before_commit, commit):
    by = lambda rows, path: {r["load"]: r for r in rows if r["path"] == path}
    now, then, stunnel = by(cg_rows, "zorvane"), by(before_rows, "zorvane"), by(cg_rows, "stunnel")
    lines = ["", f"## Instructions of the client hop, before and after ({before_commit} → {commit})", "",
             f"The callgrind counts above, again for the app and relay built from {before_commit} (threads per "
             f"connection), against this build's (one event-loop thread per run); {cfg['cg_bytes'] >> 20} MiB "
             f"per transfer, {cfg['cg_setups']} connections. The stunnel client, as measured above, for scale.",
             "", f"| load | before ({before_commit}) | after ({commit}) | after ÷ before | stunnel client |",
             "|---|---|---|---|---|"]
    for load, what in (("setup", "setup, per connection"), ("upload", "upload, per MB"),
                       ("download", "download, per MB")):
        b = then[load]["total"] if load in then else float("nan")
        a = now[load]["total"] if load in now else float("nan")
        st = stunnel[load]["total"] if load in stunnel else float("nan")
        lines.append(f"| {what} | {fmt(b)} | {fmt(a)} | {fmt(a / b) if b == b and b else '–'} | {fmt(st)} |")
    for r in before_rows:
        lines += ["", f"Heaviest functions by their own instructions, before ({before_commit}), {r['load']} "
                  f"(per {r['unit']}): " + "; ".join(f"`{fn}` {fmt(ir)}" for ir, fn in r["self"][:6]) + "."]
    return lines


def fmt(x):
    return "–" if x != x else (f"{x:,.0f}" if abs(x) >= 100 else f"{x:.2f}")


def write(out, cfg, cpu_rows, strace_rows, cg_rows, extra_lines=()):
    lines = ["# Where the path benchmarks' time goes", "",
             "Written by `bash bench/run.sh --profile` (bench/profile.py). The client hop is Zorvane's client mode "
             "(or the stunnel client); the server hop is the development relay (or the stunnel server, or "
             "websockify).", "",
             f"## CPU time per hop ({cfg['bytes'] >> 20} MiB per transfer, {cfg['setups']} connections)", "",
             "CPU: utime + stime from /proc/PID/stat (reaped children included, for websockify's per-connection "
             "processes); context switches: `perf stat -p` (websockify's per-connection processes are not "
             "followed). Both per 100 MB moved or per connection set up.", "",
             "| path | load | result | client hop CPU (ms) | server hop CPU (ms) | client hop context switches | "
             "server hop context switches | wall time (s) |", "|---|---|---|---|---|---|---|---|"]
    lines += [f"| {p} | {load} per {'100 MB' if load != 'setup' else 'connection'} | {rate} | {fmt(c)} | {fmt(s)} | "
              f"{fmt(cs)} | {fmt(ss)} | {wall:.1f} |" for p, load, rate, c, s, cs, ss, wall in cpu_rows]
    lines += ["", f"## System calls of the client hop (strace -c -f; {cfg['strace_bytes'] >> 20} MiB per transfer, "
              f"{cfg['strace_setups']} connections)", "",
              "| path | load | calls per unit | most frequent (per unit) |", "|---|---|---|---|"]
    lines += [f"| {p} | {load} | {fmt(calls)} per {unit} | {top} |" for p, load, unit, calls, top in strace_rows]
    lines += ["", f"## Instructions of the client hop (callgrind; {cfg['cg_bytes'] >> 20} MiB per transfer, "
              f"{cfg['cg_setups']} connections)", "",
              "User-space instructions only (the kernel's share shows in the system calls above). Totals, then "
              "the inclusive cost of telling functions (– where the function never ran):", ""]
    loads = []
    for r in cg_rows:
        if (r["load"], r["unit"]) not in loads:
            loads.append((r["load"], r["unit"]))
    paths = list(dict.fromkeys(r["path"] for r in cg_rows))
    by = {(r["path"], r["load"]): r for r in cg_rows}
    header = ["function"] + [f"{p}, {load} (per {unit})" for load, unit in loads for p in paths]
    lines += ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    cell = lambda p, load, key: fmt(by[(p, load)]["total"] if key is None else
                                    by[(p, load)]["focus"].get(key, float("nan"))) if (p, load) in by else "–"
    lines.append("| **all** | " + " | ".join(cell(p, load, None) for load, _ in loads for p in paths) + " |")
    for f in FOCUS:
        if any(f in r["focus"] for r in cg_rows):
            lines.append(f"| `{f}` | " + " | ".join(cell(p, load, f) for load, _ in loads for p in paths) + " |")
    lines.append("")
    for r in cg_rows:
        lines += [f"Heaviest functions by their own instructions, {r['path']}, {r['load']} (per {r['unit']}): "
                  + "; ".join(f"`{fn}` {fmt(ir)}" for ir, fn in r["self"][:6]) + ".", ""]
    lines += extra_lines
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--before-build", help="an older build's directory (zorvane, tools/dev_relay), to compare with")
    parser.add_argument("--before-commit", default="before", help="the commit that build was made from")
    args = parser.parse_args()
    cfg = QUICK if args.quick else FULL
    work = tempfile.mkdtemp(prefix="zorvane-profile-")
    ctx = Context(args, work)
    try:
        ctx.procs.enter(adb_server(ctx))
        target = start_target(ctx)
        ctx.app.start()
        paths = [StunnelPair(ctx), Websockify(ctx), Zorvane(ctx)]
        log("profile: CPU time per hop")
        cpu_rows = cpu_view(ctx, paths, target, cfg, work)
        log("profile: system calls")
        strace_rows = strace_view(ctx, [StunnelPair(ctx), Zorvane(ctx)], target, cfg, work)
        log("profile: instructions (callgrind; slow)")
        cg_rows = callgrind_view(ctx, [(StunnelPair, "stunnel-client"), (Zorvane, "zorvane")], target, cfg, work)
        extra = []
        if args.before_build:
            log(f"profile: instructions of the {args.before_commit} build (callgrind; slow)")
            before_rows = before_after_view(ctx, args.before_build, target, cfg, work)
            commit = subprocess.run(["git", "-C", ctx.top, "rev-parse", "--short", "HEAD"], capture_output=True,
                                    text=True).stdout.strip()
            extra = before_after_lines(cfg, cg_rows, before_rows, args.before_commit, commit)
        write(args.out, cfg, cpu_rows, strace_rows, cg_rows, extra)
        log(f"profile written to {args.out}; raw files in {work}")
    finally:
        ctx.procs.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
