#!/usr/bin/env python3
"""Prints the local gateway benchmark's figures and its goals.

Reads what run.sh left in --results: the RESULT lines of the wrk runs
(<case>.<road>.<round>.txt) and the SSE probe outputs (sse1.<road>.json,
sse32.<road>.json). Figures of a wrk case are medians over the rounds. The
hosted road (the fake hosted service straight and the provider gateway in
front of it) has the small cases only; the cost of one vault read comes from
the timed status calls on the command line. Standard library only.
"""

import argparse
import json
import os
import re
import statistics

ROADS = ("direct", "nginx", "connector")
# The hosted road: "hosted" is the fake hosted service reached straight,
# "provider" the connector's provider gateway in front of it.
HOSTED_ROADS = ("hosted", "provider")
HOSTED_CASES = (("small_c1", "1"), ("small_c32", "32"))
CASES = (
    ("small_c1", "small POST, 1 connection"),
    ("small_c32", "small POST, 32 connections"),
    ("large_c1", "1 MiB POST, 1 connection"),
    ("models_c1", "GET models, 1 connection"),
)
RESULT_RE = re.compile(r"^RESULT (.*)$", re.M)


def read_wrk(path):
    with open(path) as f:
        text = f.read()
    match = RESULT_RE.search(text)
    if not match:
        raise SystemExit(f"no RESULT line in {path}:\n{text}")
    values = {k: float(v) for k, v in (item.split("=") for item in match.group(1).split())}
    values["rps"] = values["requests"] / (values["duration_us"] / 1e6)
    values["errors"] = sum(values[k] for k in
                           ("connect_errors", "read_errors", "write_errors", "timeouts", "status_errors"))
    return values


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    k = (len(ordered) - 1) * p / 100
    lo = int(k)
    hi = min(lo + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def fmt(value, digits=0):
    if value is None or value != value:
        return "n/a"
    return f"{value:,.{digits}f}"


def signed(value, digits=0):
    if value is None or value != value:
        return "n/a"
    return f"{value:+,.{digits}f}"


def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "  ".join(str(c).rjust(w) if i else str(c).ljust(w) for i, (c, w) in enumerate(zip(r, widths)))
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))


