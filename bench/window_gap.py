#!/usr/bin/python3
"""The window's longest pause in event handling while a firmware is copied onto a slow device.

Mounts the bandwidth-limited FUSE device (tests/tools/faulty_fs.py, 4 MB/s by default: a USB 2.0
flash drive) over a temporary folder, runs build/bench/tamo_bench_window_gap against it (a 10 ms
timer in the window's event loop; the longest time between two ticks while the copy runs), and
unmounts. Needs root (FUSE) and a display (run it through tests/tools/with-display).

  tests/tools/with-display bench/window_gap.py [BENCH_BINARY] [--bytes N] [--bandwidth B] [--runs R]
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def mounted(folder):
    with open("/proc/self/mountinfo") as table:
        return any(line.split()[4] == folder for line in table)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "bench", "tamo_bench_window_gap"))
    parser.add_argument("--bytes", type=int, default=16 * 1024 * 1024)
    parser.add_argument("--bandwidth", type=int, default=4000000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--faulty-fs", default=os.path.join(ROOT, "tests", "tools", "faulty_fs.py"))
    args = parser.parse_args()

    env = dict(os.environ, NO_AT_BRIDGE="1", GDK_GL="disable",
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/tamo-no-system-bus")
    # Run through sudo, the copy would read the firmware as sudo's user, from a folder made
    # for root: the measurement is of the copy, which reads it as root here.
    for starter in ("SUDO_UID", "PKEXEC_UID"):
        env.pop(starter, None)
    status = 0
    with tempfile.TemporaryDirectory(prefix="tamo-gap-device-") as top:
        backing = os.path.join(top, "backing")
        mountpoint = os.path.join(top, "device")
        os.mkdir(backing)
        os.mkdir(mountpoint)
        device = subprocess.Popen([sys.executable, args.faulty_fs, backing, mountpoint,
                                   "--bandwidth", str(args.bandwidth)])
        try:
            deadline = time.monotonic() + 10
            while not mounted(mountpoint):
                if device.poll() is not None or time.monotonic() > deadline:
                    print("window_gap: the FUSE device did not mount", file=sys.stderr)
                    return 1
                time.sleep(0.05)
            print("window_gap: %d bytes onto a FUSE device at %d bytes/s, %d runs"
                  % (args.bytes, args.bandwidth, args.runs), flush=True)
            for _ in range(args.runs):
                run = subprocess.run([args.binary, mountpoint, str(args.bytes)], env=env, timeout=300)
                status = status or run.returncode
        finally:
            device.send_signal(signal.SIGTERM)
            try:
                device.wait(timeout=10)
            except subprocess.TimeoutExpired:
                device.kill()
                device.wait()
            if mounted(mountpoint):
                subprocess.run(["umount", "-l", mountpoint])
    return status


if __name__ == "__main__":
    sys.exit(main())
