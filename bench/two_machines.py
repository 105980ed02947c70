"""Two machines over a wide-area link, each machine a network namespace of
the section's own (bench/netns.py), joined only by bridges over Unix sockets:

- relay: the link between the other two. It holds the delay proxies
  (bench/delay_proxy.cpp), one per leg, each leg a 20 ms round trip, and,
  on the Zorvane path, the relay itself;
- device host: its own adb server on 127.0.0.1:5037 with a fake device
  (tools/fake_device) attached with `adb connect`;
- client: where the adb commands run, against 127.0.0.1:5038 (Zorvane's
  client mode) or 127.0.0.1:5039 (the ssh forward, which cannot share 5038
  with client mode while both paths are set up).

The peer to beat, plain remote adb over ssh (`ssh`): an sshd of the
section's own in the device host (its own host key and authorized key, in a
temporary folder; the system's ssh configuration and keys are never read or
touched), and `ssh -N -L 5039:127.0.0.1:5037` in the client. Its one TCP
connection goes client -> client leg -> device host leg -> sshd: a 40 ms
round trip, opened before anything is measured.

Zorvane's path (`zorvane`): the product relay in the relay namespace; in the
device host and in the client, 127.0.0.1:8443 (the release build's relay
address) bridged to that machine's delay proxy in front of the relay; the
whole program in each, server mode in the device host and client mode in the
client, both started through the control page's HTTP actions.

The own-adb path (`own_adb`): the same client mode, which also joins the
device to the client's own adb server on 127.0.0.1:5037 as 127.0.0.1:PORT;
commands go to that server with that serial, so only device streams cross
the link.

Measured for each path, in the client: `adb devices` and `adb -s SERIAL shell
echo`, paced one command a second (medians in ms and in round trips of the
40 ms path), 20 shell commands in a row, the throughput of a 64 MiB pull
(SHA-256 checked) with the CPU time the carrying processes spent per MiB, and
of a 64 MiB push. Then `adb reverse` toward the client (bench/reverse_peers.py)
on the ssh path (`ssh -R`, on the same ssh connection) and on the own-adb
path (`adb -s SERIAL reverse` through the client's own adb server).
"""

import contextlib
import hashlib
import json
import os
import re
import shutil
import subprocess
import time

import reverse_peers
from app import proc_stats
from netns import bridge, command_of, netns
from paths import CLIENT_PORT, CONTROL_PORT, RELAY_PORT, wait_until

# The ssh forward's local end in the client: any port but client mode's.
SSH_LOCAL_PORT = CLIENT_PORT + 1
from wide_area import adb_env, file_digest, first_json_line

LEG_RTT_MS = 20
RTT_MS = 2 * LEG_RTT_MS
FULL = dict(rounds=4, per_round=5, every_ms=1000, pull_bytes=64 << 20, pulls=3, burst_count=20, reverse_echoes=20,
            reverse_reads=3)
QUICK = dict(rounds=1, per_round=5, every_ms=1000, pull_bytes=64 << 20, pulls=1, burst_count=20, reverse_echoes=5,
             reverse_reads=1)
# The paths that carry a reverse: ssh's -R and the own adb's `adb reverse`.
REVERSE_PATHS = ["ssh", "own_adb"]
# own_adb: the same client mode, the device joined to the client's own adb
# server (127.0.0.1:5037 in the client) and used there by its own serial.
PATHS = ["ssh", "zorvane", "own_adb"]
OWN_ADB_PORT = 5037
COMMANDS = ["devices", "shell"]
SHELL_WORD = "zorvane-two-machines"
DEVICE_HOST_ADB_PORT = 5037
HOST_KEY_ALIAS = "zorvane-bench-device-host"


def adb_in(port, *args):
    return ["adb", "-H", "127.0.0.1", "-P", str(port), *args]


