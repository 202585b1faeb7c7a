#!/usr/bin/env python3
"""Start-up benchmark: time to the start page's first frame, peak memory and
steady-state idle cost of the application beside its anchor.

How to run, from the repository root, after scripts/build.sh, as root (the
runs take place in a private network namespace, tests/e2e/netns_run.sh):

    cmake --build build --target bench
    bench/startup.py                  # or: --build-dir DIR --runs N --steady-from S --idle S

The anchor is a bare WebKitGTK window (build/bench/minimal_webkit) that runs
like the application: a web context of its own with the web process sandbox
on, two web views, the application's own title-bar page (src/chrome/chrome.html)
in the top one, served through a custom scheme as the application serves it,
and the same start page in the content view. It keeps the engine's defaults
for everything else; a second anchor ("anchor, app's GL") makes the
application's own compositing choice (the bar without accelerated
compositing, the content too where the machine offers only a software GL),
so that what the application adds beside it is its own code. When Chromium
is installed, a Chromium app window showing the same start page is another
reference for the start and memory (run as root, so without its sandbox;
--no-chromium leaves it out). All are measured alike and interleaved, and
the ratios come last:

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
  - idle: the CPU time of the whole process tree (the run time of every
    thread, /proc/PID/task/TID/schedstat) over --idle seconds of steady
    state, which starts --steady-from seconds after the process start (after
    the application's first update check, 8 s after start), in per cent of
    one core; beside it, the threads' wake-ups per second (times a thread was
    put on a processor), which a loaded machine changes far less than the
    CPU time; and the idle cost of each kind of process (ui, network, web).

Two screens: "offline", where nothing answers for the hosted application, so
the application's probe calls the start page's offline hook after every
failed attempt (the anchor calls it every 400 ms, as the probe does when a
connection is refused at once); and "hosted", where a loopback HTTPS server
stands for the hosted application: the application moves on to it, the
anchor loads it straight away (idle and memory only; start is the offline
screen's figure).

Each run gets a fresh Xvfb display (no window manager) and a fresh HOME/XDG
tree. Reading other processes' smaps_rollup needs the same user or root.
Other load on the machine slows everything: the load average is printed
before and after; compare the ratios of one run rather than figures of two.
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


def process_kind(pid):
    """ui (the program itself), network, web, or sandbox (bwrap and its proxy)."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except OSError:
        return None
    if comm.startswith("WebKitWebProces"):
        return "web"
    if comm.startswith("WebKitNetworkPr"):
        return "network"
    if comm in ("bwrap", "xdg-dbus-proxy"):
        return "sandbox"
    return "ui"


def thread_times(root):
    """{(pid, tid): (kind, run time in ns, times put on a processor)} of the tree."""
    times = {}
    for pid in process_tree(root):
        kind = process_kind(pid)
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    run_ns, _, slices = (int(x) for x in f.read().split())
            except (OSError, ValueError):
                continue
            times[(pid, tid)] = (kind, run_ns, slices)
    return times


def idle_cpu(root, seconds):
    """(per cent of one core, wake-ups per second, {kind: per cent}) that the
    whole tree used over the period. A thread that ended within it is not
    counted; a still page starts none."""
    before = thread_times(root)
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    after = thread_times(root)
    used = wakeups = 0
    by_kind = {}
    for key, (kind, run_ns, slices) in after.items():
        _, run0, slices0 = before.get(key, (kind, 0, 0))
        used += run_ns - run0
        wakeups += slices - slices0
        by_kind[kind] = by_kind.get(kind, 0.0) + 100.0 * (run_ns - run0) / 1e9 / wall
    return 100.0 * used / 1e9 / wall, wakeups / wall, by_kind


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


