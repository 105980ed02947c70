"""adb over a wide-area link, emulated on loopback by bench/delay_proxy.cpp
(RTT/2 each way, one round trip per new TCP connection):

- direct: adb client -> delay proxy -> adb server;
- zorvane: adb client -> client mode on 127.0.0.1:5038 (local) -> delay proxy
  on 127.0.0.1:8443, the relay address the release build connects to ->
  development relay -> the same adb server.

The adb server has a fake device (tools/fake_device) attached with `adb
connect`. For each command the median over the runs, in ms and in round
trips. Runs are spaced `gap_s` apart (from the end of one to the start of the
next) so that anything client mode prepares between a person's commands (warm
relay connections) is ready, and the paths alternate run by run.

A link check comes first: one-byte round trips and connect + echo + close
through a delay proxy to the bench target, whose excess over the model (one
and two round trips) is the proxy's own cost.
"""

import contextlib
import hashlib
import json
import os
import subprocess
import time

from paths import CLIENT_PORT, RELAY_PORT, free_port, wait_free, wait_listening, wait_until

RTT_MS = 40
FULL = dict(runs=15, gap_s=1.0, pull_bytes=8 << 20, check_pingpongs=200, check_setups=20)
QUICK = dict(runs=3, gap_s=1.0, pull_bytes=8 << 20, check_pingpongs=50, check_setups=5)
PATHS = ["direct", "zorvane"]
COMMANDS = ["devices", "shell", "pull"]
SHELL_WORD = "zorvane-wide-area"


def first_json_line(proc, key, timeout=30):
    """The first line of a child's log that is a JSON object holding `key`."""
    found = {}
    def seen():
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}")
        with open(proc.log_path) as f:
            f.seek(proc.log_offset)
            for line in f:
                if line.startswith("{") and line.endswith("\n"):
                    event = json.loads(line)
                    if key in event:
                        found.update(event)
                        return True
        return False
    wait_until(seen, timeout, f"{os.path.basename(proc.args[0])} to report {key}")
    return found