@contextlib.contextmanager
def device_host_adb(ctx, host):
    """The device host's own adb server on 5037 with one fake device
    attached; yields the device's serial. The server is stopped inside the
    namespace before the namespace goes."""
    with host.inside():
        device = ctx.procs.start("two-machines-fake-device", [ctx.fake_device_binary, "--port", "0"])
        subprocess.run(["adb", "-P", str(DEVICE_HOST_ADB_PORT), "start-server"], env=adb_env(), check=True,
                       capture_output=True, timeout=60)
    try:
        serial = first_json_line(device, "serial")["serial"]
        with host.inside():
            connected = subprocess.run(adb_in(DEVICE_HOST_ADB_PORT, "connect", serial), env=adb_env(),
                                       capture_output=True, text=True, timeout=60)
            if "connected to" not in connected.stdout:
                raise RuntimeError(f"adb connect {serial}: {connected.stdout}{connected.stderr}")
            wait_until(lambda: f"{serial}\tdevice" in subprocess.run(
                adb_in(DEVICE_HOST_ADB_PORT, "devices"), env=adb_env(), capture_output=True, text=True,
                timeout=60).stdout, 60, f"{serial} online")
        yield serial
    finally:
        with host.inside():
            subprocess.run(["adb", "-P", str(DEVICE_HOST_ADB_PORT), "kill-server"], env=adb_env(),
                           capture_output=True, timeout=60)
        ctx.procs.stop(device)


@contextlib.contextmanager
def delay_leg(ctx, relay, name, to_port):
    """One leg of the link: a delay proxy in the relay namespace in front of
    `to_port` there; yields the proxy's port."""
    with relay.inside():
        proc = ctx.procs.start(name, [ctx.delay_proxy, "--to", str(to_port), "--rtt-ms", str(LEG_RTT_MS),
                                      "--port", "0"])
    try:
        port = first_json_line(proc, "port")["port"]
        relay.wait_listening(port, proc)
        yield port
    finally:
        ctx.procs.stop(proc)


def ssh_keys(folder):
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for name in ("host_key", "client_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "zorvane-bench", "-f",
                        os.path.join(folder, name)], check=True, capture_output=True)
    with open(os.path.join(folder, "client_key.pub")) as f, open(os.path.join(folder, "authorized_keys"), "w") as a:
        a.write(f.read())
    with open(os.path.join(folder, "host_key.pub")) as f, open(os.path.join(folder, "known_hosts"), "w") as k:
        k.write(f"{HOST_KEY_ALIAS} {' '.join(f.read().split()[:2])}\n")


@contextlib.contextmanager
def sshd(ctx, host, folder):
    """An sshd of the section's own inside the device host, on a free port,
    with nothing but its own config, host key and authorized key."""
    port = host.free_port()
    config = os.path.join(folder, "sshd_config")
    with open(config, "w") as f:
        f.write(f"ListenAddress 127.0.0.1:{port}\nHostKey {folder}/host_key\n"
                f"AuthorizedKeysFile {folder}/authorized_keys\n"
                "PidFile none\nUsePAM no\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nStrictModes no\nAllowTcpForwarding yes\nPermitTTY no\n"
                "X11Forwarding no\nPrintMotd no\nUseDNS no\nLogLevel INFO\n")
    # Its privilege-separation directory, which the package's service makes
    # at start; the package's own service is never started here.
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    with host.inside():
        # sshd re-executes itself, which needs its absolute path.
        proc = ctx.procs.start("two-machines-sshd", [shutil.which("sshd"), "-D", "-e", "-f", config])
    try:
        host.wait_listening(port, proc)
        yield port
    finally:
        ctx.procs.stop(proc)