def measure(argv, pixel_wait, settle, steady_from, idle, timeout=60):
    """One start: (load s, peak PSS kB, peak RSS kB, processes, idle), idle as
    idle_cpu gives it, or None when idle is 0."""
    xvfb, display = start_display()
    home = tempfile.mkdtemp(prefix="lumivane-bench-")
    env = dict(os.environ, DISPLAY=display, HOME=home,
               XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state",
               XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
               XDG_RUNTIME_DIR=f"{home}/run")
    os.makedirs(f"{home}/run", mode=0o700)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    argv = [a.replace("{home}", home) for a in argv]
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
        cpu = None
        if idle > 0:
            time.sleep(max(0.0, t0 + steady_from - time.monotonic()))
            cpu = idle_cpu(proc.pid, idle)
        return load, sampler.peak_pss, sampler.peak_rss, sampler.peak_processes, cpu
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


# The anchor with the application's own compositing choice (the bar without,
# the content too under a software GL): what is left is the application's code.
APP_GL = "anchor, app's GL"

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


def summary(values):
    return statistics.median(values), min(values), max(values)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def chromium_argv(chromium, page):
    # As root Chromium runs only without its sandbox; its profile lives in the run's fresh HOME.
    return [chromium, "--no-sandbox", "--user-data-dir={home}/chromium", "--no-first-run",
            "--no-default-browser-check", "--disable-sync", "--disable-extensions",
            "--window-size=1280,800", f"--app=file://{os.path.abspath(page)}"]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="start-up time, memory and idle cost of the application")
    parser.add_argument("--build-dir", default=os.path.join(here, "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds of memory sampling after the load")
    parser.add_argument("--steady-from", type=float, default=20.0,
                        help="seconds after the process start at which the idle measurement begins")
    parser.add_argument("--idle", type=float, default=60.0,
                        help="seconds of steady-state idle measurement (0: none)")
    parser.add_argument("--screens", default="offline,hosted", help="offline, hosted or both")
    parser.add_argument("--chromium", default=shutil.which("chromium") or "",
                        help="Chromium to compare the start with (default: the one on PATH)")
    parser.add_argument("--no-chromium", action="store_true", help="leave the Chromium window out")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    page = os.path.join(here, "..", "desktop", "src", "index.html")
    bar = os.path.join(here, "..", "src", "chrome", "chrome.html")
    app = os.path.join(build, "lumivane-desktop")
    minimal = os.path.join(build, "bench", "minimal_webkit")
    pixel_wait = os.path.join(build, "bench", "pixel_wait")
    for path in (app, minimal, pixel_wait):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: run cmake --build {args.build_dir} --target bench")
    in_private_network()

    anchor = [minimal, page, "--views", "2", "--bar", bar]
    like_app = ["--gl", "app"]
    offline_hook = ["--offline-every", "400"]
    hosted = ["--content-url", "https://app.lumivane.example/"]
    offline = [("lumivane-desktop", [app], True), ("anchor", anchor + offline_hook, True),
               (APP_GL, anchor + offline_hook + like_app, True)]
    if args.chromium and not args.no_chromium:
        # Start and memory only: it has no probe and its idle cost is not the question.
        offline.append(("chromium --app", chromium_argv(args.chromium, page), False))
    screens = {
        "offline": offline,
        "hosted": [("lumivane-desktop", [app], True), ("anchor", anchor + hosted, True),
                   (APP_GL, anchor + hosted + like_app, True)],
    }
    chosen = [name for name in args.screens.split(",") if name]
    for name in chosen:
        if name not in screens:
            sys.exit(f"unknown screen {name}")
    load_before = load_average()
    print(f"load average before: {load_before} ({os.cpu_count()} processors)", file=sys.stderr)
    results = {(screen, name): [] for screen in chosen for name, _, _ in screens[screen]}
    for screen in chosen:
        server = hosted_server() if screen == "hosted" else None
        try:
            for run in range(args.runs):
                # Interleaved, so that a slow moment of the machine hits all alike.
                for name, argv, with_idle in screens[screen]:
                    row = measure(argv, pixel_wait, args.settle, args.steady_from,
                                  args.idle if with_idle else 0)
                    results[(screen, name)].append(row)
                    load, pss, rss, procs, cpu = row
                    idle_text = ""
                    if cpu is not None:
                        kinds = ", ".join(f"{k} {v:.2f}" for k, v in sorted(cpu[2].items()) if k != "sandbox")
                        idle_text = f", idle {cpu[0]:.2f} % of a core ({kinds}), {cpu[1]:.1f} wake-ups/s"
                    print(f"{screen} run {run + 1}/{args.runs} {name}: start {load * 1000:.0f} ms, "
                          f"peak PSS {pss / 1024:.0f} MiB over {procs} processes, "
                          f"peak RSS sum {rss / 1024:.0f} MiB{idle_text} [load {load_average()}]",
                          file=sys.stderr)
        finally:
            if server is not None:
                server.stop()

    print(f"\n{args.runs} runs each (median, min-max); memory sampled every {SAMPLE_INTERVAL * 1000:.0f} ms "
          f"until {args.settle:g} s after the load; idle over {args.idle:g} s from {args.steady_from:g} s "
          f"after the start")
    print(f"load average before {load_before}, after {load_average()} ({os.cpu_count()} processors)")
    print(f"{'screen':8} {'program':17} {'start (ms)':>17} {'peak PSS (MiB)':>17} {'RSS sum (MiB)*':>17} "
          f"{'idle (% core)':>20} {'wake-ups/s':>17}")

    def column(rows, pick, fmt, width):
        values = [pick(r) for r in rows if pick(r) is not None]
        if not values:
            return " " * (width - 1) + "-"
        m, lo, hi = summary(values)
        return f"{m:{fmt}} ({lo:{fmt}}-{hi:{fmt}})".rjust(width)

    for (screen, name), rows in results.items():
        cpu = lambda r, i: r[4][i] if r[4] is not None else None
        print(f"{screen:8} {name:17} {column(rows, lambda r: r[0] * 1000, '4.0f', 17)}"
              f" {column(rows, lambda r: r[1] / 1024, '4.0f', 17)}"
              f" {column(rows, lambda r: r[2] / 1024, '4.0f', 17)}"
              f" {column(rows, lambda r: cpu(r, 0), '5.2f', 20)}"
              f" {column(rows, lambda r: cpu(r, 1), '4.1f', 17)}")
        kinds = sorted({k for r in rows if r[4] is not None for k in r[4][2]} - {"sandbox"})
        if kinds:
            parts = [f"{k} {statistics.median(r[4][2].get(k, 0.0) for r in rows):.2f}" for k in kinds]
            print(f"{'':26} idle by process (% core, medians): " + ", ".join(parts))

    print("\nratios to the anchors (medians):")
    for screen in chosen:
        pairs = [(name, "anchor") for name, _, _ in screens[screen] if name not in ("anchor", APP_GL)]
        pairs.insert(1, ("lumivane-desktop", APP_GL))
        for name, against in pairs:
            anchor_rows = results[(screen, against)]
            rows = results[(screen, name)]
            ratios = []
            for label, pick in (("start", lambda r: r[0]), ("PSS", lambda r: r[1]),
                                ("idle", lambda r: r[4][0] if r[4] is not None else None)):
                if screen == "hosted" and label == "start":
                    continue  # the anchor does not pass through the start page there
                mine = [pick(r) for r in rows if pick(r) is not None]
                theirs = [pick(r) for r in anchor_rows if pick(r) is not None]
                if not mine or not theirs:
                    continue
                a, b = statistics.median(mine), statistics.median(theirs)
                ratios.append(f"{label} {a / b:.2f}x" if b > 0 else f"{label} n/a (anchor 0)")
                if label == "idle":
                    ratios.append(f"idle difference {a - b:+.2f} % of a core")
            print(f"  {screen:8} {name:17} / {against:17} " + ", ".join(ratios))
    print("* RSS sums count shared pages once per process (double counting); PSS shares them out.")
    print("  start = first frame of the start page's background, polled every 2 ms from outside.")


if __name__ == "__main__":
    main()
