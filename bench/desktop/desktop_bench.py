#!/usr/bin/env python3
"""Start-up and idle memory of the desktop program beside the floor: a bare WebKitGTK window of
the same size showing a blank page.

The floor paints as the program does, without composited layers (the fair floor); with
--floor default it keeps the web view's default settings instead.

Both run in a private Xvfb with openbox, each run with a fresh home folder, A and B taking
turns. Both carry the same paint probe (TARNEL_TEST_READY_FILE): a script in a world of its own
reports the first frame after the page's load event (two requestAnimationFrame callbacks).

  first paint  from just before the process is started to that report (CLOCK_MONOTONIC)
  snapshot     (the program only) from the same start to the page's first snapshot delivered
  idle PSS     proportional set size summed over the process and every process it started
               (the web view's web and network processes), read from /proc/<pid>/smaps_rollup
               after the page has been idle for --settle seconds

Usage: bench/desktop/desktop_bench.py [--runs N] [--settle S] [--build-dir DIR]
                                     [--floor fair|default]
                                     [--before DIR]  (another build's program takes turns too)
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def start_display(work):
    """A private Xvfb (display number chosen by Xvfb itself) with openbox on it."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
        pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        display = ":" + pipe.readline().strip()
    env = dict(os.environ, DISPLAY=display)
    wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, cwd=work)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        probe = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                               capture_output=True, text=True)
        if "window id" in probe.stdout:
            return display, [wm, xvfb]
        time.sleep(0.1)
    sys.exit("openbox did not start")


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        for task in Path(f"/proc/{current}/task").glob("*"):
            try:
                todo += [int(c) for c in (task / "children").read_text().split()]
            except OSError:
                pass
    return found


def pss_kib(pid):
    total = 0
    for member in descendants(pid):
        try:
            for line in Path(f"/proc/{member}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total, len(descendants(pid))


def read_event(events, name):
    try:
        for line in events.read_text().splitlines():
            event, stamp = line.split()
            if event == name:
                return int(stamp)
    except (OSError, ValueError):
        pass
    return None


def one_run(command, display, settle):
    home = Path(tempfile.mkdtemp(prefix="tarnel-bench-"))
    events = home / "events"
    env = dict(os.environ, DISPLAY=display, HOME=str(home), XDG_DATA_HOME=str(home / "data"),
               XDG_CACHE_HOME=str(home / "cache"), XDG_CONFIG_HOME=str(home / "config"),
               TARNEL_TEST_READY_FILE=str(events))
    env.pop("WAYLAND_DISPLAY", None)
    started_us = time.monotonic_ns() // 1000
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while (painted_us := read_event(events, "paint")) is None:
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError(f"{command[0]} reported no paint")
            time.sleep(0.005)
        time.sleep(settle)
        pss, processes = pss_kib(process.pid)
        hello_us = read_event(events, "hello")
        snapshot = (hello_us - started_us) / 1000.0 if hello_us else None
        return (painted_us - started_us) / 1000.0, pss / 1024.0, processes, snapshot
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        shutil.rmtree(home, ignore_errors=True)


def summary(values):
    return f"{statistics.median(values):8.1f}  ({min(values):.1f} .. {max(values):.1f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--settle", type=float, default=5.0, help="idle seconds before PSS")
    parser.add_argument("--build-dir", default=os.environ.get(
        "TARNEL_BUILD_DIR", str(ROOT / "build" / "default")))
    parser.add_argument("--floor", choices=["fair", "default"], default="fair",
                        help="fair: the floor paints without compositing, as the program does")
    parser.add_argument("--before", metavar="DIR",
                        help="build folder of an earlier program that takes turns as well")
    args = parser.parse_args()
    build = Path(args.build_dir)
    floor = [str(build / "src/desktop/quorvane-tarnel-floor")]
    if args.floor == "fair":
        floor.append("--no-compositing")
    programs = {"quorvane-tarnel": [str(build / "src/desktop/quorvane-tarnel")],
                f"floor ({args.floor})": floor}
    if args.before:
        programs = {"quorvane-tarnel": programs["quorvane-tarnel"],
                    "before": [str(Path(args.before) / "src/desktop/quorvane-tarnel")],
                    f"floor ({args.floor})": floor}
    for command in programs.values():
        if not os.access(command[0], os.X_OK):
            sys.exit(f"missing {command[0]}: build the targets quorvane-tarnel "
                     "quorvane-tarnel-floor")

    work = tempfile.mkdtemp(prefix="tarnel-bench-display-")
    display, helpers = start_display(work)
    results = {name: [] for name in programs}
    try:
        for name, command in programs.items():  # warm-up, not counted
            one_run(command, display, 0.5)
        for _ in range(args.runs):
            for name, command in programs.items():
                results[name].append(one_run(command, display, args.settle))
    finally:
        for helper in helpers:
            helper.terminate()
            helper.wait()
        shutil.rmtree(work, ignore_errors=True)

    print(f"{args.runs} runs each, taking turns; median (min .. max)")
    print(f"{'program':<20} {'first paint ms':<28} {'idle PSS MiB':<28} processes  snapshot ms")
    for name, rows in results.items():
        paint, pss, processes, snapshot = zip(*rows)
        delivered = [value for value in snapshot if value is not None]
        print(f"{name:<20} {summary(paint):<28} {summary(pss):<28} {max(processes):<10} "
              f"{summary(delivered) if delivered else '-'}")
    floor_rows = next((rows for name, rows in results.items() if name.startswith("floor")), None)
    for name, rows in results.items():
        if floor_rows is None or rows is floor_rows:
            continue
        paint_ratio = statistics.median(r[0] for r in rows) / statistics.median(
            r[0] for r in floor_rows)
        pss_ratio = statistics.median(r[1] for r in rows) / statistics.median(
            r[1] for r in floor_rows)
        print(f"{name} / floor: first paint {paint_ratio:.2f}x, idle PSS {pss_ratio:.2f}x")


if __name__ == "__main__":
    main()