@contextlib.contextmanager
def ssh_path(ctx, nets, folder, socket_dir, reverses=()):
    """ssh -L 5039:127.0.0.1:5037 from the client to the device host's sshd
    across both legs, with a -R for each (device host port, client port) of
    `reverses`; yields the path's port in the client and how to read the CPU
    time of its carrying processes."""
    relay, host, client = nets
    ssh_keys(folder)
    with contextlib.ExitStack() as stack:
        sshd_port = stack.enter_context(sshd(ctx, host, folder))
        to_sshd = stack.enter_context(bridge(ctx.procs, "two-machines-ssh-host-bridge", relay, 0, host, sshd_port,
                                             socket_dir))
        host_leg = stack.enter_context(delay_leg(ctx, relay, "two-machines-proxy-ssh-host-leg", to_sshd))
        client_leg = stack.enter_context(delay_leg(ctx, relay, "two-machines-proxy-ssh-client-leg", host_leg))
        to_link = stack.enter_context(bridge(ctx.procs, "two-machines-ssh-client-bridge", client, 0, relay, client_leg,
                                             socket_dir))
        with client.inside():
            ssh = ctx.procs.start("two-machines-ssh", [
                "ssh", "-N", "-F", "/dev/null", "-p", str(to_link), "-i", os.path.join(folder, "client_key"),
                "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                "-o", f"UserKnownHostsFile={folder}/known_hosts", "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", f"HostKeyAlias={HOST_KEY_ALIAS}", "-o", "UpdateHostKeys=no", "-o", "ControlMaster=no",
                "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR",
                "-L", f"127.0.0.1:{SSH_LOCAL_PORT}:127.0.0.1:{DEVICE_HOST_ADB_PORT}",
                *[a for there, here in reverses for a in ("-R", f"127.0.0.1:{there}:127.0.0.1:{here}")],
                "root@127.0.0.1"])
        stack.callback(ctx.procs.stop, ssh)
        client.wait_listening(SSH_LOCAL_PORT, ssh, timeout=60)
        for there, _ in reverses:
            host.wait_listening(there, ssh, timeout=60)

        def cpu():
            sshds = [pid for pid in host.processes() if command_of(pid).startswith("sshd")]
            return {"ssh": cpu_of([ssh.pid]), "sshd": cpu_of(sshds)}
        yield SSH_LOCAL_PORT, cpu


def cpu_of(pids):
    total = 0.0
    for pid in pids:
        with contextlib.suppress(OSError):
            total += proc_stats(pid)["cpu_s"]
    return total


def product_relay(ctx):
    build = os.path.dirname(ctx.app_binary)
    for candidate in ("zorvane-relay", "relay_server/zorvane-relay", "relay/zorvane-relay"):
        path = os.path.join(build, candidate)
        if os.access(path, os.X_OK):
            return path
    raise RuntimeError(f"no zorvane-relay in {build}")


def control(ns, method, path, body=None):
    """The control page of the program inside `ns`, as its page would call it."""
    argv = ["curl", "-sS", "--max-time", "30", "-X", method, f"http://127.0.0.1:{CONTROL_PORT}{path}"]
    if body is not None:
        argv += ["-H", "Content-Type: application/json", "--data", json.dumps(body)]
    with ns.inside():
        return subprocess.run(argv, capture_output=True, text=True, timeout=60).stdout


def start_program(ctx, ns, name):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS",
                        "ANDROID_ADB_SERVER_PORT")}
    env["SSL_CERT_FILE"] = os.path.join(ctx.certs_dir, "ca.pem")
    env["SSL_CERT_DIR"] = ctx.empty_dir
    with ns.inside():
        proc = ctx.procs.start(name, [ctx.app_binary], env=env)
    ns.wait_listening(CONTROL_PORT, proc, timeout=120)
    return proc