def verdict(ok):
    return "MET" if ok else "MISSED"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--results", required=True)
    p.add_argument("--rounds", type=int, required=True)
    p.add_argument("--seconds", type=int, required=True)
    p.add_argument("--interval-ms", type=float, required=True)
    p.add_argument("--events", type=int, required=True)
    p.add_argument("--rss-idle-kib", type=int, required=True)
    p.add_argument("--rss-after-kib", type=int, required=True)
    p.add_argument("--rss-peak-kib", type=int, required=True)
    p.add_argument("--wrk-threads", default="?")
    p.add_argument("--upstream-threads", default="?")
    p.add_argument("--nginx-workers", default="?")
    p.add_argument("--connector-threads", default="?")
    p.add_argument("--load-start", default="?", help="1-minute load average when the run began")
    p.add_argument("--niceness", default="0")
    p.add_argument("--status-empty-us", type=float, required=True,
                   help="median status call with no credential of the hosted road saved")
    p.add_argument("--status-saved-us", type=float, required=True,
                   help="median status call with the account credential and the NVIDIA key saved")
    p.add_argument("--status-calls", default="?")
    a = p.parse_args()

    # --- wrk cases -----------------------------------------------------------
    figures = {}
    rounds_of = {}
    problems = []
    roads_of = {case: ROADS + (HOSTED_ROADS if case in dict(HOSTED_CASES) else ()) for case, _ in CASES}
    for case, _ in CASES:
        for road in roads_of[case]:
            runs = [read_wrk(os.path.join(a.results, f"{case}.{road}.{r}.txt")) for r in range(1, a.rounds + 1)]
            errors = sum(run["errors"] for run in runs)
            if errors:
                problems.append(f"{case} through {road}: {int(errors)} failed requests (socket errors or non-2xx)")
            figures[case, road] = {k: statistics.median(run[k] for run in runs)
                                   for k in ("p50_us", "p99_us", "rps", "mean_us")}
            rounds_of[case, road] = runs

    print()
    print(f"Local gateway benchmark: medians of {a.rounds} rounds of {a.seconds} s per case and road")
    print(f"(wrk threads at 32 connections: {a.wrk_threads}; fake upstream threads: {a.upstream_threads}; "
          f"nginx workers: {a.nginx_workers}; connector threads: {a.connector_threads}; "
          f"logical processors: {os.cpu_count()}; 1-minute load average at the start {a.load_start}, "
          f"at the end {os.getloadavg()[0]:.2f}; niceness {a.niceness})")
    for case, title in CASES:
        print()
        print(title)
        rows = []
        direct = figures[case, "direct"]
        for road in ROADS:
            f = figures[case, road]
            added50 = f["p50_us"] - direct["p50_us"]
            added99 = f["p99_us"] - direct["p99_us"]
            rows.append([road, fmt(f["p50_us"]), fmt(f["p99_us"]), fmt(f["rps"]),
                         "" if road == "direct" else signed(added50), "" if road == "direct" else signed(added99)])
        table(["road", "p50 us", "p99 us", "req/s", "added p50 us", "added p99 us"], rows)
        n, c, d = figures[case, "nginx"], figures[case, "connector"], direct
        n_add, c_add = n["p50_us"] - d["p50_us"], c["p50_us"] - d["p50_us"]
        ratio = c_add / n_add if n_add > 0 else float("nan")
        n_add99, c_add99 = n["p99_us"] - d["p99_us"], c["p99_us"] - d["p99_us"]
        ratio99 = c_add99 / n_add99 if n_add99 > 0 else float("nan")
        print(f"connector/nginx: added p50 {fmt(ratio, 2)}, added p99 {fmt(ratio99, 2)}, "
              f"throughput {fmt(c['rps'] / n['rps'], 2)}")

    # --- the summary: what each proxy adds over the direct road ---------------
    # The spread is the lowest and highest per-round value: rounds are
    # interleaved over the roads, so round i of each road ran side by side.
    print()
    print("Summary: added p50 latency over the direct road, nginx and connector side by side")
    rows = []
    for case, title in CASES:
        d, n, c = (figures[case, r] for r in ROADS)
        n_add, c_add = n["p50_us"] - d["p50_us"], c["p50_us"] - d["p50_us"]
        per_round = [(rc["p50_us"] - rd["p50_us"]) / (rn["p50_us"] - rd["p50_us"])
                     for rd, rn, rc in zip(*(rounds_of[case, r] for r in ROADS))
                     if rn["p50_us"] > rd["p50_us"]]
        tput = [rc["rps"] / rn["rps"] for rn, rc in zip(rounds_of[case, "nginx"], rounds_of[case, "connector"])]
        rows.append([title, f"{n_add / 1000:.3f} ms", f"{c_add / 1000:.3f} ms",
                     fmt(c_add / n_add if n_add > 0 else float("nan"), 2),
                     f"{fmt(min(per_round), 2)}-{fmt(max(per_round), 2)}" if per_round else "n/a",
                     fmt(c["rps"] / n["rps"], 2), f"{fmt(min(tput), 2)}-{fmt(max(tput), 2)}"])
    table(["case", "nginx adds (p50)", "connector adds (p50)", "ratio", "ratio per round",
           "connector throughput / nginx's", "per round"], rows)

    # --- the hosted road -------------------------------------------------------
    # Two vault reads (the account credential and the NVIDIA key) make the
    # difference between the two status medians.
    vault_read_us = (a.status_saved_us - a.status_empty_us) / 2
    print()
    print("Provider gateway (/providers/nvidia/) against the fake hosted service, small POST")
    rows = []
    for case, conns in HOSTED_CASES:
        h, v = figures[case, "hosted"], figures[case, "provider"]
        local_added = figures[case, "connector"]["p50_us"] - figures[case, "direct"]["p50_us"]
        rows.append([f"hosted service straight, {conns} conn.", fmt(h["p50_us"]), fmt(h["p99_us"]),
                     fmt(h["rps"]), "", "", ""])
        rows.append([f"provider gateway, {conns} conn.", fmt(v["p50_us"]), fmt(v["p99_us"]), fmt(v["rps"]),
                     signed(v["p50_us"] - h["p50_us"]), signed(v["p99_us"] - h["p99_us"]), signed(local_added)])
    table(["road", "p50 us", "p99 us", "req/s", "added p50 us", "added p99 us", "local gateway added p50 us"],
          rows)
    print(f"(one vault read: {fmt(vault_read_us, 1)} us, half the difference between the status route's median "
          f"with the account credential and the NVIDIA key saved, {fmt(a.status_saved_us, 1)} us, and with "
          f"neither, {fmt(a.status_empty_us, 1)} us, over {a.status_calls} calls each)")

    # --- SSE -------------------------------------------------------------------
    interval_ns = a.interval_ms * 1e6
    sse = {}
    for kind in ("sse1", "sse32"):
        for road in ROADS:
            with open(os.path.join(a.results, f"{kind}.{road}.json")) as f:
                d = json.load(f)
            if d["errors"] or any(s != 200 for s in d["statuses"]):
                problems.append(f"{kind} through {road}: statuses {sorted(set(d['statuses']), key=str)}, "
                                f"errors {d['errors'][:3]}")
            dev = [abs(g - interval_ns) for g in d["gaps_ns"]]
            sse[kind, road] = {
                "streams": d["streams"],
                "events": d["events"],
                "ttfb50": percentile(d["ttfb_ns"], 50) / 1e6,
                "ttfbmax": max(d["ttfb_ns"], default=float("nan")) / 1e6,
                "gap_mean": statistics.mean(d["gaps_ns"]) / 1e6 if d["gaps_ns"] else float("nan"),
                "gap_p1": percentile(d["gaps_ns"], 1) / 1e6,
                "gap_p50": percentile(d["gaps_ns"], 50) / 1e6,
                "gap_p99": percentile(d["gaps_ns"], 99) / 1e6,
                "gap_sd": statistics.pstdev(d["gaps_ns"]) / 1e6 if d["gaps_ns"] else float("nan"),
                "dev_p99": percentile(dev, 99) / 1e6,
                "dev_max": max(dev, default=float("nan")) / 1e6,
                "within_1ms": (sum(1 for x in dev if x <= 1e6) / len(dev) * 100) if dev else float("nan"),
                "deliver50": percentile(d["delivery_ns"], 50) / 1e3,
                "deliver99": percentile(d["delivery_ns"], 99) / 1e3,
                "delivermax": max(d["delivery_ns"], default=float("nan")) / 1e3,
                "rss_kib": d.get("rss_kib"),
                "rss_open": d.get("rss_open_streams"),
            }

    for kind, title in (("sse1", "one stream at a time"), ("sse32", "32 streams at once")):
        print()
        s0 = sse[kind, "direct"]
        print(f"SSE answer, {a.events} events {fmt(a.interval_ms, 0)} ms apart, {title} "
              f"({s0['streams']} streams per road)")
        rows = []
        for road in ROADS:
            s = sse[kind, road]
            rows.append([road, fmt(s["ttfb50"], 2), fmt(s["ttfbmax"], 2), fmt(s["gap_mean"], 3), fmt(s["gap_p1"], 2),
                         fmt(s["gap_p50"], 2), fmt(s["gap_p99"], 2), fmt(s["dev_p99"], 2), fmt(s["dev_max"], 2),
                         fmt(s["within_1ms"], 1), fmt(s["deliver50"]), fmt(s["deliver99"]), fmt(s["delivermax"])])
        table(["road", "TTFB p50 ms", "TTFB max", "gap mean", "gap p1", "gap p50", "gap p99", "|dev| p99",
               "|dev| max", "% within 1ms", "delivery p50 us", "p99 us", "max us"], rows)
        print("(gap: time between two events on arrival, ms; dev: gap minus the interval; "
              "delivery: upstream send to client arrival)")

    # --- memory ----------------------------------------------------------------
    c32 = sse["sse32", "connector"]
    n32 = sse["sse32", "nginx"]
    print()
    print("Connector resident memory (VmRSS)")
    rss_rows = [["idle, route saved, before load", fmt(a.rss_idle_kib / 1024, 1)],
                [f"with {c32['rss_open']} open SSE streams", fmt((c32["rss_kib"] or 0) / 1024, 1)],
                ["after the run", fmt(a.rss_after_kib / 1024, 1)],
                ["peak of the run (VmHWM)", fmt(a.rss_peak_kib / 1024, 1)]]
    table(["when", "MiB"], rss_rows)
    if n32["rss_kib"]:
        print(f"(nginx, master and workers together, with {n32['rss_open']} open streams: "
              f"{fmt(n32['rss_kib'] / 1024, 1)} MiB)")

    # --- goals -----------------------------------------------------------------
    print()
    print("Goals")
    d1, n1, c1 = (figures["small_c1", r] for r in ROADS)
    d32, n32w, c32w = (figures["small_c32", r] for r in ROADS)
    dl, nl, cl = (figures["large_c1", r] for r in ROADS)
    goals = []
    for label, d, n, c in (("1", d1, n1, c1), ("32", d32, n32w, c32w)):
        c_add, n_add = c["p50_us"] - d["p50_us"], n["p50_us"] - d["p50_us"]
        goals.append((f"added p50 latency at concurrency {label}: connector {signed(c_add)} us "
                      f"vs nginx {signed(n_add)} us (ratio <= 1.0)", c_add <= n_add))
    for label, n, c in (("1", n1, c1), ("32", n32w, c32w)):
        r = c["rps"] / n["rps"]
        goals.append((f"throughput at concurrency {label}: connector/nginx {fmt(r, 2)} (at least nginx's: >= 1.0)",
                      r >= 1.0))
    s1 = sse["sse1", "connector"]
    goals.append((f"event spacing, one stream: connector |gap - {fmt(a.interval_ms)} ms| max {fmt(s1['dev_max'], 2)} ms "
                  f"(direct {fmt(sse['sse1', 'direct']['dev_max'], 2)} ms) <= 1 ms for every event",
                  s1["dev_max"] <= 1.0))
    goals.append((f"event spacing, one stream: connector |gap - {fmt(a.interval_ms)} ms| p99 {fmt(s1['dev_p99'], 2)} ms "
                  f"(direct {fmt(sse['sse1', 'direct']['dev_p99'], 2)} ms) <= 1 ms for 99% of events",
                  s1["dev_p99"] <= 1.0))
    large_added = cl["p50_us"] - dl["p50_us"]
    small_added = c1["p50_us"] - d1["p50_us"]
    large_nginx = nl["p50_us"] - dl["p50_us"]
    goals.append((f"1 MiB body through the connector: {signed(large_added / 1000, 3)} ms over direct at p50 "
                  f"({signed((large_added - small_added) / 1000, 3)} ms more than a small body) within 3x "
                  f"nginx's {signed(large_nginx / 1000, 3)} ms", large_added <= 3 * large_nginx))
    rss = (c32["rss_kib"] or 0) / 1024
    goals.append((f"connector resident memory with {c32['rss_open']} open streams: {fmt(rss, 1)} MiB < 64 MiB",
                  c32["rss_kib"] is not None and c32["rss_open"] == 32 and rss < 64))
    for case, conns in HOSTED_CASES:
        provider_added = figures[case, "provider"]["p50_us"] - figures[case, "hosted"]["p50_us"]
        local_added = figures[case, "connector"]["p50_us"] - figures[case, "direct"]["p50_us"]
        bound = local_added + vault_read_us
        goals.append((f"a cache hit of the provider gateway at concurrency {conns} adds no more than the local "
                      f"gateway's cost plus one vault read: {signed(provider_added)} us at p50 <= "
                      f"{signed(local_added)} + {fmt(vault_read_us, 1)} = {fmt(bound)} us", provider_added <= bound))
    for text, ok in goals:
        print(f"  [{verdict(ok)}] {text}")
    if problems:
        print()
        print("Problems seen during the run (figures above may be off):")
        for text in problems:
            print(f"  - {text}")


if __name__ == "__main__":
    main()
