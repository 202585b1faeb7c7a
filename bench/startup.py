#!/usr/bin/env python3
"""Start-up benchmark: time to the start page's first load and peak memory.

How to run, from the repository root, after scripts/build.sh:

    cmake --build build --target bench
    bench/startup.py                       # or: --build-dir DIR --runs N --settle S

It measures, in one run and alike, the application (build/lumivane-desktop)
and beside it a minimal WebKitGTK window (build/bench/minimal_webkit) that
loads the same start page from a custom scheme, with two web views like the
application and with one:

  - load: the time from process start to the first frame of the start page's
    background (#020308) near the bottom-left corner of the window. Neither
    program is asked to report anything; bench/pixel_wait polls the screen
    every 2 ms, so the figure is the load-finished time plus up to about one
    poll and one X round trip.
  - peak PSS: the largest sum, over the process and all its descendants (UI,
    network and web processes), of the Pss of /proc/PID/smaps_rollup,
    sampled every 50 ms from the start until --settle seconds after the load.
  - peak RSS sum: the same with Rss; it counts every shared page once per
    process, so it overstates the real cost. Quote PSS.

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


def measure(argv, pixel_wait, settle, timeout=60):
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
        return load, sampler.peak_pss, sampler.peak_rss, sampler.peak_processes, sampler.seen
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


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="start-up time and memory of the application")
    parser.add_argument("--build-dir", default=os.path.join(here, "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds of memory sampling after the load")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    page = os.path.join(here, "..", "desktop", "src", "index.html")
    app = os.path.join(build, "lumivane-desktop")
    minimal = os.path.join(build, "bench", "minimal_webkit")
    pixel_wait = os.path.join(build, "bench", "pixel_wait")
    for path in (app, minimal, pixel_wait):
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: run cmake --build {args.build_dir} --target bench")

    programs = [
        ("lumivane-desktop", [app]),
        ("minimal_webkit, 2 views", [minimal, page, "--views", "2"]),
        ("minimal_webkit, 1 view", [minimal, page, "--views", "1"]),
    ]
    results = {name: [] for name, _ in programs}
    for run in range(args.runs):
        # Interleaved, so that a slow moment of the machine hits all alike.
        for name, argv in programs:
            load, pss, rss, procs, _ = measure(argv, pixel_wait, args.settle)
            results[name].append((load, pss, rss, procs))
            print(f"run {run + 1}/{args.runs} {name}: load {load * 1000:.0f} ms, "
                  f"peak PSS {pss / 1024:.0f} MiB over {procs} processes, peak RSS sum {rss / 1024:.0f} MiB",
                  file=sys.stderr)

    print(f"\nstart-up, {args.runs} runs each (median, min-max); memory sampled every "
          f"{SAMPLE_INTERVAL * 1000:.0f} ms until {args.settle:g} s after the load")
    print(f"{'program':26} {'load (ms)':>18} {'peak PSS (MiB)':>18} {'peak RSS sum (MiB)*':>20}")
    for name, rows in results.items():
        loads = [r[0] * 1000 for r in rows]
        pss = [r[1] / 1024 for r in rows]
        rss = [r[2] / 1024 for r in rows]
        print(f"{name:26} {statistics.median(loads):7.0f} ({min(loads):4.0f}-{max(loads):4.0f})"
              f" {statistics.median(pss):7.0f} ({min(pss):4.0f}-{max(pss):4.0f})"
              f" {statistics.median(rss):8.0f} ({min(rss):4.0f}-{max(rss):4.0f})")
    print("* RSS sums count shared pages once per process (double counting); PSS shares them out.")
    print("  load = first frame of the start page's background, polled every 2 ms from outside.")


if __name__ == "__main__":
    main()
