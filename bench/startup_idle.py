#!/usr/bin/python3
"""Start-up and idle cost of the real updater binary.

    bench/startup_idle.py BUILD/app/tamo-updater [--runs N] [--idle SECONDS]

Runs under an X display (use tests/tools/with-display). For each run it starts
the program in a fresh folder holding a firmware file and measures:
  - start-up: from exec until the window is mapped (X, polled every 5 ms);
  - RSS once the window is up;
then, for the last run, the idle cost while the program waits for a device that
never comes: CPU seconds per wall second over the idle period (the detection
thread's passes, every 200 ms), and RSS growth over it.
No system bus is offered, so the service step answers at once."""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def window_mapped():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tamo Updater$"],
                         capture_output=True, text=True)
    return bool(out.stdout.strip())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--idle", type=float, default=10.0)
    args = ap.parse_args()

    env = dict(os.environ, GDK_GL="disable", NO_AT_BRIDGE="1",
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bench-no-bus")
    folder = tempfile.mkdtemp(prefix="tamo-bench-")
    open(os.path.join(folder, "update.fup"), "wb").write(b"\0" * 1024)
    startups, rss = [], []
    try:
        for run in range(args.runs):
            t0 = time.monotonic()
            proc = subprocess.Popen([os.path.abspath(args.exe)], cwd=folder, env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not window_mapped():
                if proc.poll() is not None:
                    raise SystemExit("the updater ended during start-up")
                time.sleep(0.005)
            startups.append(time.monotonic() - t0)
            time.sleep(0.3)
            rss.append(rss_kib(proc.pid))
            if run == args.runs - 1:
                cpu0, rss0, w0 = cpu_seconds(proc.pid), rss_kib(proc.pid), time.monotonic()
                time.sleep(args.idle)
                cpu1, rss1, w1 = cpu_seconds(proc.pid), rss_kib(proc.pid), time.monotonic()
            proc.terminate()
            proc.wait()
    finally:
        shutil.rmtree(folder)

    print("start-up to mapped window: median %.0f ms, min %.0f ms, max %.0f ms (%d runs)"
          % (1000 * statistics.median(startups), 1000 * min(startups), 1000 * max(startups),
             len(startups)))
    print("RSS with the window up: median %.1f MiB" % (statistics.median(rss) / 1024))
    print("idle while waiting for a device: %.2f%% of one core over %.0f s, RSS %+d KiB"
          % (100 * (cpu1 - cpu0) / (w1 - w0), w1 - w0, rss1 - rss0))


if __name__ == "__main__":
    main()