def adb_env():
    env = dict(os.environ)
    for name in ("ANDROID_ADB_SERVER_PORT", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS", "ANDROID_SERIAL"):
        env.pop(name, None)
    return env


def adb_at(port, *args, timeout=60):
    return subprocess.run(["adb", "-H", "127.0.0.1", "-P", str(port), *args], env=adb_env(), capture_output=True,
                          text=True, timeout=timeout)


@contextlib.contextmanager
def adb_server_with_device(ctx):
    """An adb server of the section's own on a spare port, with one fake
    device attached; yields (adb port, the device's serial). The run's other
    adb server stays as it was (no devices) for the loopback sections."""
    device = ctx.procs.start("wide-area-fake-device", [ctx.fake_device_binary, "--port", "0"])
    serial = first_json_line(device, "serial")["serial"]
    port = free_port()
    subprocess.run(["adb", "-P", str(port), "start-server"], env=adb_env(), check=True, capture_output=True,
                   timeout=60)
    try:
        wait_listening(port)
        connected = adb_at(port, "connect", serial)
        if "connected to" not in connected.stdout:
            raise RuntimeError(f"adb connect {serial}: {connected.stdout}{connected.stderr}")
        wait_until(lambda: f"{serial}\tdevice" in adb_at(port, "devices").stdout, 60, f"{serial} online")
        yield port, serial
    finally:
        subprocess.run(["adb", "-P", str(port), "kill-server"], env=adb_env(), capture_output=True, timeout=60)
        ctx.procs.stop(device)


def start_delay_proxy(ctx, name, to_port, listen_port=0):
    proc = ctx.procs.start(name, [ctx.delay_proxy, "--to", str(to_port), "--rtt-ms", str(RTT_MS),
                                  "--port", str(listen_port)])
    port = first_json_line(proc, "port")["port"]
    wait_listening(port, proc)
    return proc, port


@contextlib.contextmanager
def relay_behind_link(ctx, adb_port):
    """The development relay on a spare port, joined to the adb server, with
    a delay proxy in its place on the address the release build connects
    to; the app restarted so that it meets the link from its start."""
    certs = ctx.certs_dir
    relay_port = free_port()
    relay = ctx.procs.start("wide-area-relay", [
        ctx.relay_binary, "--cert", f"{certs}/localhost.pem", "--key", f"{certs}/localhost.key",
        "--token", ctx.token, "--port", str(relay_port), "--listen", "127.0.0.1",
        "--target", f"127.0.0.1:{adb_port}"])
    proxy = None
    try:
        wait_listening(relay_port, relay)
        wait_free(RELAY_PORT)
        proxy, _ = start_delay_proxy(ctx, "wide-area-proxy-relay", relay_port, RELAY_PORT)
        ctx.app.stop()
        ctx.app.start()
        yield
    finally:
        for proc in (proxy, relay):
            if proc is not None:
                ctx.procs.stop(proc)
        wait_free(RELAY_PORT)
        # The next section finds the app as the suite left it: fresh, its
        # relay address free.
        ctx.app.stop()
        ctx.app.start()


def command_argv(command, port, serial, pull_to, pull_bytes):
    base = ["adb", "-H", "127.0.0.1", "-P", str(port)]
    if command == "devices":
        return f"{serial}\tdevice", base + ["devices"]
    if command == "shell":
        return SHELL_WORD, base + ["-s", serial, "shell", "echo", SHELL_WORD]
    return "1 file pulled", base + ["-s", serial, "pull", f"/fake/bytes/{pull_bytes}", pull_to]


def file_digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
    return os.path.getsize(path), sha.hexdigest()


def link_check(ctx, cfg, target_port, loadgen):
    proxy, port = start_delay_proxy(ctx, "wide-area-proxy-check", target_port)
    try:
        ping = loadgen(ctx, "pingpong", "--port", port, "--count", cfg["check_pingpongs"])
        setup = loadgen(ctx, "setup", "--port", port, "--count", cfg["check_setups"])
    finally:
        ctx.procs.stop(proxy)
    return {"pingpong_us": ping.get("us", []), "setup_us": setup.get("us", []),
            "ok": bool(ping.get("ok") and setup.get("ok"))}


def bench_wide_area(ctx, quick, target_port, loadgen, record_failure, log):
    """Returns the section's raw results; `loadgen`, `record_failure` and
    `log` are the suite's."""
    cfg = QUICK if quick else FULL
    out = {"rtt_ms": RTT_MS, **cfg, "commands": {c: {p: [] for p in PATHS} for c in COMMANDS}}
    if not os.path.exists(ctx.fake_device_binary):
        out["skipped"] = "this build has no fake device"
        log("wide-area link: skipped, " + out["skipped"])
        return out
    out["link_check"] = link_check(ctx, cfg, target_port, loadgen)
    pulled = os.path.join(ctx.work_dir, "wide-area-pull")
    digests = set()
    with contextlib.ExitStack() as stack:
        adb_port, serial = stack.enter_context(adb_server_with_device(ctx))
        _, direct_port = start_delay_proxy(ctx, "wide-area-proxy-direct", adb_port)
        stack.enter_context(relay_behind_link(ctx, adb_port))
        ports = {"direct": direct_port, "zorvane": CLIENT_PORT}

        def run(path, command, record):
            expect, argv = command_argv(command, ports[path], serial, pulled, cfg["pull_bytes"])
            with contextlib.suppress(FileNotFoundError):
                os.remove(pulled)
            time.sleep(cfg["gap_s"])
            res = loadgen(ctx, "spawn", "--count", 1, "--expect", expect, "--", *argv, timeout=120)
            if res.get("ok") and command == "pull":
                size, digest = file_digest(pulled)
                digests.add(digest)
                if size != cfg["pull_bytes"] or len(digests) > 1:
                    res = {"ok": False, "error": f"pulled {size} bytes, digest {digest}"}
            if not record:
                return
            if res.get("ok"):
                out["commands"][command][path].extend(res["us"])
            else:
                record_failure(ctx, f"wide-area adb {command}", path, res)

        # Unrecorded: the adb server learns the device's features on first use.
        for path in PATHS:
            for command in COMMANDS:
                run(path, command, record=False)
        for r in range(cfg["runs"]):
            for path in PATHS[r % 2:] + PATHS[:r % 2]:
                for command in COMMANDS:
                    run(path, command, record=True)
            log(f"wide-area link: run {r + 1}/{cfg['runs']} done")
    out["pull_digests_agree"] = len(digests) == 1
    return out


def render(rep):
    """Adds the section and its targets to a report.Report."""
    from report import fmt, med, pct, ratio, table
    w = rep.r.get("wan")
    if not w:
        return
    rtt = w["rtt_ms"]
    rep.add("## Wide-area link", "")
    if w.get("skipped"):
        rep.add(f"Not run: {w['skipped']}.", "")
        return
    names = {"devices": "`adb devices`", "shell": f"`adb -s SERIAL shell echo {SHELL_WORD}`",
             "pull": f"`adb -s SERIAL pull /fake/bytes/{w['pull_bytes']}` ({w['pull_bytes'] >> 20} MiB)"}
    rows, medians = [], {}
    for command in COMMANDS:
        for path in PATHS:
            v = [x / 1000 for x in w["commands"][command][path]]
            medians[(command, path)] = med(v)
            rows.append([names[command] if path == PATHS[0] else "", path, len(v), fmt(med(v)),
                         f"{fmt(pct(v, 5))}–{fmt(pct(v, 95))}", fmt(med(v) / rtt),
                         ratio(med(v), medians[(command, "direct")]) if path == "zorvane" else ""])
    rep.add(f"A link with a {rtt} ms round trip, emulated on loopback by bench/delay_proxy.cpp: every chunk is held "
            f"{rtt / 2:g} ms in each direction, in order, and each new TCP connection costs one round trip "
            "before its first byte leaves (no bandwidth limit, no slow start, no loss). **direct**: the adb "
            "client talks to a real adb server through the link; **zorvane**: the adb client talks to client "
            "mode on 127.0.0.1:5038 (local), whose relay connections cross the link to the development relay, "
            "joined to the same adb server. The server has a fake device (tools/fake_device) attached with `adb "
            f"connect`. {w['runs']} runs per command and path, the paths alternating run by run, each run "
            f"starting {w['gap_s']:g} s after the previous one ended (time for client mode to prepare "
            "connections between commands), after one unrecorded run of each. Timed from spawn to exit. Round "
            f"trips = ms ÷ {rtt}. Ratio = Zorvane's median ÷ direct's (below 1: Zorvane is faster)."
            + ("" if w.get("pull_digests_agree") else " **The pulled files differed.**"), "",
            table(["command", "path", "runs", "median (ms)", "p5–p95 (ms)", "median (round trips)",
                   "zorvane ÷ direct"], rows), "")
    check = w.get("link_check") or {}
    if check.get("pingpong_us"):
        ping = med(check["pingpong_us"]) / 1000
        setup = med(check["setup_us"]) / 1000 if check.get("setup_us") else float("nan")
        rep.add(f"Link check (loadgen to the bench target through a delay proxy of its own): one-byte round trip "
                f"median {fmt(ping, 3)} ms ({len(check['pingpong_us'])} samples; the model says {rtt}); connect, "
                f"16-byte echo and close median {fmt(setup, 3)} ms ({len(check.get('setup_us', []))} samples; the "
                f"model says {2 * rtt}). What lies above the model is the proxy's own cost plus the load "
                "generator's.", "")
    for command, limit in (("devices", 0.6), ("shell", 0.75)):
        ours, direct = medians[(command, "zorvane")], medians[(command, "direct")]
        if ours == ours and direct == direct and direct > 0:
            rep.target(f"wide-area ({rtt} ms): {names[command]} ≤ {limit}× direct",
                       f"{fmt(ours)} vs {fmt(direct)} ms = {ratio(ours, direct)} "
                       f"({fmt(ours / rtt, 1)} vs {fmt(direct / rtt, 1)} round trips)", ours <= limit * direct)
