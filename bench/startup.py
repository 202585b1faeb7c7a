#!/usr/bin/env python3
"""Start-up benchmark: time to the start page's first frame, peak memory and
idle cost of the application beside its anchor.

How to run, from the repository root, after scripts/build.sh, as root (the
runs take place in a private network namespace, tests/e2e/netns_run.sh):

    cmake --build build --target bench
    bench/startup.py                  # or: --build-dir DIR --runs N --settle S --idle S

The anchor is a bare WebKitGTK window (build/bench/minimal_webkit) that runs
like the application: a web context of its own with the web process sandbox
on, two web views, the title-bar page in the top one and the same start page
in the content view. Both are measured alike and interleaved:

  - start: the time from process start to the first frame of the start page's
    background (#020308) near the bottom-left corner of the window. Neither
    program is asked to report anything; bench/pixel_wait polls the screen
    every 2 ms, so the figure is the load-finished time plus up to about one
    poll and one X round trip.
  - peak PSS: the largest sum, over the process and all its descendants (UI,
    network and web processes), of the Pss of /proc/PID/smaps_rollup,
    sampled every 50 ms from the start until --settle seconds after the load.
  - peak RSS sum: the same with Rss; it counts every shared page once per
    process, so it overstates the real cost. Quote PSS.
  - idle: the CPU time of the whole process tree over --idle seconds after
    the settle time, in per cent of one core.

Two screens: "offline", where nothing answers for the hosted application, so
the application's probe calls the start page's offline hook after every
failed attempt (the anchor calls it every 400 ms, as the probe does when a
connection is refused at once); and "hosted", where a loopback HTTPS server
stands for the hosted application: the application moves on to it, the
anchor loads it straight away (idle and memory only; start is the offline
screen's figure).

Each run gets a fresh Xvfb display (no window manager) and a fresh HOME/XDG
tree. Reading other processes' smaps_rollup needs the same user or root.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BACKGROUND = "020308"
SAMPLE_INTERVAL = 0.05


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: split after it.
        fields = stat[stat.rindex(b")") + 2:].split()
        kids.setdefault(int(fields[1]), []).append(int(entry))
    return kids


def process_tree(root):
    kids = children_map()
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(kids.get(pid, []))
    return tree


def rollup(pid):
    pss = rss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return pss, rss


class MemorySampler(threading.Thread):
    def __init__(self, root):
        super().__init__(daemon=True)
        self.root = root
        self.stop = threading.Event()
        self.peak_pss = self.peak_rss = 0
        self.peak_processes = 0
        self.seen = set()

    def run(self):
        while not self.stop.is_set():
            tree = process_tree(self.root)
            self.seen.update(tree)
            pss = rss = 0
            for pid in tree:
                p, r = rollup(pid)
                pss += p
                rss += r
            if pss > self.peak_pss:
                self.peak_pss, self.peak_processes = pss, len(tree)
            self.peak_rss = max(self.peak_rss, rss)
            self.stop.wait(SAMPLE_INTERVAL)


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(b")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def idle_cpu(root, seconds):
    """Per cent of one core that the whole tree used over the period."""
    before = {pid: cpu_ticks(pid) for pid in process_tree(root)}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    used = 0
    for pid in process_tree(root):
        now = cpu_ticks(pid)
        if now is not None:
            used += now - (before.get(pid) or 0)
    return 100.0 * used / os.sysconf("SC_CLK_TCK") / wall


def start_display():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-br"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    if not number:
        xvfb.kill()
        raise SystemExit("Xvfb did not start")
    return xvfb, f":{number}"


def kill_tree(proc, pids):
    for pid in [proc.pid, *pids]:
        for kill in (lambda: os.killpg(pid, signal.SIGKILL), lambda: os.kill(pid, signal.SIGKILL)):
            try:
                kill()
            except (ProcessLookupError, PermissionError):
                pass
    proc.wait()


def measure(argv, pixel_wait, settle, idle, timeout=60):
    xvfb, display = start_display()
    home = tempfile.mkdtemp(prefix="lumivane-bench-")
    env = dict(os.environ, DISPLAY=display, HOME=home,
               XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state",
               XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
               XDG_RUNTIME_DIR=f"{home}/run")
    os.makedirs(f"{home}/run", mode=0o700)
    env.pop("WAYLAND_DISPLAY", None)
    waiter = proc = sampler = None
    try:
        waiter = subprocess.Popen([pixel_wait, BACKGROUND, str(timeout)], env=env,
                                  stdout=subprocess.PIPE, text=True)
        if waiter.stdout.readline().strip() != "ready":
            raise SystemExit("pixel_wait could not open the display")
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        sampler = MemorySampler(proc.pid)
        sampler.start()
        seen_at = waiter.stdout.readline().strip()
        waiter.wait()
        if waiter.returncode != 0 or not seen_at:
            raise SystemExit(f"{argv[0]}: the start page never showed (exit {proc.poll()})")
        load = float(seen_at) - t0
        time.sleep(settle)  # memory keeps growing after the first frame
        sampler.stop.set()
        sampler.join()
        cpu = idle_cpu(proc.pid, idle)
        return load, sampler.peak_pss, sampler.peak_rss, sampler.peak_processes, cpu, sampler.seen
    finally:
        if proc is not None:
            if sampler is not None:
                sampler.stop.set()
            kill_tree(proc, sampler.seen if sampler is not None else set())
        if waiter is not None and waiter.poll() is None:
            waiter.kill()
        os.killpg(xvfb.pid, signal.SIGKILL)
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


HOSTED_PAGE = ("<!DOCTYPE html><html lang=\"fr\"><head><meta charset=\"UTF-8\"><title>Application</title>"
               "<style>html,body{margin:0;height:100%;background:#020308;color:#fff}</style></head>"
               "<body><p>Application</p></body></html>")


def in_private_network():
    """Re-runs this script inside tests/e2e/netns_run.sh unless already there."""
    if os.environ.get("LUMIVANE_E2E_TLS_DIR"):
        return
    here = os.path.dirname(os.path.abspath(__file__))
    runner = os.path.join(here, "..", "tests", "e2e", "netns_run.sh")
    os.execv(runner, [runner, sys.executable, os.path.abspath(__file__), *sys.argv[1:]])


def hosted_server():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
    from harness import HttpsServer  # the e2e tests' loopback server
    return HttpsServer({"/": HOSTED_PAGE})


def summary(rows, index, scale=1.0):
    values = [r[index] * scale for r in rows]
    return statistics.median(values), min(values), max(values)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="start-up time, memory and idle cost of the application")
    parser.add_argument("--build-dir", default=os.path.join(here, "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds of memory sampling after the load")
    parser.add_argument("--idle", type=float, default=10.0,
                        help="seconds of idle CPU measurement after the settle time")
    parser.add_argument("--screens", default="offline,hosted", help="offline, hosted or both")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    page = os.path.join(here, "..", "desktop", "src", "index.html")
    bar = os.path.join(here, "..", "src", "chrome", "placeholder.html")
    app = os.path.join(build, "lumivane-desktop")
    minimal = os.path.join(build, "bench", "minimal_webkit")
    pixel_wait = os.path.join(build, "bench", "pixel_wait")
    for path in (app, minimal, pixel_wait):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: run cmake --build {args.build_dir} --target bench")
    in_private_network()

    anchor = [minimal, page, "--views", "2", "--bar", bar]
    screens = {
        "offline": [("lumivane-desktop", [app]), ("anchor", anchor + ["--offline-every", "400"])],
        "hosted": [("lumivane-desktop", [app]),
                   ("anchor", anchor + ["--content-url", "https://app.lumivane.example/"])],
    }
    chosen = [name for name in args.screens.split(",") if name]
    for name in chosen:
        if name not in screens:
            sys.exit(f"unknown screen {name}")
    results = {(screen, name): [] for screen in chosen for name, _ in screens[screen]}
    for screen in chosen:
        server = hosted_server() if screen == "hosted" else None
        try:
            for run in range(args.runs):
                # Interleaved, so that a slow moment of the machine hits both alike.
                for name, argv in screens[screen]:
                    load, pss, rss, procs, cpu, _ = measure(argv, pixel_wait, args.settle, args.idle)
                    results[(screen, name)].append((load, pss, rss, procs, cpu))
                    print(f"{screen} run {run + 1}/{args.runs} {name}: start {load * 1000:.0f} ms, "
                          f"peak PSS {pss / 1024:.0f} MiB over {procs} processes, "
                          f"peak RSS sum {rss / 1024:.0f} MiB, idle {cpu:.2f} % of a core",
                          file=sys.stderr)
        finally:
            if server is not None:
                server.stop()

    print(f"\n{args.runs} runs each (median, min-max); memory sampled every {SAMPLE_INTERVAL * 1000:.0f} ms "
          f"until {args.settle:g} s after the load; idle over the {args.idle:g} s after that")
    print(f"{'screen':8} {'program':17} {'start (ms)':>17} {'peak PSS (MiB)':>17} {'RSS sum (MiB)*':>17} "
          f"{'idle (% core)':>20}")
    for (screen, name), rows in results.items():
        start, pss, rss, cpu = summary(rows, 0, 1000), summary(rows, 1, 1 / 1024), summary(rows, 2, 1 / 1024), \
            summary(rows, 4)
        print(f"{screen:8} {name:17} {start[0]:6.0f} ({start[1]:4.0f}-{start[2]:4.0f})"
              f" {pss[0]:6.0f} ({pss[1]:4.0f}-{pss[2]:4.0f})"
              f" {rss[0]:6.0f} ({rss[1]:4.0f}-{rss[2]:4.0f})"
              f" {cpu[0]:7.2f} ({cpu[1]:5.2f}-{cpu[2]:5.2f})")
    print("\nratios, application / anchor (medians):")
    for screen in chosen:
        app_rows, anchor_rows = results[(screen, "lumivane-desktop")], results[(screen, "anchor")]
        ratios = []
        for label, index in (("start", 0), ("PSS", 1), ("idle", 4)):
            if screen == "hosted" and label == "start":
                continue  # the anchor does not pass through the start page there
            a, b = summary(app_rows, index)[0], summary(anchor_rows, index)[0]
            ratios.append(f"{label} {a / b:.2f}x" if b > 0 else f"{label} n/a (anchor 0)")
        print(f"  {screen:8} " + ", ".join(ratios))
    print("* RSS sums count shared pages once per process (double counting); PSS shares them out.")
    print("  start = first frame of the start page's background, polled every 2 ms from outside.")


if __name__ == "__main__":
    main()
