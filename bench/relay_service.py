"""The relay people deploy (zorvane-relay) under load, over its own protocol:
1,000 device registrations held open, 200 carried connections at once, and
one large upload through it against a stunnel pair on the same loopback.

The load comes from relay_load (bench/relay_load.cpp). For carrying, relay_load
also plays the device host: it keeps the ready data connections the relay asks
for and carries each paired client to bench_target, as server mode carries to
an adb server. Each part gets a fresh relay with a state file, so that every
registration pays for writing it, as in a deployment.
"""

import contextlib
import json
import os
import secrets
import subprocess
import time

from app import Sampler, proc_stats
from paths import StunnelPair, free_port, wait_listening, wait_until

FULL = dict(registrations=1000, parallel=50, carried_conns=200, carried_bytes=4 << 20, devices=10,
            bulk_bytes=256 << 20, bulk_rounds=3, grant_devices=100, revoke_tries=20)
QUICK = dict(FULL, carried_bytes=256 << 10, bulk_bytes=64 << 20, bulk_rounds=2, grant_devices=10, revoke_tries=5)
TOKENS = 4  # registrations spread over a few tokens, as several owners would
MEMORY_LIMIT_MIB = 200
# Registrations per second of the relay when it ran one event loop (issue
# measurement on a quiet 2-core machine): its loops across the cores must beat
# this by the target's factor.
REGISTRATIONS_ONE_LOOP_PER_S = 555


def tools(ctx):
    build = os.path.dirname(ctx.app_binary)
    return os.path.join(build, "relay_server/zorvane-relay"), os.path.join(os.path.dirname(ctx.loadgen), "relay_load")


@contextlib.contextmanager
def relay_up(ctx, tokens, name):
    relay_binary, _ = tools(ctx)
    folder = os.path.join(ctx.work_dir, name)
    os.makedirs(folder, exist_ok=True)
    tokens_file = os.path.join(folder, "tokens")
    with open(tokens_file, "w") as f:
        f.write("\n".join(tokens) + "\n")
    port = free_port()
    proc = ctx.procs.start(name, [relay_binary, "--listen", f"127.0.0.1:{port}",
                                  "--cert", os.path.join(ctx.certs_dir, "localhost.pem"),
                                  "--key", os.path.join(ctx.certs_dir, "localhost.key"),
                                  "--tokens", tokens_file, "--state", os.path.join(folder, "ports.json")])
    try:
        wait_listening(port, proc)
        yield proc, port
    finally:
        ctx.procs.stop(proc)


def json_line(line):
    try:
        return json.loads(line)
    except ValueError:
        return {"ok": False, "error": f"not JSON: {line[:200]!r}"}


def run_load(ctx, *argv, timeout=600):
    _, relay_load = tools(ctx)
    try:
        done = subprocess.run([relay_load, *map(str, argv), "--timeout-s", str(timeout)], capture_output=True, text=True,
                              timeout=timeout + 30)
        lines = done.stdout.strip().splitlines()
        return json_line(lines[-1]) if lines else {"ok": False, "error": done.stderr[-300:]}
    except subprocess.TimeoutExpired:
        return {"ok": False, "error": f"timed out after {timeout} s"}