@contextlib.contextmanager
def zorvane_path(ctx, nets, folder, socket_dir):
    """The product relay in the relay
    namespace; each machine's 127.0.0.1:8443 bridged to its own leg in front
    of it; server mode in the device host (whose listing reaches its adb
    server on 5037) and client mode in the client, both through the control
    page. Yields the path's port in the client and the relay's CPU time."""
    relay, host, client = nets
    os.makedirs(folder, exist_ok=True)
    tokens = os.path.join(folder, "tokens")
    with open(tokens, "w") as f:
        f.write(ctx.token + "\n")
    relay_port = relay.free_port()
    certs = ctx.certs_dir
    with contextlib.ExitStack() as stack:
        with relay.inside():
            proc = ctx.procs.start("two-machines-relay", [
                product_relay(ctx), "--listen", f"127.0.0.1:{relay_port}", "--cert", f"{certs}/localhost.pem",
                "--key", f"{certs}/localhost.key", "--tokens", tokens])
        stack.callback(ctx.procs.stop, proc)
        relay.wait_listening(relay_port, proc)
        host_leg = stack.enter_context(delay_leg(ctx, relay, "two-machines-proxy-host-leg", relay_port))
        client_leg = stack.enter_context(delay_leg(ctx, relay, "two-machines-proxy-client-leg", relay_port))
        stack.enter_context(bridge(ctx.procs, "two-machines-zorvane-host-bridge", host, RELAY_PORT, relay, host_leg,
                                   socket_dir))
        stack.enter_context(bridge(ctx.procs, "two-machines-zorvane-client-bridge", client, RELAY_PORT, relay,
                                   client_leg, socket_dir))

        server = start_program(ctx, host, "two-machines-zorvane-server")
        stack.callback(ctx.procs.stop, server)
        control(host, "POST", "/api/start-server", {"token": ctx.token})
        remote_port = {}
        def registered():
            m = re.search(r": 远程端口 (\d+)", control(host, "GET", "/"))
            if m:
                remote_port["port"] = int(m.group(1))
            return bool(m)
        wait_until(registered, 60, "the device host's registration")

        # The client's own adb server, started by client mode's `adb connect`,
        # goes after the program (which would start it again).
        def stop_own_adb():
            with client.inside():
                subprocess.run(["adb", "-P", str(OWN_ADB_PORT), "kill-server"], env=adb_env(),
                               capture_output=True, timeout=60)
        stack.callback(stop_own_adb)
        program = start_program(ctx, client, "two-machines-zorvane-client")
        stack.callback(ctx.procs.stop, program)
        page = control(client, "POST", "/api/start-client",
                       {"token": ctx.token, "port": remote_port["port"], "ownAdb": True})
        if "客户端运行中" not in page:
            raise RuntimeError("client mode did not start in the client's namespace")
        client.wait_listening(CLIENT_PORT, program, timeout=60)
        joined = {}
        def joined_own_adb():
            m = re.search(r"已加入本机 adb：(127\.0\.0\.1:\d+)", control(client, "GET", "/"))
            if m:
                joined["serial"] = m.group(1)
            return bool(m)
        wait_until(joined_own_adb, 60, "the device joined to the client's own adb")
        relay_cpu = lambda: {"relay": cpu_of([proc.pid])}
        yield {"zorvane": (CLIENT_PORT, relay_cpu, None), "own_adb": (OWN_ADB_PORT, relay_cpu, joined["serial"])}


def command_argv(command, port, serial):
    if command == "devices":
        return f"{serial}\tdevice", adb_in(port, "devices")
    return SHELL_WORD, adb_in(port, "-s", serial, "shell", "echo", SHELL_WORD)


