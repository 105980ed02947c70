"""Server mode following devices as they come and go ("hot-plug"), measured
on loopback with fake devices (tools/fake_device) on the run's adb server:

- from `adb connect` of a device (the clock starts when the command is
  spawned) to the relay's register-ack for it, and from `adb disconnect` to
  the relay seeing that device's agent connection closed, one device at a
  time, `hotplug_rounds` times;
- `hotplug_devices` devices attached at once: the time until all are
  registered, then the app's memory, threads and descriptors.

The relay's event lines carry CLOCK_MONOTONIC milliseconds ("ms"), the clock
time.monotonic() reads, so the relay's own moment of each event ends the
measurement: no polling delay of ours lengthens it.
"""

import json
import os
import subprocess
import time

from app import control_post, proc_stats
from paths import RELAY_PORT, wait_free, wait_listening, wait_until

ADB_ENV_DROPPED = ("ANDROID_ADB_SERVER_PORT", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS")


class EventLog:
    """The JSON event lines a child process of the suite writes to its log."""

    def __init__(self, proc):
        self.path, self.offset = proc.log_path, proc.log_offset
        self.events = []

    def read(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1  # a line still being written waits for the next read
        self.offset += end
        for line in data[:end].splitlines():
            if line.startswith(b"{"):
                self.events.append(json.loads(line))
        return self.events

    def wait_for(self, match, timeout, what):
        found = []
        def seen():
            found[:] = [e for e in self.read() if match(e)]
            return bool(found)
        wait_until(seen, timeout, what)
        return found[0]


def adb(ctx, *args, wait=True):
    env = {k: v for k, v in os.environ.items() if k not in ADB_ENV_DROPPED}
    argv = ["adb", "-H", "127.0.0.1", "-P", str(ctx.adb_port), *args]
    if not wait:
        return subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)


def start_relay(ctx):
    wait_free(RELAY_PORT)
    certs = ctx.certs_dir
    proc = ctx.procs.start("hotplug-relay", [ctx.relay_binary, "--cert", f"{certs}/localhost.pem", "--key",
                                             f"{certs}/localhost.key", "--token", ctx.token, "--port",
                                             str(RELAY_PORT), "--listen", "127.0.0.1"])
    wait_listening(RELAY_PORT, proc)
    return proc, EventLog(proc)


def start_fake_devices(ctx, name, count, model):
    proc = ctx.procs.start(name, [ctx.fake_device_binary, "--port", "0", "--count", str(count), "--model", model])
    events = EventLog(proc)
    wait_until(lambda: sum(e.get("event") == "listening" for e in events.read()) >= count, 60,
               f"{count} fake devices listening")
    ports = sorted((e["device"], e["port"]) for e in events.events if e.get("event") == "listening")
    return proc, [f"127.0.0.1:{port}" for _, port in ports]


def is_ack(serial):
    return lambda e: e.get("event") == "ack" and e.get("deviceId") == serial


def agent_opened(serial, after_id):
    return lambda e: (e.get("event") == "open" and e.get("role") == "agent" and e.get("id", 0) > after_id
                      and e.get("query", {}).get("deviceId") == serial)


def connect_latencies(ctx, relay, serial, rounds):
    """`adb connect` -> register-ack and `adb disconnect` -> agent closed, in
    ms, one device attached and detached `rounds` times."""
    attach_ms, detach_ms = [], []
    last_id = 0
    for _ in range(rounds):
        t0 = time.monotonic() * 1000
        connect = adb(ctx, "connect", serial, wait=False)
        opened = relay.wait_for(agent_opened(serial, last_id), 30, f"an agent for {serial}")
        last_id = opened["id"]
        ack = relay.wait_for(lambda e: is_ack(serial)(e) and e["id"] == last_id, 30, f"the ack for {serial}")
        attach_ms.append(ack["ms"] - t0)
        connect.wait(30)
        # The agent tunnel opened after each registration has come and gone,
        # so that only the agent is left for the detach to close.
        relay.wait_for(lambda e: e.get("event") == "closed" and e["id"] > last_id, 30, "the agent tunnel closed")
        t0 = time.monotonic() * 1000
        adb(ctx, "disconnect", serial)
        closed = relay.wait_for(lambda e: e.get("event") == "closed" and e["id"] == last_id, 30,
                                f"the agent of {serial} closed")
        detach_ms.append(closed["ms"] - t0)
    return attach_ms, detach_ms


def attach_many(ctx, relay, serials):
    """Attaches every device at once; seconds from the first spawn to the
    last register-ack."""
    t0 = time.monotonic() * 1000
    connects = [adb(ctx, "connect", serial, wait=False) for serial in serials]
    for proc in connects:
        proc.wait(120)
    pending = set(serials)
    last_ms = [t0]
    def all_acked():
        for e in relay.read():
            if e.get("event") == "ack" and e.get("deviceId") in pending:
                pending.discard(e["deviceId"])
                last_ms[0] = max(last_ms[0], e["ms"])
        return not pending
    wait_until(all_acked, 300, f"{len(serials)} registrations")
    return (last_ms[0] - t0) / 1000


def tunnels_done(relay):
    """True once every adb-agent connection the relay has opened is closed."""
    events = relay.read()
    tunnels = {e["id"] for e in events if e.get("event") == "open" and e.get("role") == "adb-agent"}
    closed = {e["id"] for e in events if e.get("event") == "closed"}
    return tunnels <= closed


def bench_hotplug(ctx, cfg):
    """A fresh app (server mode only), its own relay on the relay's address
    and fake devices; the suite's app is started again afterwards."""
    ctx.app.stop()
    out = {}
    procs = []
    try:
        relay_proc, relay = start_relay(ctx)
        procs.append(relay_proc)
        few_proc, few = start_fake_devices(ctx, "hotplug-devices", 2, "Bench")
        procs.append(few_proc)
        many_proc, many = start_fake_devices(ctx, "hotplug-many", cfg["hotplug_devices"], "Many")
        procs.append(many_proc)
        anchor, subject = few
        if adb(ctx, "connect", anchor).returncode != 0:
            raise RuntimeError(f"adb connect {anchor} failed")
        ctx.app.start(client_mode=False)
        status, body = control_post("/api/start-server", {"token": ctx.token})
        if status != 200:
            raise RuntimeError(f"start-server answered {status}: {body[:200]!r}")
        relay.wait_for(is_ack(anchor), 60, "the first device's registration")

        out["attach_ms"], out["detach_ms"] = connect_latencies(ctx, relay, subject, cfg["hotplug_rounds"])

        wait_until(lambda: tunnels_done(relay), 30, "agent tunnels to close")
        out["before"] = ctx.app.stats()
        out["devices"] = len(many)
        out["attach_all_s"] = attach_many(ctx, relay, many)
        wait_until(lambda: tunnels_done(relay), 60, "agent tunnels to close")
        out["after"] = ctx.app.stats()
        control_post("/api/stop-server")
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        ctx.failures.append(f"hotplug: {e}")
        print(f"FAILED hotplug: {e}", flush=True)
    finally:
        adb(ctx, "disconnect")  # every device, so the adb server is as the other sections found it
        ctx.app.stop()
        for proc in reversed(procs):
            ctx.procs.stop(proc)
        wait_free(RELAY_PORT)
        ctx.app.start()  # as the suite's other sections expect it
    return out
