"""Zorvane itself under measurement: started headless, client mode switched on
through the control page's API, and its memory, threads, descriptors and CPU
time read from /proc."""

import json
import os
import threading
import time
import urllib.request

from paths import CLIENT_PORT, CONTROL_PORT, RELAY_PORT, port_of, tcp_sockets, wait_free, wait_listening

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def control_post(path, body=None):
    request = urllib.request.Request(f"http://127.0.0.1:{CONTROL_PORT}{path}", method="POST",
                                     data=json.dumps(body or {}).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.status, response.read()


class App:
    def __init__(self, ctx):
        self.ctx = ctx
        self.proc = None

    def start(self, client_mode=True):
        wait_free(CONTROL_PORT)
        wait_free(CLIENT_PORT)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS")}
        if self.ctx.adb_port:
            env["ANDROID_ADB_SERVER_PORT"] = str(self.ctx.adb_port)
        env["SSL_CERT_FILE"] = os.path.join(self.ctx.certs_dir, "ca.pem")
        env["SSL_CERT_DIR"] = self.ctx.empty_dir
        self.proc = self.ctx.procs.start("zorvane", [*self.ctx.wrap("zorvane"), self.ctx.app_binary], env=env)
        wait_listening(CONTROL_PORT, self.proc, timeout=120)
        if client_mode:
            status, body = control_post("/api/start-client", {"token": self.ctx.token, "port": 22000})
            if status != 200:
                raise RuntimeError(f"start-client answered {status}: {body[:200]!r}")
            wait_listening(CLIENT_PORT, self.proc, timeout=60)
        return self

    def stop(self):
        if self.proc is not None:
            self.ctx.procs.stop(self.proc)
            self.proc = None
        wait_free(CONTROL_PORT)
        wait_free(CLIENT_PORT)

    @property
    def pid(self):
        return self.proc.pid

    def stats(self):
        return proc_stats(self.pid, relay=True)


def relay_connections(pid):
    """How many of the process's descriptors are TCP connections to the
    relay's port: for the app, the relay connections it keeps ready (and any
    tunnel's, which also holds a local socket)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return sum(1 for fields in tcp_sockets() if port_of(fields[2]) == RELAY_PORT and fields[9] in inodes)


def at_baseline(now, baseline):
    """Threads and descriptors back where they were, not counting the relay
    connections client mode keeps ready: how many it keeps follows demand
    (more after a burst, back to the least after 30 s of quiet). A tunnel
    left behind still shows, as its local socket."""
    def others(stats):
        return stats["fds"] - stats.get("relay_conns", 0)
    return now["threads"] <= baseline["threads"] and others(now) <= others(baseline)


def proc_stats(pid, relay=False):
    """Memory (KiB), threads, open descriptors and CPU seconds of one
    process; with `relay`, also how many of the descriptors are relay
    connections (which costs a walk of the TCP tables: not while sampling)."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
            elif key == "Threads":
                out["threads"] = int(value)
    out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    if relay:
        out["relay_conns"] = relay_connections(pid)
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    out["cpu_s"] = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime
    out["children_cpu_s"] = (int(fields[13]) + int(fields[14])) / CLOCK_TICKS  # reaped children's
    return out


class Sampler:
    """Samples proc_stats every `interval` seconds on a thread of its own."""

    def __init__(self, pid, interval=0.05):
        self.pid = pid
        self.interval = interval
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        start = time.monotonic()
        while not self._stop.is_set():
            try:
                s = proc_stats(self.pid)
            except (FileNotFoundError, ProcessLookupError):
                return
            s["t"] = time.monotonic() - start
            self.samples.append(s)
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def peak(self, key):
        return max((s[key] for s in self.samples), default=None)