def bench_two_machines(ctx, quick, loadgen, record_failure, log):
    """Returns the section's raw results; `loadgen`, `record_failure` and
    `log` are the suite's."""
    cfg = QUICK if quick else FULL
    out = {"leg_rtt_ms": LEG_RTT_MS, "rtt_ms": RTT_MS, **cfg,
           "commands": {c: {p: [] for p in PATHS} for c in COMMANDS},
           "pull": {p: {"mib_per_s": [], "cpu_s_per_mib": []} for p in PATHS},
           "push": {p: {"mib_per_s": []} for p in PATHS},
           "burst": {p: [] for p in PATHS},
           "reverse": {p: {"new_ms": [], "open_ms": [], "mib_per_s": []} for p in REVERSE_PATHS}}
    missing = [what for what, ok in (("root", os.geteuid() == 0), ("unshare", shutil.which("unshare")),
                                     ("socat", shutil.which("socat")), ("sshd", shutil.which("sshd")),
                                     ("the fake device", os.path.exists(ctx.fake_device_binary))) if not ok]
    if missing:
        out["skipped"] = "needs " + ", ".join(missing)
        log("two machines: skipped, " + out["skipped"])
        return out
    out["versions"] = {"ssh": subprocess.run(["ssh", "-V"], capture_output=True, text=True).stderr.strip()}

    work = os.path.join(ctx.work_dir, "two-machines")
    socket_dir = os.path.join(work, "sockets")
    os.makedirs(socket_dir, exist_ok=True)
    pulled = os.path.join(work, "pulled")
    digests = set()
    with contextlib.ExitStack() as stack:
        nets = tuple(stack.enter_context(netns(name)) for name in ("relay", "device host", "client"))
        client = nets[2]
        serial = stack.enter_context(device_host_adb(ctx, nets[1]))
        peers = stack.enter_context(reverse_peers.user_servers(client, cfg["pull_bytes"]))
        # The device side of each reverse, per path: ports free in the device host.
        device_sides = {p: {k: nets[1].free_port() for k in peers} for p in REVERSE_PATHS}
        ssh_reverses = [(device_sides["ssh"][k], peers[k]) for k in peers]
        paths = {"ssh": (*stack.enter_context(ssh_path(ctx, nets, os.path.join(work, "ssh"), socket_dir,
                                                       ssh_reverses)), None)}
        paths.update(stack.enter_context(zorvane_path(ctx, nets, os.path.join(work, "zorvane"), socket_dir)))
        # Each path's name for the device: the device host's serial, or the joined one.
        serials = {path: paths[path][2] or serial for path in paths}
        log(f"two machines: paths {', '.join(paths)} set up across three namespaces")
        pushed = os.path.join(work, "push.bin")
        with open(pushed, "wb") as f:
            for _ in range(cfg["pull_bytes"] >> 20):
                f.write(os.urandom(1 << 20))

        def paced(path, command, count, record=True):
            expect, argv = command_argv(command, paths[path][0], serials[path])
            time.sleep(cfg["every_ms"] / 1000)  # the last command of the batch before came as long ago
            with client.inside():
                res = loadgen(ctx, "spawn", "--count", count, "--every-ms", cfg["every_ms"], "--expect", expect,
                              "--", *argv, timeout=120 + count * 10)
            if not record:
                return
            if res.get("ok"):
                out["commands"][command][path].extend(res["us"])
            else:
                record_failure(ctx, f"two machines adb {command}", path, res)

        def burst(path):
            expect, argv = command_argv("shell", paths[path][0], serials[path])
            with client.inside():
                res = loadgen(ctx, "spawn", "--count", cfg["burst_count"], "--every-ms", 0, "--expect", expect,
                              "--", *argv, timeout=120 + cfg["burst_count"] * 10)
            if res.get("ok"):
                out["burst"][path].append(sum(res["us"]) / 1000)
            else:
                record_failure(ctx, "two machines adb shell burst", path, res)

        def push(path):
            port = paths[path][0]
            with client.inside():
                res = loadgen(ctx, "spawn", "--count", 1, "--expect", "1 file pushed", "--",
                              *adb_in(port, "-s", serials[path], "push", pushed, "/data/local/tmp/bench-push.bin"),
                              timeout=600)
            if not res.get("ok"):
                record_failure(ctx, "two machines adb push", path, res)
                return
            out["push"][path]["mib_per_s"].append((cfg["pull_bytes"] >> 20) / (res["us"][0] / 1e6))

        def pull(path, size, record=True):
            port, cpu, _ = paths[path]
            with contextlib.suppress(FileNotFoundError):
                os.remove(pulled)
            before = cpu()
            with client.inside():
                res = loadgen(ctx, "spawn", "--count", 1, "--expect", "1 file pulled", "--",
                              *adb_in(port, "-s", serials[path], "pull", f"/fake/bytes/{size}", pulled), timeout=600)
            after = cpu()
            if res.get("ok"):
                got, digest = file_digest(pulled)
                if record:
                    digests.add(digest)
                if got != size or len(digests) > 1:
                    res = {"ok": False, "error": f"pulled {got} bytes, digest {digest}"}
            if not record:
                return
            if not res.get("ok"):
                record_failure(ctx, "two machines adb pull", path, res)
                return
            mib = size / (1 << 20)
            out["pull"][path]["mib_per_s"].append(mib / (res["us"][0] / 1e6))
            out["pull"][path]["cpu_s_per_mib"].append({k: (after[k] - before[k]) / mib for k in after})

        # Unrecorded: the adb server learns the device's features on first use.
        for path in paths:
            for command in COMMANDS:
                paced(path, command, 1, record=False)
            pull(path, 1 << 20, record=False)
        for r in range(cfg["rounds"]):
            order = list(paths)[r % len(paths):] + list(paths)[:r % len(paths)]
            for path in order:
                for command in COMMANDS:
                    paced(path, command, cfg["per_round"])
                burst(path)
            log(f"two machines: round {r + 1}/{cfg['rounds']} done")
        for i in range(cfg["pulls"]):
            for path in list(paths)[i % len(paths):] + list(paths)[:i % len(paths)]:
                pull(path, cfg["pull_bytes"])
                push(path)
        with contextlib.suppress(FileNotFoundError):
            os.remove(pulled)

        for kind in peers:
            with client.inside():
                set_up = subprocess.run(adb_in(OWN_ADB_PORT, "-s", serials["own_adb"], "reverse",
                                               f"tcp:{device_sides['own_adb'][kind]}", f"tcp:{peers[kind]}"),
                                        env=adb_env(), capture_output=True, text=True, timeout=60)
            if set_up.returncode != 0:
                record_failure(ctx, "two machines adb reverse", "own_adb",
                               {"ok": False, "error": set_up.stdout + set_up.stderr})
        for i in range(cfg["reverse_reads"]):
            for path in REVERSE_PATHS[i % 2:] + REVERSE_PATHS[:i % 2]:
                sides = device_sides[path]
                try:
                    got = reverse_peers.measure(nets[1], sides["echo"], sides["source"],
                                                cfg["reverse_echoes"], cfg["pull_bytes"])
                except (OSError, ConnectionError) as e:
                    record_failure(ctx, "two machines reverse", path, {"ok": False, "error": str(e)})
                    continue
                r = out["reverse"][path]
                r["new_ms"].extend(got["new_ms"])
                r["open_ms"].extend(got["open_ms"])
                r["mib_per_s"].append(got["mib_per_s"])
        log("two machines: reverse measured")
    out["pull_digests_agree"] = len(digests) <= 1
    return out


