"""Turns the suite's raw results into bench/BENCHMARKS.md and bench/benchmarks.png.
Usage: report.py RESULTS.json MARKDOWN PNG [--before RESULTS-BEFORE.json]
With --before, a before/after table compares an older build's run with this one."""

import json
import os
import subprocess
import sys
import tempfile

import before_after
import relay_service
import two_machines
import wide_area

OURS = "zorvane"
BASELINES = ["direct", "socat", "stunnel", "websockify"]
PATH_NOTES = {
    "direct": "the client talks to the target itself",
    "socat": "one plain TCP proxy hop",
    "stunnel": "TLS client proxy + TLS server proxy (no WebSocket), resuming TLS sessions as it does by default",
    "websockify": "Zorvane's client mode -> TLS WebSocket -> websockify (in the relay's place) -> target",
    "zorvane": "Zorvane's client mode -> TLS WebSocket -> development relay -> target",
}


def pct(values, q):
    v = sorted(values)
    if not v:
        return float("nan")
    k = (len(v) - 1) * q / 100
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def med(values):
    return pct(values, 50)


def fmt(x, digits=2):
    if x != x:  # NaN
        return "–"
    if abs(x) >= 100:
        return f"{x:.0f}"
    return f"{x:.{digits}f}"


def ratio(ours, theirs):
    if not ours == ours or not theirs == theirs or theirs == 0:
        return "–"
    return f"{ours / theirs:.2f}×"


def paths_in(section):
    order = BASELINES + [OURS]
    return [p for p in order if p in section]


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def mib(kib):
    return kib / 1024 if kib is not None else float("nan")


def relay_conns(before, after):
    """How many of the app's descriptors were relay connections, before → after
    (– for results that did not count them)."""
    if "relay_conns" not in before or "relay_conns" not in after:
        return "–"
    return f"{before['relay_conns']} → {after['relay_conns']}"


