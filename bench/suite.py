"""Runs every path benchmark in round-robin rounds and writes the raw samples
as JSON. Usage: suite.py --build DIR --tools DIR --out FILE [--quick]

Each round visits every path once, starting one path later than the round
before, so that a drift in the machine's load hits all paths alike. bench/run.sh
calls this (inside a private network namespace when it can) and then
report.py.
"""

import argparse
import contextlib
import datetime
import json
import os
import platform
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

from app import App, Sampler, at_baseline, proc_stats
from hotplug import bench_hotplug
from relay_service import bench_relay
from two_machines import bench_two_machines
from wide_area import bench_wide_area
from paths import ALL_PATHS, CLIENT_PORT, CONTROL_PORT, RELAY_PORT, Processes, free_port, listening_ports, \
    wait_listening, wait_until

FULL = dict(rounds=5, bulk_bytes=256 << 20, setup_total=500, paced_total=150, paced_every_ms=200, adb_total=100,
            adb_paced_total=50, pingpong_total=2000, many_rounds=3, many_conns=200, many_bytes=4 << 20, hangup_conns=20, hangup_margin=5,
            idle_seconds=60, idle_fetch_every=6, hotplug_rounds=20, hotplug_devices=100)
QUICK = dict(rounds=2, bulk_bytes=16 << 20, setup_total=40, paced_total=20, paced_every_ms=200, adb_total=10,
             adb_paced_total=10, pingpong_total=200, many_rounds=1, many_conns=20, many_bytes=1 << 20, hangup_conns=5, hangup_margin=3,
             idle_seconds=12, idle_fetch_every=6, hotplug_rounds=5, hotplug_devices=100)
# How long the app lets a tunnel live on after its local client closed while
# the relay stays silent; the suite waits that long plus hangup_margin.
HANGUP_AFTER_S = 10


def dev_relay_binary(build):
    """The development relay of a build; builds of older commits named it zorvane_relay."""
    # Older commits (the before/after builds) kept it elsewhere, under other names.
    for candidate in ("tools/dev_relay/zorvane_dev_relay", "tools/relay/zorvane_dev_relay"):
        if os.path.exists(os.path.join(build, candidate)):
            return os.path.join(build, candidate)
    return os.path.join(build, "tools/relay/zorvane_relay")


class Context:
    def __init__(self, args, work_dir):
        self.work_dir = work_dir
        self.log_dir = os.path.join(work_dir, "logs")
        self.certs_dir = os.path.join(work_dir, "certs")
        self.empty_dir = os.path.join(work_dir, "no-cert-dir")
        for d in (self.log_dir, self.empty_dir):
            os.makedirs(d, exist_ok=True)
        self.top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        subprocess.run(["bash", os.path.join(self.top, "scripts/make-dev-certs.sh"), self.certs_dir], check=True)
        self.app_binary = os.path.join(args.build, "zorvane")
        self.relay_binary = dev_relay_binary(args.build)
        self.fake_device_binary = os.path.join(args.build, "tools/fake_device/zorvane_fake_device")
        self.loadgen = os.path.join(args.tools, "loadgen")
        self.target_binary = os.path.join(args.tools, "bench_target")
        self.delay_proxy = os.path.join(args.tools, "delay_proxy")
        self.token = secrets.token_hex(16)
        self.procs = Processes(self.log_dir)
        self.app = App(self)
        self.failures = []
        self.wrappers = {}  # process name -> argv prefix (a profiler), set by profile.py
        self.adb_port = None  # the run's adb server, once adb_server() has started it

    def wrap(self, name):
        return self.wrappers.get(name, [])


def log(message):
    print(f"[{datetime.datetime.now():%H:%M:%S}] {message}", flush=True)


def loadgen(ctx, *argv, timeout=600):
    try:
        done = subprocess.run([ctx.loadgen, *map(str, argv)], capture_output=True, text=True, timeout=timeout)
        lines = done.stdout.strip().splitlines()
        result = json.loads(lines[-1]) if lines else {"ok": False, "error": done.stderr[-300:]}
    except subprocess.TimeoutExpired:
        result = {"ok": False, "error": f"timed out after {timeout} s"}
    return result