def render(rep):
    """Adds the section to a report.Report."""
    from report import fmt, med, pct, ratio, table
    t = rep.r.get("two_machines")
    if not t:
        return
    rtt = t["rtt_ms"]
    rep.add("## Two machines: Zorvane against adb over ssh", "")
    if t.get("skipped"):
        rep.add(f"Not run: {t['skipped']}.", "")
        return
    names = {"devices": "`adb devices`", "shell": f"`adb -s SERIAL shell echo {SHELL_WORD}`"}
    rows, medians = [], {}
    for command in COMMANDS:
        for path in PATHS:
            v = [x / 1000 for x in t["commands"][command].get(path, [])]
            medians[(command, path)] = med(v)
            label = names[command] if path == PATHS[0] else ""
            rows.append([label, path, len(v), fmt(med(v)), f"{fmt(pct(v, 5))}–{fmt(pct(v, 95))}", fmt(med(v) / rtt),
                         ratio(med(v), medians[(command, "ssh")]) if path != "ssh" else ""])
    pull_label = f"pull {t['pull_bytes'] >> 20} MiB"
    for path in PATHS:
        v = t.get("burst", {}).get(path, [])
        medians[("burst", path)] = med(v)
        rows.append([f"{t.get('burst_count', 20)} × shell echo in a row" if path == PATHS[0] else "", path, len(v),
                     fmt(med(v)), "", fmt(med(v) / rtt),
                     ratio(med(v), medians[("burst", "ssh")]) if path != "ssh" else ""])
    throughput = {}
    for path in PATHS:
        p = t["pull"].get(path, {"mib_per_s": [], "cpu_s_per_mib": []})
        label = pull_label if path == PATHS[0] else ""
        shares = p["cpu_s_per_mib"]
        cpu = ", ".join(f"{k} {fmt(med([c[k] for c in shares]) * 1000)}" for k in (shares[0] if shares else {}))
        throughput[("pull", path)] = med(p["mib_per_s"])
        rows.append([label, path, len(p["mib_per_s"]), f"{fmt(med(p['mib_per_s']))} MiB/s",
                     f"CPU ms per MiB: {cpu or '–'}", "", ""])
    for path in PATHS:
        p = t.get("push", {}).get(path, {"mib_per_s": []})
        throughput[("push", path)] = med(p["mib_per_s"])
        rows.append([f"push {t['pull_bytes'] >> 20} MiB" if path == PATHS[0] else "", path, len(p["mib_per_s"]),
                     f"{fmt(med(p['mib_per_s']))} MiB/s", "", "", ""])
    rep.add(f"Three network namespaces on one host, joined only by socat bridges over Unix sockets: the relay's, the "
            f"device host's (its own adb server on 5037 with a fake device attached) and the client's. The link is "
            f"two legs of {t['leg_rtt_ms']} ms round trip each (bench/delay_proxy.cpp in the relay's namespace), "
            f"device host ↔ relay and client ↔ relay: {rtt} ms end to end. **ssh**: `ssh -L 5039:127.0.0.1:5037` "
            "from the client to an sshd of the bench's own in the device host, its one TCP connection across both "
            "legs opened before anything is measured. **zorvane**: client mode in the client, the product relay, "
            "server mode carrying in the device host. **own_adb**: the same, the device joined to the client's own "
            "adb server (127.0.0.1:5037 there) and named by its joined serial, so host requests stay in the client. "
            f"Commands paced one every {t['every_ms']} ms, "
            f"{t['rounds']} × {t['per_round']} per command and path, after one unrecorded run of each; timed from "
            f"spawn to exit in the client. Round trips = ms ÷ {rtt}. Ratio = Zorvane's median ÷ ssh's."
            + ("" if t.get("pull_digests_agree", True) else " **The pulled files differed.**"), "",
            table(["command", "path", "runs", "median (ms)", "p5–p95 (ms)", "median (round trips)", "÷ ssh"], rows),
            "")
    render_reverse(rep, t)
    if t.get("versions"):
        rep.add("Versions: " + ", ".join(f"{k} {v}" for k, v in t["versions"].items()) + ".", "")
    for command, limit in (("devices", 0.55), ("shell", 0.65)):
        ours, ssh = medians.get((command, "zorvane"), float("nan")), medians.get((command, "ssh"), float("nan"))
        if ours == ours and ssh == ssh and ssh > 0:
            rep.target(f"two machines ({rtt} ms): {names[command]} ≤ {limit}× ssh",
                       f"{fmt(ours)} vs {fmt(ssh)} ms = {ratio(ours, ssh)} "
                       f"({fmt(ours / rtt, 1)} vs {fmt(ssh / rtt, 1)} round trips)", ours <= limit * ssh)
    own, ssh = medians.get(("shell", "own_adb"), float("nan")), medians.get(("shell", "ssh"), float("nan"))
    if own == own and ssh == ssh and ssh > 0:
        rep.target(f"two machines ({rtt} ms): own adb {names['shell']} ≤ 0.25× ssh",
                   f"{fmt(own)} vs {fmt(ssh)} ms = {ratio(own, ssh)} "
                   f"({fmt(own / rtt, 1)} vs {fmt(ssh / rtt, 1)} round trips)", own <= 0.25 * ssh)
    for kind in ("pull", "push"):
        own, ssh = throughput.get((kind, "own_adb"), float("nan")), throughput.get((kind, "ssh"), float("nan"))
        if own == own and ssh == ssh and ssh > 0:
            rep.target(f"two machines ({rtt} ms): own adb {kind} {t['pull_bytes'] >> 20} MiB ≥ 0.9× ssh throughput",
                       f"{fmt(own)} vs {fmt(ssh)} MiB/s = {ratio(own, ssh)}", own >= 0.9 * ssh)