class Report:
    def __init__(self, results, before=None):
        self.r = results
        self.before = before
        self.lines = []
        self.targets = []

    def add(self, *text):
        self.lines.extend(text)

    def target(self, what, measured, met):
        self.targets.append((what, measured, "yes" if met else "**no**"))

    def bulk(self):
        section = self.r.get("bulk")
        if not section:
            return
        cfg = self.r["meta"]["config"]
        ours = section.get(OURS, {"up": [], "down": []})
        rows = []
        for p in paths_in(section):
            up, down = section[p]["up"], section[p]["down"]
            rows.append([p, fmt(med(up)), f"{fmt(pct(up, 5))}–{fmt(pct(up, 95))}", fmt(med(down)),
                         f"{fmt(pct(down, 5))}–{fmt(pct(down, 95))}",
                         "" if p == OURS else ratio(med(ours["up"]), med(up)),
                         "" if p == OURS else ratio(med(ours["down"]), med(down))])
        self.add("## 1. Bulk throughput", "",
                 f"One connection moves {cfg['bulk_bytes'] >> 20} MiB one way and the receiver checks its "
                 f"SHA-256; MB/s = 10^6 bytes/s, timed from the moment the path is up (header echoed) to the "
                 f"last byte (download) or the target's digest (upload). {cfg['rounds']} transfers per path "
                 f"and direction. Upload = client to target. Ratio = Zorvane's median ÷ the path's median "
                 f"(above 1: Zorvane is faster).", "",
                 table(["path", "upload median", "upload p5–p95", "download median", "download p5–p95",
                        "zorvane ÷ path (up)", "zorvane ÷ path (down)"], rows), "")
        if "stunnel" in section and ours["up"]:
            st = section["stunnel"]
            self.target("throughput ≥ stunnel pair, both directions",
                        f"up {fmt(med(ours['up']))} vs {fmt(med(st['up']))} MB/s, "
                        f"down {fmt(med(ours['down']))} vs {fmt(med(st['down']))} MB/s",
                        med(ours["up"]) >= med(st["up"]) and med(ours["down"]) >= med(st["down"]))

    def latency(self, key, title, intro, unit, scale, show_max=False):
        section = self.r.get(key)
        if not section:
            return None
        ours = [x / scale for x in section.get(OURS, [])]
        rows = []
        for p in paths_in(section):
            v = [x / scale for x in section[p]]
            row = [p, len(v), fmt(med(v)), f"{fmt(pct(v, 5))}–{fmt(pct(v, 95))}",
                   ratio(pct(v, 95), med(v))]
            if show_max:
                row.append(fmt(max(v) if v else float("nan")))
            row.append("" if p == OURS else ratio(med(ours), med(v)))
            rows.append(row)
        header = ["path", "samples", f"median ({unit})", f"p5–p95 ({unit})", "p95 ÷ median"]
        if show_max:
            header.append(f"max ({unit})")
        header.append("zorvane ÷ path")
        self.add(title, "", intro + " Ratio = Zorvane's median ÷ the path's median (above 1: Zorvane is slower).",
                 "", table(header, rows), "")
        return section

    def setup(self):
        cfg = self.r["meta"]["config"]
        section = self.latency("setup", "## 2. Connection setup",
                               f"Connect, send 16 bytes, read their echo, close; {cfg['setup_total']} times per "
                               f"path, in {cfg['rounds']} rounds, back to back. For the paths through Zorvane this "
                               "includes getting a relay connection for each local connection (a new TLS "
                               "connection and WebSocket upgrade, unless client mode has one ready).",
                               "ms", 1000)
        if section and section.get(OURS):
            v = [x / 1000 for x in section[OURS]]
            self.target("setup median < 4 ms", f"{fmt(med(v))} ms", med(v) < 4)
            self.target("setup p95 < 2× median", f"p95 {fmt(pct(v, 95))} ms = {ratio(pct(v, 95), med(v))} median",
                        pct(v, 95) < 2 * med(v))
            self.against("setup back to back", section, 1.0)
        paced = self.latency("setup_paced", "### Paced: one connection at a time, as commands come",
                             f"The same exchange, {cfg['paced_total']} times per path in {cfg['rounds']} rounds, "
                             f"but one connection every {cfg['paced_every_ms']} ms (start to start), so that a "
                             "path that prepares connections ahead of use has them ready each time.", "ms", 1000)
        if paced:
            self.against("setup paced", paced, 0.5)

    def against(self, what, section, limit, path="stunnel", whose="the stunnel pair's"):
        """A target: Zorvane's median at most `limit` times `path`'s."""
        if section.get(OURS) and section.get(path):
            ours, theirs = med(section[OURS]) / 1000, med(section[path]) / 1000
            self.target(f"{what}: median ≤ {limit:g}× {whose}",
                        f"{fmt(ours)} vs {fmt(theirs)} ms = {ratio(ours, theirs)}", ours <= limit * theirs)

    def adb(self):
        cfg = self.r["meta"]["config"]
        section = self.latency("adb", "## 3. `adb devices` through each path",
                               f"`adb -H 127.0.0.1 -P PORT devices` against a real adb server on a spare port "
                               f"(no devices attached), {cfg['adb_total']} times per path, timed from spawn to "
                               "exit, back to back. Each command opens two connections (host:version, then "
                               "host:devices).", "ms", 1000)
        if section:
            self.against("adb devices (loopback), back to back", section, 1.5, "direct", "direct")
        paced = self.latency("adb_paced", "### Paced: one command at a time, as a person types them",
                             f"The same command, {cfg.get('adb_paced_total', 0)} times per path, one every "
                             f"{cfg['paced_every_ms']} ms (start to start), so that a path that prepares "
                             "connections ahead of use has them ready each time.", "ms", 1000)
        if paced:
            self.against("adb devices (loopback), paced", paced, 1.5, "direct", "direct")

    def pingpong(self):
        cfg = self.r["meta"]["config"]
        section = self.latency("pingpong", "## 4. Interactive round trip",
                               f"One connection, {cfg['pingpong_total']} one-byte ping-pongs per path (in "
                               f"{cfg['rounds']} rounds, one connection each), each timed from write to read.",
                               "µs", 1, show_max=True)
        if section and section.get(OURS) and section.get("socat"):
            ours, socat = med(section[OURS]), med(section["socat"])
            self.target("round trip median within 3× socat", f"{fmt(ours)} vs {fmt(socat)} µs = {ratio(ours, socat)}",
                        ours <= 3 * socat)
            worst = max(section[OURS]) / 1000
            self.target("round trip max < 10 ms", f"{fmt(worst)} ms", worst < 10)

    def many(self):
        section = self.r.get("many")
        if not section:
            return
        cfg = self.r["meta"]["config"]
        ours = [run["seconds"] for run in section.get(OURS, []) if run.get("seconds")]
        rows = []
        for p in paths_in(section):
            runs = section[p]
            secs = [run["seconds"] for run in runs if run.get("seconds")]
            intact = sum(run.get("intact") or 0 for run in runs)
            total = sum(run.get("conns") or cfg["many_conns"] for run in runs)
            rows.append([p, f"{intact}/{total}", fmt(med(secs)), f"{fmt(min(secs, default=float('nan')))}–"
                         f"{fmt(max(secs, default=float('nan')))}",
                         fmt(med([run["slowest_conn_s"] for run in runs if run.get("slowest_conn_s")])),
                         "" if p == OURS else ratio(med(ours), med(secs))])
        self.add("## 5. Many tunnels", "",
                 f"{cfg['many_conns']} connections opened at once, each sending and receiving "
                 f"{cfg['many_bytes'] >> 20} MiB at the same time, both directions checked with SHA-256; "
                 f"{cfg['many_rounds']} runs per path. Ratio = Zorvane's median total time ÷ the path's.", "",
                 table(["path", "intact", "total time median (s)", "range (s)", "slowest connection (s)",
                        "zorvane ÷ path"], rows), "")
        app_rows = []
        for p in paths_in(section):
            for i, run in enumerate(section[p]):
                if "app_before" not in run:
                    continue
                b, a = run["app_before"], run["app_after"]
                settle = run.get("settle_s")
                app_rows.append([p, i + 1, fmt(mib(b["VmRSS"]), 1), fmt(mib(run["app_peak_rss_kib"]), 1),
                                 fmt(mib(a["VmHWM"]), 1), f"{b['threads']} / {run['app_peak_threads']} / {a['threads']}",
                                 f"{b['fds']} / {run['app_peak_fds']} / {a['fds']}", relay_conns(b, a),
                                 f"{a['cpu_s'] - b['cpu_s']:.2f} s",
                                 "never" if settle is None else f"{settle:.2f} s"])
        if app_rows:
            self.add("The app itself (a fresh process per run; RSS sampled every 50 ms from /proc/PID/status, "
                     "VmHWM read after the run). Back to baseline: threads, and descriptors other than relay "
                     "connections, no more than before; client mode keeps more relay connections ready after a "
                     "burst and closes the extra ones after 30 s of quiet, while a tunnel left behind would still "
                     "hold its local socket:", "",
                     table(["path", "run", "RSS before (MiB)", "peak RSS (MiB)", "VmHWM (MiB)",
                            "threads before / peak / after", "fds before / peak / after",
                            "of which ready relay connections, before → after", "app CPU (utime + stime)",
                            "back to baseline after"],
                           app_rows), "")
        runs = section.get(OURS, [])
        if runs:
            lost = sum((run.get("conns") or 0) - (run.get("intact") or 0) for run in runs)
            all_ok = all(run.get("ok") for run in runs)
            peak = max(mib(run.get("app_peak_rss_kib")) for run in runs)
            hwm = max(mib(run["app_after"]["VmHWM"]) for run in runs)
            back = all(run.get("settle_s") is not None for run in runs)
            intact = sum(run.get("intact") or 0 for run in runs)
            self.target(f"{cfg['many_conns']} tunnels at once: every one intact",
                        f"{intact}/{intact + lost} intact", all_ok and lost == 0)
            self.target(f"{cfg['many_conns']} tunnels: memory < 200 MiB",
                        f"peak RSS {fmt(peak, 1)} MiB, VmHWM {fmt(hwm, 1)} MiB", max(peak, hwm) < 200)
            self.target(f"{cfg['many_conns']} tunnels: fds (besides ready relay connections) and threads back "
                        "to baseline",
                        "; ".join(f"run {i + 1}: " + ("never" if run.get("settle_s") is None
                                                      else f"{run['settle_s']:.2f} s")
                                  for i, run in enumerate(runs)), back)

    def hangup(self):
        section = self.r.get("hangup")
        if not section:
            return
        rows = []
        for p in paths_in(section):
            h = section[p]
            b, a = h["before"], h["after"]
            ends = h.get("relay_end_ms")
            rows.append([p, h["conns"], f"{h['wait_s']:g} s", f"{b['threads']} → {a['threads']}",
                         f"{b['fds']} → {a['fds']}", relay_conns(b, a),
                         "**no**" if h["settle_s"] is None else f"yes, after {h['settle_s']:.2f} s",
                         "–" if ends is None else f"{len(ends)}/{h['conns']}",
                         "–" if not ends else f"{fmt(med(ends), 0)} ({fmt(min(ends), 0)}–{fmt(max(ends), 0)})"])
        after = next(iter(section.values()))["after_s"]
        self.add("### Clients that close first", "",
                 "Connections whose far end echoes until the client closes: each does one 16-byte echo and is "
                 f"then closed by the client. The app may end such a tunnel {after:g} s after its local client "
                 "closed while the relay stays silent; the suite waits that long plus a margin (less once the app "
                 "is back to its baseline and the relay has seen every connection end), then reads what the app "
                 "still holds (a fresh process per path; baseline as for the many tunnels above). The relay's "
                 "side: how many of the connections it saw end, and when, in ms after the local close, from its own event stamps (the monotonic clock "
                 "loadgen stamps its closes with; – where the far end keeps no such record).", "",
                 table(["path", "connections", "waited at most", "app threads before → after",
                        "app fds before → after", "of which ready relay connections", "back to baseline",
                        "relay saw the end",
                        "local close → relay end, median (range) (ms)"], rows), "")
        ours = section.get(OURS)
        if ours:
            self.target(f"clients that close first: threads and fds (besides ready relay connections) back to "
                        f"baseline within {ours['wait_s']:g} s",
                        "never" if ours["settle_s"] is None else f"after {ours['settle_s']:.2f} s",
                        ours["settle_s"] is not None)

    def idle(self):
        idle = self.r.get("idle")
        if not idle:
            return
        b, a = idle["before"], idle["after"]
        cpu = idle["cpu_s"]
        fetch = idle["fetch_ms"]
        children = idle.get("children_cpu_s", float("nan"))
        self.add("## 6. Idle cost", "",
                 f"A fresh app with client mode on and no connections, its page fetched with curl every "
                 f"{self.r['meta']['config']['idle_fetch_every']} s (as the page reloads itself) for "
                 f"{idle['seconds']:.0f} s. CPU is utime + stime from /proc/PID/stat (10 ms ticks); each page "
                 "render runs `adb devices -l` (against the run's adb server), whose CPU shows as the app's "
                 "children's.", "",
                 table(["RSS start (MiB)", "RSS end (MiB)", "peak RSS (MiB)", "CPU over the run",
                        "CPU share of one core", "children's CPU (adb)", "threads", "fds", "page fetches",
                        "page fetch median (ms)"],
                       [[fmt(mib(b["VmRSS"]), 1), fmt(mib(a["VmRSS"]), 1), fmt(mib(idle["peak_rss_kib"]), 1),
                         f"{cpu * 1000:.0f} ms", f"{100 * cpu / idle['seconds']:.2f} %", f"{children * 1000:.0f} ms",
                         f"{b['threads']} → {a['threads']}", f"{b['fds']} → {a['fds']}", idle["fetches"],
                         fmt(med(fetch))]]), "")

    def hotplug(self):
        h = self.r.get("hotplug")
        if not h or "attach_ms" not in h:
            return
        cfg = self.r["meta"]["config"]
        rows = []
        for key, what in (("attach_ms", "`adb connect` → the relay's register-ack"),
                          ("detach_ms", "`adb disconnect` → the relay sees the agent connection closed")):
            v = h.get(key) or []
            rows.append([what, len(v), fmt(med(v), 0), f"{fmt(pct(v, 5), 0)}–{fmt(pct(v, 95), 0)}",
                         fmt(max(v) if v else float("nan"), 0)])
            self.target(f"hot-plug: {what}, median ≤ 1 s", f"{fmt(med(v), 0)} ms", med(v) <= 1000)
        self.add("## 7. Server mode follows devices (hot-plug)", "",
                 f"Server mode on (a fresh app, one device registered at the start), one fake device attached "
                 f"to the run's adb server with `adb connect` and detached with `adb disconnect`, "
                 f"{cfg['hotplug_rounds']} times. Each time runs from the moment the adb command is spawned to "
                 "the development relay's own record of the event (both on the monotonic clock).", "",
                 table(["from → to", "samples", "median (ms)", "p5–p95 (ms)", "max (ms)"], rows), "")
        if "after" not in h:
            return
        b, a = h["before"], h["after"]
        self.add(f"Then {h['devices']} fake devices attached at once (one `adb connect` each, all spawned "
                 "together), and the app once every agent tunnel had come and gone:", "",
                 table(["devices", "all registered after (s)", "RSS before → after (MiB)", "threads before → after",
                        "fds before → after"],
                       [[h["devices"], fmt(h["attach_all_s"]), f"{fmt(mib(b['VmRSS']), 1)} → {fmt(mib(a['VmRSS']), 1)}",
                         f"{b['threads']} → {a['threads']}", f"{b['fds']} → {a['fds']}"]]), "")

    def conditions(self):
        m = self.r["meta"]
        v = m["versions"]
        la = lambda x: ", ".join(f"{y:.2f}" for y in x)
        self.add("## Conditions", "",
                 f"- Run {m['date']} at commit {m['commit']}"
                 + (" (with uncommitted changes under src/ or tools/)" if m.get("tree_dirty") else "")
                 + (f" (bench/ at {m['bench_commit']})" if m.get("bench_commit", m["commit"]) != m["commit"] else "")
                 + f", {m['cores']} cores, kernel {m['kernel']}.",
                 f"- Load average at start {la(m['loadavg_start'])}, at the end {la(m.get('loadavg_end', []))}: "
                 "other work on the machine shares the cores, which is why every benchmark alternates the paths "
                 "round by round.",
                 "- " + ("A private network namespace (its own loopback), so that the fixed ports 8765, 5038 and "
                         "8443 were the suite's alone." if m["private_netns"] else "The machine's own loopback."),
                 f"- {v['socat']}; {v['stunnel']}; websockify {v['websockify']}; {v['openssl']}; {v['adb']}.",
                 "- Release build of Zorvane and of the development relay (one event-loop thread, its default). "
                 "The app trusts only the development CA (SSL_CERT_FILE). stunnel runs as it ships: its client "
                 "caches sessions and resumes them on new connections.",
                 "- Paths: " + "; ".join(f"**{p}**: {n}" for p, n in PATH_NOTES.items()) + ".", "")

    def render(self):
        m = self.r["meta"]
        self.add("# Benchmarks: carrying ADB through the relay", "",
                 "Written by `bash bench/run.sh`"
                 + (" in its quick mode (small sizes: not for comparison)" if m.get("quick") else "")
                 + "; do not edit by hand. Every path carries the same load from the same load generator "
                 "(bench/loadgen.cpp) to the same target (bench/bench_target.cpp, or a real adb server), "
                 "in one run.", "")
        body_start = len(self.lines)
        self.bulk()
        self.setup()
        self.adb()
        self.pingpong()
        self.many()
        self.hangup()
        wide_area.render(self)
        two_machines.render(self)
        self.idle()
        self.hotplug()
        relay_service.render(self)
        body = self.lines[body_start:]
        self.lines = self.lines[:body_start]
        if self.targets:
            self.add("## Targets", "", table(["target", "measured", "met"], self.targets), "")
        failures = list(self.r.get("failures") or [])
        if self.before:
            failures += [f"before ({self.before['meta']['commit']}): {f}" for f in self.before.get("failures") or []]
        if failures:
            self.add("## Failures", "", *[f"- {f}" for f in failures], "")
        if self.before:
            before_after.render(self, self.before)
        self.lines.extend(body)
        self.conditions()
        self.add("![Throughput, setup time, adb devices and round trip per path](benchmarks.png)", "",
                 "Where the time goes (CPU time per hop, system calls, instruction counts): PROFILE.md, written by "
                 "`bash bench/run.sh --profile`.", "")
        return "\n".join(self.lines)