def record_failure(ctx, bench, path, result):
    text = f"{bench} / {path}: {result.get('error', result.get('errors', 'failed'))}"
    ctx.failures.append(text)
    log("FAILED " + text)


def rotated(items, shift):
    shift %= len(items)
    return items[shift:] + items[:shift]


def start_target(ctx):
    proc = ctx.procs.start("bench_target", [ctx.target_binary])
    def port_line():
        with open(proc.log_path) as f:
            f.seek(proc.log_offset)
            for line in f:
                if line.startswith('{"port"'):
                    return json.loads(line)["port"]
        return None
    wait_until(lambda: port_line() is not None, 10, "bench_target's port")
    return port_line()


def adb_env():
    env = dict(os.environ)
    for name in ("ANDROID_ADB_SERVER_PORT", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS"):
        env.pop(name, None)
    return env


def echo_warm_up(port):
    return ("setup", "--port", port, "--count", 3)


def round_robin(ctx, paths, rounds, target_port, measure, bench, warm_up=echo_warm_up):
    """Brings each path up in turn for `rounds` rounds, checks it with a few
    unrecorded exchanges and calls measure(path, port)."""
    for r in range(rounds):
        for path in rotated(paths, r):
            with path.up(target_port) as port:
                warm = loadgen(ctx, *warm_up(port), timeout=60)
                if not warm.get("ok"):
                    record_failure(ctx, bench + " (warm-up)", path.name, warm)
                    continue
                measure(path, port)
        log(f"{bench}: round {r + 1}/{rounds} done")


def bench_bulk(ctx, paths, cfg, target_port):
    out = {p.name: {"up": [], "down": []} for p in paths}
    seed = [1]
    def measure(path, port):
        for direction in ("up", "down"):
            seed[0] += 1
            res = loadgen(ctx, "bulk", "--port", port, "--dir", direction, "--bytes", cfg["bulk_bytes"],
                          "--seed", seed[0])
            if res.get("ok"):
                out[path.name][direction].append(res["mb_per_s"])
            else:
                record_failure(ctx, f"bulk {direction}", path.name, res)
    round_robin(ctx, paths, cfg["rounds"], target_port, measure, "bulk")
    return out


def bench_samples(ctx, paths, cfg, target_port, bench, argv_for, warm_up=echo_warm_up):
    out = {p.name: [] for p in paths}
    def measure(path, port):
        res = loadgen(ctx, *argv_for(port))
        if res.get("ok"):
            out[path.name].extend(res["us"])
        else:
            record_failure(ctx, bench, path.name, res)
    round_robin(ctx, paths, cfg["rounds"], target_port, measure, bench, warm_up)
    return out


@contextlib.contextmanager
def adb_server(ctx):
    """A real adb server on a spare port for the whole run: the target of the
    adb benchmark, and the one the app's own device listing (each page
    render runs `adb devices -l`) talks to, through ANDROID_ADB_SERVER_PORT,
    instead of starting a stray server on the default port."""
    ctx.adb_port = free_port()
    subprocess.run(["adb", "-P", str(ctx.adb_port), "start-server"], env=adb_env(), check=True,
                   capture_output=True, timeout=60)
    try:
        wait_listening(ctx.adb_port)
        yield ctx.adb_port
    finally:
        subprocess.run(["adb", "-P", str(ctx.adb_port), "kill-server"], env=adb_env(), capture_output=True,
                       timeout=60)


def bench_setup_paced(ctx, paths, cfg, target_port):
    """Connection setup as a person's commands make it: one connection every
    paced_every_ms, so that a path that prepares connections ahead of use
    (warm relay connections) has them ready again each time."""
    n = max(1, cfg["paced_total"] // cfg["rounds"])
    log(f"setup, paced: {n} connections {cfg['paced_every_ms']} ms apart per path and round")
    return bench_samples(ctx, paths, cfg, target_port, "setup (paced)",
                         lambda port: ("setup", "--port", port, "--count", n, "--every-ms", cfg["paced_every_ms"]))


def adb_devices(port, count, every_ms=0):
    return ("spawn", "--count", count, "--every-ms", every_ms, "--expect", "List of devices attached", "--",
            "adb", "-H", "127.0.0.1", "-P", port, "devices")


def bench_adb(ctx, paths, cfg, paced=False):
    """`adb devices` back to back, or paced as a person types it: one command
    every paced_every_ms, so that warm relay connections are ready again for
    each."""
    total, every_ms = (cfg["adb_paced_total"], cfg["paced_every_ms"]) if paced else (cfg["adb_total"], 0)
    per_round = max(1, total // cfg["rounds"])
    return bench_samples(ctx, paths, cfg, ctx.adb_port, "adb devices (paced)" if paced else "adb devices",
                         lambda port: adb_devices(port, per_round, every_ms),
                         warm_up=lambda port: adb_devices(port, 1))


def settle(pid, baseline, timeout=20):
    """Waits until the app's descriptors and threads are back to `baseline`;
    returns the seconds it took, or None if they never came back."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if at_baseline(proc_stats(pid, relay=True), baseline):
            return time.monotonic() - start
        time.sleep(0.05)
    return None


def bench_many(ctx, paths, cfg, target_port):
    out = {p.name: [] for p in paths}
    seed = 100000
    for r in range(cfg["many_rounds"]):
        for path in rotated(paths, r):
            if path.uses_app:
                ctx.app.stop()
                ctx.app.start()
            with path.up(target_port) as port:
                run = {}
                if path.uses_app:
                    time.sleep(0.5)
                    run["app_before"] = ctx.app.stats()
                    with Sampler(ctx.app.pid) as sampler:
                        res = loadgen(ctx, "many", "--port", port, "--conns", cfg["many_conns"],
                                      "--bytes", cfg["many_bytes"], "--seed", seed)
                    run["app_peak_rss_kib"] = sampler.peak("VmRSS")
                    run["app_peak_threads"] = sampler.peak("threads")
                    run["app_peak_fds"] = sampler.peak("fds")
                    run["settle_s"] = settle(ctx.app.pid, run["app_before"])
                    run["app_after"] = ctx.app.stats()
                else:
                    res = loadgen(ctx, "many", "--port", port, "--conns", cfg["many_conns"],
                                  "--bytes", cfg["many_bytes"], "--seed", seed)
                seed += cfg["many_conns"]
                run.update({k: res.get(k) for k in ("ok", "conns", "intact", "seconds", "errors", "error")})
                if res.get("us"):
                    run["slowest_conn_s"] = max(res["us"]) / 1e6
                out[path.name].append(run)
                if not res.get("ok"):
                    record_failure(ctx, "many tunnels", path.name, res)
        log(f"many tunnels: round {r + 1}/{cfg['many_rounds']} done")
    return out


def relay_events(proc, offset):
    """The JSON event lines the relay wrote to its log after `offset`."""
    events = []
    with open(proc.log_path, "rb") as f:
        f.seek(offset)
        for line in f.read().splitlines():
            if line.startswith(b"{"):
                with contextlib.suppress(ValueError):
                    events.append(json.loads(line))
    return events


def relay_ends(proc, offset, closed_ms):
    """When the relay saw connections end, after the first local close, as
    ms after the matching local close: the k-th end the relay saw is matched
    with the k-th local close (the closes come in one burst). None when the
    relay does not stamp its events (websockify, or an older relay)."""
    # Its first line ("listening") says whether it stamps its events at all.
    if proc is None or not closed_ms or not any("ms" in e for e in relay_events(proc, proc.log_offset)[:1]):
        return None
    ends = [e for e in relay_events(proc, offset) if e.get("event") == "closed"]
    first = min(closed_ms)
    seen = sorted(e["ms"] for e in ends if e["ms"] >= int(first))
    return [end - close for end, close in zip(seen, sorted(closed_ms))]


def bench_hangup(ctx, paths, cfg, target_port):
    """Clients that close first while the far end waits for them. The app may
    end such a tunnel hangup_after seconds after its local client closed (the
    relay staying silent): after that plus a margin, what the app still
    holds, and how long after each local close the relay saw its connection
    end (the relay stamps its events with the monotonic clock, as loadgen
    does its closes)."""
    out = {}
    wait = cfg["hangup_after"] + cfg["hangup_margin"]
    n = cfg["hangup_conns"]
    for path in (p for p in paths if p.uses_app):
        ctx.app.stop()
        ctx.app.start()
        with path.up(target_port) as port:
            time.sleep(0.5)
            before = ctx.app.stats()
            server = getattr(path, "server", None)
            offset = os.path.getsize(server.log_path) if server else 0
            res = loadgen(ctx, "hangup", "--port", port, "--conns", n)
            if not res.get("ok"):
                record_failure(ctx, "client closes first", path.name, res)
            closed_ms = res.get("closed_ms", [])
            start = time.monotonic()
            took = None
            while time.monotonic() - start < wait:
                now = ctx.app.stats()
                if took is None and at_baseline(now, before):
                    took = time.monotonic() - start
                ends = relay_ends(server, offset, closed_ms)
                if took is not None and (ends is None or len(ends) >= n):
                    break
                time.sleep(0.05)
            after = ctx.app.stats()
            out[path.name] = {"conns": n, "after_s": cfg["hangup_after"], "wait_s": wait, "settle_s": took,
                              "before": before, "after": after,
                              "relay_end_ms": relay_ends(server, offset, closed_ms)}
    return out


def bench_idle(ctx, cfg):
    ctx.app.stop()
    ctx.app.start(client_mode=True)
    time.sleep(1.0)
    before = ctx.app.stats()
    fetch_ms = []
    start = time.monotonic()
    next_fetch = start
    with Sampler(ctx.app.pid, interval=0.5) as sampler:
        while time.monotonic() - start < cfg["idle_seconds"]:
            if time.monotonic() >= next_fetch:
                t0 = time.monotonic()
                subprocess.run(["curl", "-sS", "-o", "/dev/null", f"http://127.0.0.1:{CONTROL_PORT}/"], check=True)
                fetch_ms.append((time.monotonic() - t0) * 1000)
                next_fetch += cfg["idle_fetch_every"]
            time.sleep(0.05)
    elapsed = time.monotonic() - start
    after = ctx.app.stats()
    ctx.app.stop()
    return {"seconds": elapsed, "before": before, "after": after, "peak_rss_kib": sampler.peak("VmRSS"),
            "cpu_s": after["cpu_s"] - before["cpu_s"],
            "children_cpu_s": after["children_cpu_s"] - before["children_cpu_s"],
            "fetches": len(fetch_ms), "fetch_ms": fetch_ms}


def tool_version(argv, line=0):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=20)
        text = (done.stdout + done.stderr).strip().splitlines()
        return text[line].strip() if len(text) > line else ""
    except (OSError, subprocess.TimeoutExpired):
        return ""


def metadata(ctx, cfg, args):
    git = lambda *a: subprocess.run(["git", "-C", ctx.top, *a], capture_output=True, text=True).stdout.strip()
    head = git("rev-parse", "--short", "HEAD")
    return {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        # The build measured: this tree, or an older commit built apart (bench/run.sh --before).
        "commit": args.commit or head,
        "bench_commit": head,
        "tree_dirty": not args.commit and bool(git("status", "--porcelain", "--untracked-files=no", "--", "src",
                                                   "tools")),
        "cores": os.cpu_count(),
        "kernel": platform.release(),
        "loadavg_start": os.getloadavg(),
        "private_netns": os.environ.get("ZORVANE_BENCH_NETNS") == "1",
        "quick": args.quick,
        "config": cfg,
        "versions": {
            "socat": tool_version(["socat", "-V"], 1),
            "stunnel": tool_version(["stunnel4", "-version"], 1),
            "websockify": tool_version(["dpkg-query", "-W", "-f=${Version}", "websockify"]),
            "openssl": tool_version(["openssl", "version"]),
            "adb": tool_version(["adb", "version"]),
        },
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="release build directory (zorvane, tools/dev_relay)")
    parser.add_argument("--tools", required=True, help="directory with loadgen and bench_target")
    parser.add_argument("--out", required=True, help="where the raw results go (JSON)")
    parser.add_argument("--quick", action="store_true", help="small sizes, for trying the suite out")
    parser.add_argument("--only", default="",
                        help="comma-separated subset: bulk,setup,adb,pingpong,many,hangup,wan,two-machines,idle,hotplug,relay")
    parser.add_argument("--hangup-after", type=float, default=HANGUP_AFTER_S,
                        help="seconds the app lets a tunnel live on after its client closed (default %(default)s)")
    parser.add_argument("--commit", default="", help="the commit the build was made from, when not this tree's")
    args = parser.parse_args()
    cfg = dict(QUICK if args.quick else FULL, hangup_after=args.hangup_after)
    only = set(filter(None, args.only.split(",")))
    wanted = lambda name: not only or name in only

    busy = {CONTROL_PORT, CLIENT_PORT, RELAY_PORT} & listening_ports()
    if busy:
        sys.exit(f"ports {sorted(busy)} are in use: the benchmarks need 8765, 5038 and 8443 to themselves")

    work_dir = tempfile.mkdtemp(prefix="zorvane-bench-")
    ctx = Context(args, work_dir)
    results = {"meta": metadata(ctx, cfg, args)}
    paths = [cls(ctx) for cls in ALL_PATHS]
    try:
        ctx.procs.enter(adb_server(ctx))
        target_port = start_target(ctx)
        ctx.app.start()
        log(f"paths: {', '.join(p.name for p in paths)}; work directory {work_dir}")
        if wanted("bulk"):
            results["bulk"] = bench_bulk(ctx, paths, cfg, target_port)
        if wanted("setup"):
            n = max(1, cfg["setup_total"] // cfg["rounds"])
            results["setup"] = bench_samples(ctx, paths, cfg, target_port, "setup",
                                             lambda port: ("setup", "--port", port, "--count", n))
            results["setup_paced"] = bench_setup_paced(ctx, paths, cfg, target_port)
        if wanted("adb"):
            results["adb"] = bench_adb(ctx, paths, cfg)
            results["adb_paced"] = bench_adb(ctx, paths, cfg, paced=True)
        if wanted("pingpong"):
            n = max(1, cfg["pingpong_total"] // cfg["rounds"])
            results["pingpong"] = bench_samples(ctx, paths, cfg, target_port, "round trip",
                                                lambda port: ("pingpong", "--port", port, "--count", n))
        if wanted("many"):
            results["many"] = bench_many(ctx, paths, cfg, target_port)
        if wanted("hangup"):
            results["hangup"] = bench_hangup(ctx, paths, cfg, target_port)
        if wanted("wan"):
            results["wan"] = bench_wide_area(ctx, args.quick, target_port, loadgen, record_failure, log)
        if wanted("two-machines"):
            results["two_machines"] = bench_two_machines(ctx, args.quick, loadgen, record_failure, log)
        if wanted("idle"):
            log("idle: one app, page fetched every %d s for %d s" % (cfg["idle_fetch_every"], cfg["idle_seconds"]))
            results["idle"] = bench_idle(ctx, cfg)
        if wanted("hotplug"):
            log(f"hotplug: {cfg['hotplug_rounds']} attach/detach rounds, then {cfg['hotplug_devices']} devices at once")
            results["hotplug"] = bench_hotplug(ctx, cfg)
        if wanted("relay"):
            results["relay"] = bench_relay(ctx, args.quick, target_port, loadgen, record_failure, log)
    finally:
        ctx.procs.stop_all()
        results["failures"] = ctx.failures
        results["meta"]["loadavg_end"] = os.getloadavg()
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)
        shutil.rmtree(work_dir, ignore_errors=True) if not ctx.failures else None
    log(f"raw results in {args.out}" + (f"; {len(ctx.failures)} failures, logs kept in {ctx.log_dir}"
                                        if ctx.failures else ""))
    return 1 if ctx.failures else 0


if __name__ == "__main__":
    sys.exit(main())