def registrations(ctx, cfg, record_failure, log):
    """Every device registers and stays registered; the relay is looked at
    while all of them are held."""
    tokens = [secrets.token_hex(16) for _ in range(TOKENS)]
    _, relay_load = tools(ctx)
    with relay_up(ctx, tokens, "relay-registrations") as (relay, port):
        before = proc_stats(relay.pid)
        load = subprocess.Popen([relay_load, "register", "--port", str(port), "--tokens", ",".join(tokens),
                                 "--count", str(cfg["registrations"]), "--parallel", str(cfg["parallel"]),
                                 "--timeout-s", "600"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            with Sampler(relay.pid, interval=0.1) as sampler:
                first = json_line(load.stdout.readline() or "{}")
            held = proc_stats(relay.pid)
            load.stdin.write("stop\n")
            load.stdin.flush()
            last = json_line(load.stdout.readline() or "{}")
            load.wait(60)
        finally:
            if load.poll() is None:
                load.kill()
                load.wait()
    out = {"count": cfg["registrations"], "parallel": cfg["parallel"], "tokens": TOKENS,
           "ok": bool(first.get("ok")) and bool(last.get("ok")), "registered": first.get("registered"),
           "seconds": first.get("seconds"), "us": first.get("us", []), "ended_by_relay": last.get("ended_by_relay"),
           "before": before, "held": held, "peak_rss_kib": max(held["VmHWM"], sampler.peak("VmRSS") or 0),
           "peak_fds": max(held["fds"], sampler.peak("fds") or 0)}
    if not out["ok"]:
        record_failure(ctx, "relay: registrations", "zorvane-relay", {**first, **last})
    log(f"relay: {out['registered']} registrations in {out['seconds']} s")
    return out


@contextlib.contextmanager
def device_host(ctx, port, token, devices, target_port):
    _, relay_load = tools(ctx)
    argv = ["device-host", "--port", port, "--token", token, "--devices", devices, "--target-port", target_port]
    proc = ctx.procs.start("relay-device-host", [relay_load, *map(str, argv)])
    def ports():
        with open(proc.log_path) as f:
            f.seek(proc.log_offset)
            for line in f:
                if line.startswith("{"):
                    message = json_line(line)
                    if "ports" in message:
                        return message["ports"]
                    if message.get("ok") is False:
                        raise RuntimeError(f"device host: {message.get('error')}")
        if proc.poll() is not None:
            raise RuntimeError(f"device host exited with {proc.returncode}")
        return None
    try:
        wait_until(lambda: ports() is not None, 60, "the device host's registrations")
        yield proc, ports()
    finally:
        ctx.procs.stop(proc)


def cpu_s(pids):
    return sum(proc_stats(pid)["cpu_s"] for pid in pids)


def carrying(ctx, cfg, target_port, record_failure, log, loadgen):
    token = secrets.token_hex(16)
    out = {}
    with relay_up(ctx, [token], "relay-carrying") as (relay, port), \
            device_host(ctx, port, token, cfg["devices"], target_port) as (host, remote_ports):
        before = proc_stats(relay.pid)
        with Sampler(relay.pid) as sampler:
            res = run_load(ctx, "clients", "--port", port, "--token", token,
                           "--remote-ports", ",".join(map(str, remote_ports)), "--conns", cfg["carried_conns"],
                           "--bytes", cfg["carried_bytes"])
        after = proc_stats(relay.pid)
        out["many"] = {k: res.get(k) for k in ("ok", "conns", "intact", "seconds", "errors", "error")}
        out["many"].update(devices=cfg["devices"], bytes=cfg["carried_bytes"], before=before, after=after,
                           peak_rss_kib=sampler.peak("VmRSS"), peak_fds=sampler.peak("fds"),
                           slowest_conn_s=max(res.get("us") or [0]) / 1e6)
        if not res.get("ok"):
            record_failure(ctx, "relay: carried connections", "zorvane-relay", res)
        log(f"relay: {res.get('intact')}/{res.get('conns')} carried connections intact")

        # One large upload, rounds alternated with the stunnel pair.
        bulk = {"zorvane-relay": [], "stunnel": []}
        for r in range(cfg["bulk_rounds"]):
            order = ["zorvane-relay", "stunnel"] if r % 2 == 0 else ["stunnel", "zorvane-relay"]
            for path in order:
                if path == "zorvane-relay":
                    pids = [relay.pid]
                    start = cpu_s(pids)
                    res = run_load(ctx, "bulk", "--port", port, "--token", token, "--remote-port", remote_ports[0],
                                   "--bytes", cfg["bulk_bytes"], "--seed", 1000 + r)
                    used = cpu_s(pids) - start
                else:
                    stunnel = StunnelPair(ctx)
                    with stunnel.up(target_port) as stunnel_port:
                        warm = loadgen(ctx, "setup", "--port", stunnel_port, "--count", 3, timeout=60)
                        pids = list(stunnel.hops.values())
                        start = cpu_s(pids)
                        res = loadgen(ctx, "bulk", "--port", stunnel_port, "--dir", "up",
                                      "--bytes", cfg["bulk_bytes"], "--seed", 1000 + r) if warm.get("ok") else warm
                        used = cpu_s(pids) - start
                if res.get("ok"):
                    bulk[path].append({"mb_per_s": res["mb_per_s"], "cpu_s": used,
                                       "cpu_ms_per_mb": 1000 * used / (cfg["bulk_bytes"] / 1e6)})
                else:
                    record_failure(ctx, "relay: bulk upload", path, res)
            log(f"relay: bulk round {r + 1}/{cfg['bulk_rounds']} done")
        out["bulk"] = bulk
        out["relay_after_all"] = proc_stats(relay.pid)
    return out


def grants(ctx, cfg, record_failure, log):
    """Live grants held by one relay with a state file, and how soon a revoke
    ends a carrying connection."""
    token = secrets.token_hex(16)
    _, relay_load = tools(ctx)
    with relay_up(ctx, [token], "relay-grants") as (relay, port):
        before = proc_stats(relay.pid)
        load = subprocess.Popen([relay_load, "grants", "--port", str(port), "--token", token,
                                 "--devices", str(cfg["grant_devices"]), "--per-device", "100",
                                 "--tries", str(cfg["revoke_tries"])],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            res = json_line(load.stdout.readline() or "{}")
            held = proc_stats(relay.pid)
            state = os.path.join(ctx.work_dir, "relay-grants", "ports.json")
            state_bytes = os.path.getsize(state) if os.path.exists(state) else None
            load.stdin.write("stop\n")
            load.stdin.flush()
            load.wait(60)
        finally:
            if load.poll() is None:
                load.kill()
                load.wait()
    out = {"ok": bool(res.get("ok")), "grants": res.get("grants"), "seconds": res.get("seconds"),
           "make_us": res.get("make_us", []), "revoke_to_end_ms": res.get("revoke_to_end_ms", []),
           "before": before, "held": held, "state_bytes": state_bytes, "error": res.get("error")}
    if not out["ok"]:
        record_failure(ctx, "relay: grants", "zorvane-relay", res)
    log(f"relay: {out['grants']} grants held, state file {state_bytes} bytes")
    return out


def bench_relay(ctx, quick, target_port, loadgen, record_failure, log):
    cfg = QUICK if quick else FULL
    log(f"relay: {cfg['registrations']} registrations, {cfg['carried_conns']} carried connections, "
        f"{cfg['bulk_bytes'] >> 20} MiB uploads against stunnel")
    # The relay runs its default: one event loop per core.
    out = {"config": dict(cfg, threads=os.cpu_count())}
    out["registrations"] = registrations(ctx, cfg, record_failure, log)
    out.update(carrying(ctx, cfg, target_port, record_failure, log, loadgen))
    out["grants"] = grants(ctx, cfg, record_failure, log)
    return out


def render(rep):
    """Adds the section to a report.Report."""
    from report import fmt, med, mib, pct, ratio, table
    s = rep.r.get("relay")
    if not s:
        return
    cfg = s["config"]
    rep.add("## The relay service (zorvane-relay)", "",
            "The relay people deploy, under load from bench/relay_load.cpp over its own protocol (WebSocket over "
            f"TLS, full handshakes, no session resumption), {cfg.get('threads', 'one')} event-loop thread(s), with a "
            "state file. Memory is "
            "the relay's resident set (peak: VmHWM and 10 Hz samples), descriptors from /proc/PID/fd, CPU is "
            "utime + stime (10 ms ticks).", "")
    r = s.get("registrations")
    if r:
        us = r.get("us") or []
        ms = [u / 1000 for u in us]
        rows = [[f"{r['registered']}/{r['count']}", fmt(r["seconds"] or float("nan")),
                 fmt(r["registered"] / r["seconds"] if r.get("seconds") else float("nan"), 0),
                 fmt(med(ms), 0), fmt(pct(ms, 99), 0), fmt(mib(r["before"]["VmRSS"]), 1),
                 fmt(mib(r["held"]["VmRSS"]), 1), fmt(mib(r["peak_rss_kib"]), 1),
                 f"{r['before']['fds']} → {r['held']['fds']}", r.get("ended_by_relay")]]
        rep.add(f"**Registrations.** {r['count']} devices register ({r['parallel']} at a time, over "
                f"{r['tokens']} tokens): agent connection, register message, register-ack. All stay registered "
                "while the relay is measured; 'ended' counts agent connections the relay closed meanwhile.", "",
                table(["registered", "total (s)", "per s", "median (ms)", "p99 (ms)", "RSS before (MiB)",
                       "RSS all held (MiB)", "peak RSS (MiB)", "fds before → held", "ended"], rows), "")
        rep.target(f"relay: {r['count']} registrations, peak memory < {MEMORY_LIMIT_MIB} MiB",
                   f"{r['registered']} registered, {fmt(mib(r['peak_rss_kib']), 1)} MiB",
                   r["ok"] and mib(r["peak_rss_kib"]) < MEMORY_LIMIT_MIB)
        per_s = r["registered"] / r["seconds"] if r.get("seconds") else float("nan")
        rep.target(f"relay: registrations per second ≥ 1.6× the one-loop relay's {REGISTRATIONS_ONE_LOOP_PER_S}",
                   f"{fmt(per_s, 0)} per s = {fmt(per_s / REGISTRATIONS_ONE_LOOP_PER_S, 2)}×",
                   per_s >= 1.6 * REGISTRATIONS_ONE_LOOP_PER_S)
    m = s.get("many")
    if m:
        rep.add(f"**Carried connections at once.** {m['conns']} clients connect together, spread over "
                f"{m['devices']} devices of one device host; each sends {m['bytes'] >> 10} KiB that come back "
                "through the device host from bench_target's echo, checked with SHA-256.", "",
                table(["intact", "all done (s)", "slowest (s)", "RSS before (MiB)", "peak RSS (MiB)",
                       "RSS after (MiB)", "fds before → peak → after"],
                      [[f"{m.get('intact')}/{m['conns']}", fmt(m.get("seconds") or float("nan")),
                        fmt(m["slowest_conn_s"]), fmt(mib(m["before"]["VmRSS"]), 1),
                        fmt(mib(m["peak_rss_kib"]), 1), fmt(mib(m["after"]["VmRSS"]), 1),
                        f"{m['before']['fds']} → {m['peak_fds']} → {m['after']['fds']}"]]), "")
        rep.target(f"relay: {m['conns']} carried connections at once, each intact",
                   f"{m.get('intact')}/{m['conns']}", bool(m.get("ok")))
    g = s.get("grants")
    if g:
        make_ms = [u / 1000 for u in g.get("make_us") or []]
        ends = g.get("revoke_to_end_ms") or []
        rep.add(f"**Grants.** {g.get('grants')} live grants (100 on each of {cfg.get('grant_devices')} devices), "
                "made one after another over the devices' agent connections; the relay writes its whole state "
                "file before each answer, so the last device's make time is the time to write the file with "
                "every grant in it. Then a client by grant is paired with a data connection that streams to it, "
                f"the grant is revoked, and the client's connection is timed until it has ended "
                f"({len(ends)} tries).", "",
                table(["grants", "RSS before (MiB)", "RSS held (MiB)", "state file (KiB)",
                       "make with all held: median (ms)", "p99 (ms)", "revoke → end: median (ms)", "max (ms)"],
                      [[g.get("grants"), fmt(mib(g["before"]["VmRSS"]), 1), fmt(mib(g["held"]["VmRSS"]), 1),
                        fmt((g.get("state_bytes") or 0) / 1024, 0), fmt(med(make_ms)), fmt(pct(make_ms, 99)),
                        fmt(med(ends)), fmt(max(ends) if ends else float("nan"))]]), "")
        rep.target("relay: a revoked grant's carrying connection ends within a second",
                   f"median {fmt(med(ends))} ms", bool(g.get("ok")) and bool(ends) and max(ends) < 1000)
    b = s.get("bulk")
    if b:
        rows = []
        ours = [x["mb_per_s"] for x in b.get("zorvane-relay", [])]
        for path, note in (("zorvane-relay", "client → TLS WebSocket → relay → TLS WebSocket → device host → target"),
                           ("stunnel", "client → stunnel client → TLS → stunnel server → target")):
            runs = b.get(path, [])
            speed = [x["mb_per_s"] for x in runs]
            cpu = [x["cpu_ms_per_mb"] for x in runs]
            rows.append([path, note, len(runs), fmt(med(speed)), f"{fmt(pct(speed, 5))}–{fmt(pct(speed, 95))}",
                         fmt(med(cpu), 2), "" if path == "zorvane-relay" else ratio(med(ours), med(speed))])
        rep.add(f"**One large upload.** {cfg['bulk_bytes'] >> 20} MiB from one client to bench_target's sink, "
                "which answers with the SHA-256 of what it read; rounds alternate the two paths. CPU per MB is "
                "the relay process's (it ends TLS on both sides), against both stunnel processes together.", "",
                table(["path", "hops", "runs", "MB/s median", "p5–p95", "CPU ms per MB (median)",
                       "relay ÷ stunnel"], rows), "")
        ours_med, theirs_med = med(ours), med([x["mb_per_s"] for x in b.get("stunnel", [])])
        if ours_med == ours_med and theirs_med == theirs_med and theirs_med > 0:
            rep.target("relay: one large upload ≥ 0.9× the stunnel pair",
                       f"{fmt(ours_med)} vs {fmt(theirs_med)} MB/s = {ratio(ours_med, theirs_med)}",
                       ours_med >= 0.9 * theirs_med)
