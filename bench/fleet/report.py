#!/usr/bin/env python3
"""Figures of one fleet run, from the files run.sh leaves in its output
directory: prints them, writes them as fleet.png (when matplotlib is there)
and as summary.json, and with --check exits 1 on a wrong piece, a dead
daemon, a router above its upload limit by more than the budget's overshoot,
a router that never announced its files, a file that differs from the CDN's,
or a sanitizer report."""

import argparse
import collections
import csv
import json
import os
import statistics
import sys


def read_csv(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def spread(values):
    """min / median / max of a list, as a short text."""
    if not values:
        return "-"
    def text(v):
        if isinstance(v, float):
            return "%.4f" % v if abs(v) < 10 else "%.1f" % v
        return str(v)
    return "%s / %s / %s" % tuple(
        text(v) for v in (min(values), statistics.median(values), max(values)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--t0", type=int, required=True, help="start of the daemons, ms")
    ap.add_argument("--seconds", type=int, required=True)
    ap.add_argument("--routers", type=int, required=True)
    ap.add_argument("--chunk", type=int, default=16, help="pieces per data request")
    ap.add_argument("--ps-restart", type=int, default=0)
    ap.add_argument("--ps-down", type=int, default=0)
    ap.add_argument("--hb-interval", type=int, default=25)
    ap.add_argument("--sanitizer-report", type=int, default=0)
    ap.add_argument("--no-rss-goal", action="store_true")
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    out = a.out
    t0 = a.t0
    summary = {}
    faults = []

    videos = []
    with open(os.path.join(out, "videos")) as f:
        for line in f:
            vid, name, size, tpt, fileid = line.split()
            videos.append({"vid": vid, "name": name, "size": int(size), "tpt": tpt})
    by_tpt = {v["tpt"]: v for v in videos}
    by_name = {v["name"]: v for v in videos}
    exits = read_csv(os.path.join(out, "exits.csv"))
    routers = [e["router"] for e in exits]

    # ---- announcements: the first report naming each file, per router
    events = read_csv(os.path.join(out, "events.csv"))
    announced = collections.defaultdict(dict)  # router -> tpt -> ms
    for e in events:
        if e["kind"] in ("report", "report_full") and e["b"]:
            for tpt in e["b"].split(";"):
                if tpt in by_tpt:
                    announced[e["ip"]].setdefault(tpt, int(e["ms"]))
    finish = {}
    missing = []
    for r in routers:
        got = announced.get(r, {})
        if len(got) == len(videos):
            finish[r] = (max(got.values()) - t0) / 1000.0
        else:
            missing.append(r)
    summary["prefetch_done_s"] = sorted(finish.values())
    summary["routers_never_announcing_all"] = missing
    print("== prefetch")
    print("routers that announced all %d videos: %d of %d; time to the last of them, s "
          "(min / median / max): %s" % (len(videos), len(finish), len(routers),
                                         spread(list(finish.values()))))
    if finish:
        print("time until every router finished its prefetch: %.1f s" % max(finish.values())
              if not missing else "not every router finished its prefetch")
    if missing:
        faults.append("routers that never announced all files: %s" % ", ".join(missing))

    files = read_csv(os.path.join(out, "files.csv"))
    identical = sum(1 for f in files if f["identical"] == "1")
    differing = [f for f in files if f["bytes"] != "0" and f["identical"] != "1"]
    print("files byte-identical to the CDN's: %d of %d (%d present but different)"
          % (identical, len(files), len(differing)))
    summary["files_identical"] = identical
    summary["files_expected"] = len(files)
    if differing:
        faults.append("files that differ from the CDN's: %s" %
                      ", ".join("%s %s" % (f["router"], f["video"]) for f in differing))

    # ---- CDN bytes per router and video, against one copy each
    cdn = collections.defaultdict(int)
    cdn_requests = collections.defaultdict(int)
    with open(os.path.join(out, "cdn-access.log")) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5:
                continue
            ip, uri, sent = parts[1], parts[2].strip('"'), int(parts[4])
            name = uri.split("?")[0].rsplit("/", 1)[-1]
            if name in by_name:
                cdn[(ip, name)] += sent
                cdn_requests[(ip, name)] += 1
    total_size = sum(v["size"] for v in videos)
    total_cdn = sum(cdn.values())
    ratios = [cdn.get((r, v["name"]), 0) / v["size"] for r in routers for v in videos]
    over = [(r, v["name"], cdn[(r, v["name"])] / v["size"]) for r in routers for v in videos
            if cdn.get((r, v["name"]), 0) > v["size"]]
    print("== CDN")
    print("bytes sent: %d = %.3f x (K videos x N routers = %d)"
          % (total_cdn, total_cdn / max(1, total_size * len(routers)), total_size * len(routers)))
    print("per router and video, bytes / size (min / median / max): %s; requests %s"
          % (spread(ratios), spread(list(cdn_requests.values()))))
    if over:
        print("videos that left the CDN more than once for a router: %d, e.g. %s"
              % (len(over), over[:3]))
    summary["cdn_ratio"] = total_cdn / max(1, total_size * len(routers))
    summary["cdn_over_once"] = len(over)

    # ---- served bytes per router against its upload limit
    samples = read_csv(os.path.join(out, "samples.csv"))
    limits = collections.defaultdict(list)  # router -> [(ms, kbps)]
    rss = collections.defaultdict(list)
    blocks = collections.defaultdict(list)
    threads = collections.defaultdict(list)
    for s in samples:
        if s["alive"] == "1":
            rss[s["router"]].append((int(s["ms"]), int(s["rss_kb"])))
            threads[s["router"]].append((int(s["ms"]), int(s["threads"])))
            if s.get("block_mb"):
                blocks[s["router"]].append(float(s["block_mb"]))
            if s["limit_kbps"]:
                limits[s["router"]].append((int(s["ms"]), int(s["limit_kbps"])))
    served = collections.defaultdict(dict)  # router -> decisecond -> bytes
    waited = collections.defaultdict(set)   # router -> deciseconds a player waited on it
    for s in read_csv(os.path.join(out, "served.csv")):
        served[s["router"]][int(s["decisecond"])] = int(s["bytes"])
        if s.get("waited") == "1":
            waited[s["router"]].add(int(s["decisecond"]))
    print("== upload")
    ratio_of = {}
    above = []
    per_second_all = {}
    busy_seconds = []
    for r in routers:
        bins = served.get(r)
        if not bins:
            continue
        first, last = min(bins), max(bins)
        seconds = collections.defaultdict(int)
        for d, b in bins.items():
            seconds[d // 10] += b
        per_second_all[r] = seconds
        # No upload window may pass the limit by more than one request's
        # pieces less one: in any k seconds at most k + 1 windows begin. The
        # limit only rises, so the first sample after a span bounds it.
        lim_sorted = sorted(limits.get(r, []))
        series = [bins.get(d, 0) for d in range(first, last + 1)]
        prefix = [0]
        for b in series:
            prefix.append(prefix[-1] + b)
        for k in (1, 2, 5, 10, 30):
            w = 10 * k
            worst = None
            j = 0
            for i in range(len(series) - w + 1):
                end_ms = (first + i + w) * 100
                while j < len(lim_sorted) and lim_sorted[j][0] < end_ms:
                    j += 1
                if j == len(lim_sorted):
                    break
                bound = (k + 1) * (lim_sorted[j][1] + a.chunk - 1) * 1024
                most = prefix[i + w] - prefix[i]
                if most > bound and (worst is None or most - bound > worst[2] - worst[3]):
                    worst = (r, k, most, bound)
            if worst:
                above.append(worst)
                break
        # Seconds in which players asked the router for more than it sent:
        # a request of theirs waited longer than a round trip all through
        # the second, and the limit stood still around it. Only the inner
        # seconds of runs of three or more count (the budget's windows do
        # not start on whole seconds).
        lim = sorted(limits.get(r, []))

        def limit_at(ms):
            before = [k for t, k in lim if t <= ms]
            after = [k for t, k in lim if t >= ms]
            if not before or not after or before[-1] != after[0]:
                return 0
            return before[-1]
        busy = []
        for t in range(first // 10, last // 10 + 1):
            if all(t * 10 + d in waited[r] for d in range(10)):
                busy.append(t)
        inner = [t for t in busy if t - 1 in busy and t + 1 in busy]
        got = want = 0
        n = 0
        for t in inner:
            k = limit_at(t * 1000 + 500)
            if k <= 0:
                continue
            got += seconds.get(t, 0)
            want += k * 1024
            n += 1
        busy_seconds.append(n)
        if n >= 5:
            ratio_of[r] = got / want
    # What each daemon handed its link (counted in its namespace before the
    # emulated link): payload bytes per sample interval, against its limit
    # over the intervals in which players asked for more all through.
    sent = collections.defaultdict(list)
    for s in samples:
        if s["alive"] == "1" and s.get("sent_bytes"):
            sent[s["router"]].append((int(s["ms"]), int(s["sent_packets"]), int(s["sent_bytes"]),
                                      int(s["limit_kbps"] or 0)))
    own_ratio = {}
    for r in routers:
        got = want = 0
        for (t1, p1, b1, k1), (t2, p2, b2, k2) in zip(sent[r], sent[r][1:]):
            # The same bound on what the daemon itself sent between samples.
            payload = (b2 - b1) - 56 * (p2 - p1)
            bound = (-(-(t2 - t1) // 1000) + 1) * (k2 + a.chunk - 1) * 1024
            if k2 > 0 and payload > bound:
                above.append((r, "sent", payload, bound))
            if k1 != k2 or k1 <= 0 or t2 <= t1:
                continue
            if not all(d in waited[r] for d in range(t1 // 100 + 1, t2 // 100)):
                continue
            got += (b2 - b1) - 56 * (p2 - p1)
            want += k1 * 1024 * (t2 - t1) / 1000.0
        if want > 0:
            own_ratio[r] = got / want
    ov = list(own_ratio.values())
    print("sent by the daemon / limit while players asked for more, per router "
          "(min / median / max): %s" % spread([round(v, 4) for v in ov]))
    if ov:
        print("daemons within 1%% of their limit: %d of %d"
              % (sum(1 for v in ov if abs(v - 1) <= 0.01), len(ov)))
    summary["sent_ratio"] = ov
    vals = list(ratio_of.values())
    print("received by the players / limit over the seconds they asked for more, per router "
          "(min / median / max): %s; such seconds per router: %s"
          % (spread([round(v, 4) for v in vals]), spread(busy_seconds)))
    if vals:
        within = sum(1 for v in vals if abs(v - 1) <= 0.01)
        print("  (after the emulated link) within 1%% of the limit: %d of %d" % (within, len(vals)))
    if above:
        print("routers above their limit past the overshoot: %s" % above[:5])
        faults.append("routers above their limit: %s" % ", ".join(x[0] for x in above))
    summary["served_ratio"] = vals
    summary["above_limit"] = above
    ceilings = [max([k for _, k in limits.get(r, [])] or [0]) for r in routers]
    print("upload limit seen on the status pages, KB/s (min / median / max): %s" % spread(ceilings))

    # ---- players
    players = read_csv(os.path.join(out, "players.csv"))
    pieces = [int(p["pieces_ok"]) for p in players]
    wrong = sum(int(p["pieces_wrong"]) for p in players)
    done = [int(p["videos_done"]) for p in players]
    print("== players")
    print("pieces per player (min / median / max): %s; whole videos per player: %s"
          % (spread(pieces), spread(done)))
    nvideos = max(1, len(videos))
    for k, v in enumerate(videos):
        first = [int(p["pieces_ok"]) for p in players if int(p["player"]) % nvideos == k]
        print("  players starting on %s (%d MiB): pieces %s" % (v["vid"], v["size"] >> 20,
                                                               spread(first)))
    print("wrong pieces: %d" % wrong)
    for w in read_csv(os.path.join(out, "wrong.csv"))[:10]:
        print("  wrong: %s" % w)
    summary["pieces_per_player"] = pieces
    summary["wrong_pieces"] = wrong
    if wrong:
        faults.append("%d wrong pieces" % wrong)
    idle = [p["player"] for p in players if int(p["pieces_ok"]) == 0]
    if idle:
        faults.append("players that got no piece: %s" % ", ".join(idle))

    # ---- peer-server messages per router per minute, by kind
    kinds = ("login", "heartbeat", "report_full", "report")
    counts = collections.defaultdict(lambda: collections.defaultdict(int))  # kind -> minute -> n
    per_router = collections.defaultdict(lambda: collections.defaultdict(int))
    down = up = None
    for e in events:
        ms = int(e["ms"])
        if e["kind"] == "ps_down":
            down = ms
        elif e["kind"] == "ps_up":
            up = ms
        if e["kind"] in kinds and e["ip"] in routers:
            counts[e["kind"]][(ms - t0) // 60000] += 1
            per_router[e["ip"]][e["kind"]] += 1
    minutes = max(1, (a.seconds + 59) // 60)
    print("== peer server, messages per router per minute (schedule: a heartbeat every "
          "%d s = %.1f/min; a login and a full report after each login; pages every "
          "10 s only while files are not yet reported)" % (a.hb_interval, 60.0 / a.hb_interval))
    rate = {}
    for k in kinds:
        row = [counts[k].get(m, 0) / max(1, len(routers)) for m in range(minutes)]
        rate[k] = row
        print("  %-11s %s" % (k, " ".join("%5.2f" % v for v in row)))
    summary["ps_rate_per_router_minute"] = rate
    if up is not None:
        wave = collections.defaultdict(int)
        relog = collections.Counter()
        for e in events:
            ms = int(e["ms"])
            if e["kind"] == "login" and ms >= down and e["ip"] in routers:
                wave[(ms - up) // 1000] += 1
                relog[e["ip"]] += 1
        secs = sorted(wave)
        again = [r for r in routers if relog.get(r, 0) == 0]
        print("reconnect wave after the peer server came back (%.1f s after it went down): "
              "%d logins over %s s, at most %d in one second; logins per router %s; "
              "routers not back: %d" % (
                  (up - down) / 1000.0, sum(wave.values()),
                  "%d..%d" % (secs[0], secs[-1]) if secs else "-", max(wave.values() or [0]),
                  spread(list(relog.values())), len(again)))
        after = collections.defaultdict(int)
        for e in events:
            ms = int(e["ms"])
            if e["kind"] in kinds and e["ip"] in routers and up <= ms < up + 60000:
                after[e["kind"]] += 1
        print("messages per router in the minute after: %s" % ", ".join(
            "%s %.2f" % (k, after[k] / max(1, len(routers))) for k in kinds))
        summary["reconnect"] = {"logins": sum(wave.values()), "seconds": secs,
                                "max_per_second": max(wave.values() or [0]),
                                "not_back": len(again)}

    # ---- memory and threads
    peak_rss = [max(v for _, v in rss[r]) / 1024.0 for r in routers if rss.get(r)]
    peak_thr = [max(v for _, v in threads[r]) for r in routers if threads.get(r)]
    print("== daemons")
    print("peak RSS per daemon, MB (min / median / max): %s; threads: %s"
          % (spread(peak_rss), spread(peak_thr)))
    peak_blocks = [max(blocks[r]) for r in routers if blocks.get(r)]
    print("peak block memory of the virtual files per daemon, MB (status page): %s"
          % spread(peak_blocks))
    summary["peak_block_mb"] = peak_blocks
    if not a.no_rss_goal and peak_rss:
        print("daemons above 12 MB: %d" % sum(1 for v in peak_rss if v > 12))
    # 143: ended by the SIGTERM the run sends at its end (no handler for it).
    dead = [e for e in exits if e["exit"] not in ("0", "143") or e["died_ms"]]
    print("daemons that died or ended badly: %d" % len(dead))
    for e in dead:
        print("  %s" % e)
    summary["peak_rss_mb"] = peak_rss
    summary["threads"] = peak_thr
    summary["dead"] = len(dead)
    if dead:
        faults.append("%d daemons died" % len(dead))
    if a.sanitizer_report:
        faults.append("sanitizer report (sanitizer.log)")
    print("sanitizer reports: %s" % ("yes, see sanitizer.log" if a.sanitizer_report else "none"))

    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1, default=str)
    plot(out, t0, a, videos, routers, finish, cdn, per_second_all, limits, pieces, rate,
         rss, threads, down, up)
    if faults:
        print("FLEET FAULTS: " + "; ".join(faults))
    if a.check and faults:
        return 1
    return 0


def plot(out, t0, a, videos, routers, finish, cdn, per_second_all, limits, pieces, rate, rss,
         threads, down, up):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("(no matplotlib: no plot)")
        return
    fig, ax = plt.subplots(3, 2, figsize=(13, 13))
    p = ax[0][0]
    done = sorted(finish.values())
    p.step(done, range(1, len(done) + 1), where="post")
    p.set(title="routers done with their prefetch", xlabel="s since start", ylabel="routers",
          xlim=(0, a.seconds), ylim=(0, len(routers) + 1))
    p = ax[0][1]
    x = range(len(routers))
    bottom = [0.0] * len(routers)
    for v in videos:
        h = [cdn.get((r, v["name"]), 0) / 1048576.0 for r in routers]
        p.bar(x, h, bottom=bottom, label=v["vid"])
        bottom = [b + c for b, c in zip(bottom, h)]
    p.axhline(sum(v["size"] for v in videos) / 1048576.0, color="k", ls="--",
              label="K videos, once")
    p.set(title="CDN bytes per router", xlabel="router", ylabel="MiB")
    p.legend(fontsize=7)
    p = ax[1][0]
    span = range(0, a.seconds + 1)
    rows = []
    for r in routers:
        s = per_second_all.get(r, {})
        rows.append([s.get(t0 // 1000 + t, 0) / 1024.0 for t in span])
    if rows:
        cols = list(zip(*rows))
        p.plot(span, [statistics.median(c) for c in cols], label="median router")
        p.fill_between(span, [min(c) for c in cols], [max(c) for c in cols], alpha=0.3,
                       label="min..max")
    lim = sorted((ms, k) for r in routers for ms, k in limits.get(r, []))
    if lim:
        p.plot([(ms - t0) / 1000.0 for ms, _ in lim], [k for _, k in lim], ".", ms=2,
               color="r", label="limit (status page)")
    p.set(title="served KB/s per router", xlabel="s since start", ylabel="KB/s")
    p.legend(fontsize=7)
    p = ax[1][1]
    p.hist(pieces, bins=30)
    p.set(title="pieces per player", xlabel="pieces (1 KiB)", ylabel="players")
    p = ax[2][0]
    for k, row in rate.items():
        p.plot(range(len(row)), row, marker="o", label=k)
    p.axhline(60.0 / a.hb_interval, color="k", ls="--", label="heartbeat schedule")
    if down is not None:
        p.axvline((down - t0) / 60000.0, color="r", ls=":", label="peer server restart")
    p.set(title="peer-server messages per router per minute", xlabel="minute",
          ylabel="messages")
    p.legend(fontsize=7)
    p = ax[2][1]
    for r in routers:
        if rss.get(r):
            p.plot([(ms - t0) / 1000.0 for ms, _ in rss[r]], [v / 1024.0 for _, v in rss[r]],
                   lw=0.6)
    if not a.no_rss_goal:
        p.axhline(12, color="r", ls="--", label="12 MB")
        p.legend(fontsize=7)
    q = p.twinx()
    thr = [v for r in routers for _, v in threads.get(r, [])]
    if thr:
        q.set_ylim(0, max(thr) * 2)
        q.set_ylabel("threads (max over daemons, dots)")
        byt = collections.defaultdict(int)
        for r in routers:
            for ms, v in threads.get(r, []):
                byt[(ms - t0) // 5000] = max(byt[(ms - t0) // 5000], v)
        q.plot([5 * k for k in sorted(byt)], [byt[k] for k in sorted(byt)], "k.", ms=3)
    p.set(title="RSS per daemon", xlabel="s since start", ylabel="MB")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "fleet.png"), dpi=80)
    print("plot: %s" % os.path.join(out, "fleet.png"))


if __name__ == "__main__":
    sys.exit(main())