def plot(results, png):
    with tempfile.TemporaryDirectory() as tmp:
        def data(name, rows):
            path = os.path.join(tmp, name)
            with open(path, "w") as f:
                for row in rows:
                    f.write(" ".join(str(x) for x in row) + "\n")
            return path

        bulk = results.get("bulk", {})
        bulk_rows = [[p, med(bulk[p]["up"]), pct(bulk[p]["up"], 5), pct(bulk[p]["up"], 95),
                      med(bulk[p]["down"]), pct(bulk[p]["down"], 5), pct(bulk[p]["down"], 95)]
                     for p in paths_in(bulk)]
        def lat_rows(key, scale):
            section = results.get(key, {})
            return [[p, med(section[p]) / scale, pct(section[p], 5) / scale, pct(section[p], 95) / scale]
                    for p in paths_in(section) if section[p]]
        rows = {"bulk": bulk_rows, "setup": lat_rows("setup", 1000), "adb": lat_rows("adb", 1000),
                "rtt": lat_rows("pingpong", 1)}
        if not all(rows.values()):
            print("report: no chart, some benchmarks have no results", file=sys.stderr)
            return
        files = {name: data(f"{name}.dat", r) for name, r in rows.items()}
        script = f"""
set terminal pngcairo size 1400,1000 font "DejaVu Sans,11"
set output "{png}"
set multiplot layout 2,2 title "Zorvane client mode against baselines (median, bars p5–p95)" font ",14"
set style data histogram
set style histogram errorbars gap 2 lw 1.5
set style fill solid 0.75 border -1
set boxwidth 0.9
set grid ytics
set key top right
set yrange [0:*]
set title "Bulk throughput (MB/s, higher is better)"
plot "{files['bulk']}" using 2:3:4:xtic(1) title "upload" lc rgb "#3b75af", \\
     "" using 5:6:7 title "download" lc rgb "#ef8636"
set logscale y
set yrange [*:*]
set key off
set title "Connection setup: connect + 16-byte echo + close (ms, log scale)"
plot "{files['setup']}" using 2:3:4:xtic(1) lc rgb "#519e3e"
set title "adb devices, per command (ms, log scale)"
plot "{files['adb']}" using 2:3:4:xtic(1) lc rgb "#8d69b8"
set title "One-byte round trip (µs, log scale)"
plot "{files['rtt']}" using 2:3:4:xtic(1) lc rgb "#c53a32"
unset multiplot
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    results_path, markdown, png = sys.argv[1:4]
    with open(results_path) as f:
        results = json.load(f)
    before = None
    if sys.argv[4:5] == ["--before"]:
        with open(sys.argv[5]) as f:
            before = json.load(f)
    with open(markdown, "w") as f:
        f.write(Report(results, before).render())
    plot(results, os.path.abspath(png))


if __name__ == "__main__":
    main()
