#!/usr/bin/env python3
"""Idle cost: CPU of the whole process tree while nothing happens.

How to run, from the repository root, after scripts/build.sh and
`cmake --build build --target bench`, as root (it needs the private network
of the end-to-end tests, where the hosted application is a loopback server):

    tests/e2e/netns_run.sh bench/idle_cpu.py          # or: --seconds S --build-dir DIR

It starts the application on a loopback hosted page and, beside it, the
minimal two-view WebKitGTK window on the same still page, each on its own Xvfb
display with a window manager; once the page is on screen and a few seconds
have passed, it adds up the user and system CPU time of the process and all
its descendants (UI, network and web processes) over the measuring window
and reports it as a percentage of one core. The title-bar watcher wakes
every 250 ms but evaluates nothing while the shown state is unchanged, so
the application's figure should stay near the minimal window's.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import HttpsServer, Session, content_filled_with  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
HOSTED_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Lumivane</title>
<style>html, body { margin: 0; height: 100%; background: #00ff00; }</style>
</head><body></body></html>
"""


def cpu_ticks(root):
    """pid -> utime + stime of the process and its descendants."""
    stats = {}
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        parents[int(entry)] = int(fields[1])
        stats[int(entry)] = int(fields[11]) + int(fields[12])
    tree = {root}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in tree and pid not in tree:
                tree.add(pid)
                grew = True
    return {pid: stats[pid] for pid in tree if pid in stats}


def idle_percent(pid, seconds):
    before = cpu_ticks(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    after = cpu_ticks(pid)
    elapsed = time.monotonic() - t0
    used = {p: t - before.get(p, 0) for p, t in after.items()}
    if os.environ.get("IDLE_CPU_DETAIL"):
        for p, t in sorted(used.items(), key=lambda kv: -kv[1]):
            with open(f"/proc/{p}/comm") as f:
                print(f"  {p} {f.read().strip()}: {100.0 * t / TICKS / elapsed:.2f} %", file=sys.stderr)
    return 100.0 * sum(used.values()) / TICKS / elapsed, len(after)


def main():
    parser = argparse.ArgumentParser(description="idle CPU of the application's process tree")
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=5.0)
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    app = os.path.join(build, "lumivane-desktop")
    minimal = os.path.join(build, "bench", "minimal_webkit")
    for path in (app, minimal):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: run cmake --build {args.build_dir} --target bench")
    os.environ["LUMIVANE_BINARY"] = app

    results = []
    with HttpsServer({"/": HOSTED_PAGE}):
        with Session("bench-idle-app") as s:
            proc = s.launch_app()
            win = s.wait_for_window(proc)
            geo = s.geometry(win)
            s.poll_screen("hosted", lambda img: content_filled_with(img, geo, (0, 255, 0)), 30)
            time.sleep(args.settle)
            results.append(("lumivane-desktop, hosted page", *idle_percent(proc.pid, args.seconds)))
    with Session("bench-idle-minimal") as s:
        # The same still page, so that only the programs differ.
        still = os.path.join(s.out, "still.html")
        with open(still, "w", encoding="utf-8") as f:
            f.write(HOSTED_PAGE)
        proc = s.spawn([minimal, still, "--views", "2"], "minimal")
        s.wait_for_window(proc)
        time.sleep(args.settle)
        results.append(("minimal_webkit, 2 views", *idle_percent(proc.pid, args.seconds)))

    print(f"\nidle CPU over {args.seconds:g} s, whole process tree (% of one core)")
    for name, percent, processes in results:
        print(f"{name:32} {percent:6.2f} %  ({processes} processes)")


if __name__ == "__main__":
    main()
