"""The before/after table of BENCHMARKS.md: the same sections run against an
older build of the app and relay (bench/run.sh --before COMMIT) and against
this one. Each build's ratios are against the baselines measured in its own
run, so the ratios compare across runs even when the machine's load did not
stay the same; the absolute figures are there to read, with that caveat."""

NAN = float("nan")


def _ours(results, key):
    from report import OURS
    return (results.get(key) or {}).get(OURS)


def _median_of(results, key, path, scale=1.0, field=None):
    from report import med
    section = results.get(key) or {}
    values = section.get(path)
    if not values:
        return NAN
    if field:
        values = values[field]
    return med(values) / scale if values else NAN


def _many(results, pick):
    runs = _ours(results, "many") or []
    values = [pick(run) for run in runs if run.get("app_peak_threads") is not None]
    return max(values) if values else NAN


def _many_seconds(results, path):
    from report import med
    runs = (results.get("many") or {}).get(path) or []
    secs = [run["seconds"] for run in runs if run.get("seconds")]
    return med(secs) if secs else NAN


def _per(a, b):
    return a / b if a == a and b == b and b else NAN


def _hangup(results):
    h = _ours(results, "hangup")
    if not h:
        return None
    ends = h.get("relay_end_ms")
    back = "never" if h["settle_s"] is None else f"after {h['settle_s']:.2f} s"
    seen = "not recorded" if ends is None else f"{len(ends)}/{h['conns']}"
    return f"back to baseline: {back}; ends the relay saw: {seen}"


def rows_for(before, after):
    """(what, before, after, after ÷ before) as texts, for each line either build has."""
    from report import OURS, mib
    idle = lambda r: r.get("idle") or {}
    n = after["meta"]["config"]["many_conns"]
    lines = [
        (f"{n} tunnels: peak threads of the app",
         lambda r: _many(r, lambda run: run["app_peak_threads"]), "{:.0f}"),
        (f"{n} tunnels: peak RSS of the app (MiB)",
         lambda r: _many(r, lambda run: max(mib(run["app_peak_rss_kib"]), mib(run["app_after"]["VmHWM"]))), "{:.1f}"),
        (f"{n} tunnels: peak fds of the app", lambda r: _many(r, lambda run: run["app_peak_fds"]), "{:.0f}"),
        (f"{n} tunnels: total time, median (s)", lambda r: _many_seconds(r, OURS), "{:.2f}"),
        (f"{n} tunnels: total time ÷ stunnel pair's",
         lambda r: _per(_many_seconds(r, OURS), _many_seconds(r, "stunnel")), "{:.2f}×"),
        ("upload, median (MB/s)", lambda r: _median_of(r, "bulk", OURS, field="up"), "{:.0f}"),
        ("upload ÷ stunnel pair's",
         lambda r: _per(_median_of(r, "bulk", OURS, field="up"), _median_of(r, "bulk", "stunnel", field="up")),
         "{:.2f}×"),
        ("download, median (MB/s)", lambda r: _median_of(r, "bulk", OURS, field="down"), "{:.0f}"),
        ("download ÷ stunnel pair's",
         lambda r: _per(_median_of(r, "bulk", OURS, field="down"), _median_of(r, "bulk", "stunnel", field="down")),
         "{:.2f}×"),
        ("setup back to back, median (ms)", lambda r: _median_of(r, "setup", OURS, 1000), "{:.2f}"),
        ("setup back to back ÷ stunnel pair's",
         lambda r: _per(_median_of(r, "setup", OURS), _median_of(r, "setup", "stunnel")), "{:.2f}×"),
        ("setup paced, median (ms)", lambda r: _median_of(r, "setup_paced", OURS, 1000), "{:.2f}"),
        ("setup paced ÷ stunnel pair's",
         lambda r: _per(_median_of(r, "setup_paced", OURS), _median_of(r, "setup_paced", "stunnel")), "{:.2f}×"),
        ("`adb devices` (loopback), median (ms)", lambda r: _median_of(r, "adb", OURS, 1000), "{:.2f}"),
        ("`adb devices` (loopback) ÷ direct",
         lambda r: _per(_median_of(r, "adb", OURS), _median_of(r, "adb", "direct")), "{:.2f}×"),
        ("one-byte round trip, median (µs)", lambda r: _median_of(r, "pingpong", OURS), "{:.1f}"),
        ("one-byte round trip ÷ socat's",
         lambda r: _per(_median_of(r, "pingpong", OURS), _median_of(r, "pingpong", "socat")), "{:.2f}×"),
        ("idle: CPU share of one core (%)",
         lambda r: 100 * idle(r)["cpu_s"] / idle(r)["seconds"] if idle(r) else NAN, "{:.2f}"),
        ("idle: RSS at the end (MiB)", lambda r: mib(idle(r)["after"]["VmRSS"]) if idle(r) else NAN, "{:.1f}"),
        ("idle: threads at the end", lambda r: idle(r)["after"]["threads"] if idle(r) else NAN, "{:.0f}"),
    ]
    out = []
    for what, get, form in lines:
        b, a = get(before), get(after)
        if b != b and a != a:
            continue
        out.append((what, "–" if b != b else form.format(b), "–" if a != a else form.format(a),
                    "–" if b != b or a != a or not b else f"{a / b:.2f}"))
    hb, ha = _hangup(before), _hangup(after)
    if hb or ha:
        out.append((f"clients that close first (within {_ours(after, 'hangup')['wait_s']:g} s)" if ha else
                    "clients that close first", hb or "–", ha or "–", ""))
    return out


def render(rep, before):
    """Adds the before/after section to a report.Report whose results are
    the current build's."""
    from report import table
    after = rep.r
    mb, ma = before["meta"], after["meta"]
    la = lambda m: ", ".join(f"{x:.2f}" for x in m.get("loadavg_start", [])) + " → " + \
        ", ".join(f"{x:.2f}" for x in m.get("loadavg_end", []))
    rows = [list(r) for r in rows_for(before, after)]
    rep.add(f"## Before and after: {mb['commit']} → {ma['commit']}", "",
            f"The same suite, load tools and baselines against the app and relay built from {mb['commit']} "
            f"(threads per connection) and from {ma['commit']} (one event-loop thread per run), run one after the "
            f"other. Before: {mb['date']}, load average {la(mb)}. After: {ma['date']}, load average {la(ma)}. "
            "Ratios against a baseline use the baseline measured in the same run; sections that need the fake "
            "device ran for the current build only.", "",
            table(["measure", f"before ({mb['commit']})", f"after ({ma['commit']})", "after ÷ before"], rows), "")