def render_reverse(rep, t):
    from report import fmt, med, pct, ratio, table
    r = t.get("reverse")
    if not r:
        return
    rtt = t["rtt_ms"]
    rows, medians = [], {}
    for label, key in (("new connection + 1-byte echo", "new_ms"), ("1-byte echo, connection open", "open_ms")):
        for path in REVERSE_PATHS:
            v = r[path][key]
            medians[(key, path)] = med(v)
            rows.append([label if path == REVERSE_PATHS[0] else "", path, len(v), fmt(med(v)),
                         f"{fmt(pct(v, 5))}–{fmt(pct(v, 95))}", fmt(med(v) / rtt),
                         ratio(med(v), medians[(key, "ssh")]) if path != "ssh" else ""])
    for path in REVERSE_PATHS:
        v = r[path]["mib_per_s"]
        medians[("mib", path)] = med(v)
        rows.append([f"{t['pull_bytes'] >> 20} MiB from the user's server" if path == REVERSE_PATHS[0] else "",
                     path, len(v), f"{fmt(med(v))} MiB/s", "", "",
                     ratio(med(v), medians[("mib", "ssh")]) if path != "ssh" else ""])
    rep.add("### adb reverse toward the client", "",
            "The same link. In the client, an echo server and a source server of the bench's own stand in for a "
            "developer's server; in the device host, a connection to the device side of a reverse is what an app "
            "on the phone makes. **ssh**: `ssh -R` on the ssh path's connection (sshd listens in the device host). "
            "**own_adb**: `adb -s SERIAL reverse tcp:DEV tcp:PORT` through the client's own adb server; the fake "
            "device listens in the device host. Times from the device host's side, in ms and round trips of the "
            f"{rtt} ms path; the source writes {t['pull_bytes'] >> 20} MiB to each connection and closes.", "",
            table(["measure", "path", "runs", "median (ms)", "p5–p95 (ms)", "median (round trips)", "÷ ssh"], rows),
            "")
    ours, ssh = medians.get(("new_ms", "own_adb"), float("nan")), medians.get(("new_ms", "ssh"), float("nan"))
    if ours == ours and ssh == ssh and ssh > 0:
        rep.target(f"two machines ({rtt} ms): reverse, new connection + 1-byte echo ≤ 1.1× ssh -R",
                   f"{fmt(ours)} vs {fmt(ssh)} ms = {ratio(ours, ssh)}", ours <= 1.1 * ssh)
    ours, ssh = medians.get(("mib", "own_adb"), float("nan")), medians.get(("mib", "ssh"), float("nan"))
    if ours == ours and ssh == ssh and ssh > 0:
        rep.target(f"two machines ({rtt} ms): reverse {t['pull_bytes'] >> 20} MiB ≥ 0.9× ssh -R throughput",
                   f"{fmt(ours)} vs {fmt(ssh)} MiB/s = {ratio(ours, ssh)}", ours >= 0.9 * ssh)
