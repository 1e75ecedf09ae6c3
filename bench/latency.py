#!/usr/bin/python3
"""Detection-to-copy latency of the real updater against the simulated TAMO device.

    sudo tests/tools/with-display bench/latency.py build/app/tamo-updater [--runs N] [--size-mib M]

Root only (a private mount namespace, loop devices). For each run the updater is
started in a fresh folder with an M MiB firmware file and left waiting; then a disk
with vendor "Ardento" is plugged in and its partition mounted, and the clock runs from
the mount until the firmware file is on the device under its own name (the copy puts
it there in one rename, only when it is complete and flushed). That is one detection
poll (a pass every 200 ms) plus the copy. No system bus is offered, so no service
call adds to it."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import tamo_device as td  # noqa: E402


def window_mapped():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tamo Updater$"],
                         capture_output=True, text=True)
    return bool(out.stdout.strip())


def one_run(system, exe, size_mib, run):
    folder = tempfile.mkdtemp(prefix="tamo-latency-")
    with open(os.path.join(folder, "update.fup"), "wb") as f:
        f.write(os.urandom(size_mib << 20))
    env = dict(os.environ, GDK_GL="disable", NO_AT_BRIDGE="1",
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bench-no-bus")
    proc = subprocess.Popen([exe], cwd=folder, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    disk = None
    try:
        while not window_mapped():
            if proc.poll() is not None:
                raise SystemExit("the updater ended during start-up")
            time.sleep(0.01)
        disk = system.add_disk(partitions=(("ext4", size_mib + 8),), name="sdx%d" % run)
        part = disk.partitions[0]
        mount_point = os.path.join(td.MEDIA, "TAMO%d" % run)
        os.makedirs(mount_point)
        time.sleep(0.5)  # the updater now polls a disk that has no mount yet
        target = os.path.join(mount_point, "update.fup")
        t0 = time.monotonic()
        part.mount(mount_point)
        while not os.path.exists(target):
            if time.monotonic() - t0 > 30:
                raise SystemExit("no copy within 30 s")
            time.sleep(0.001)
        return time.monotonic() - t0
    finally:
        proc.terminate()
        proc.wait()
        if disk is not None:
            system.remove_disk(disk)
        shutil.rmtree(folder)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--size-mib", type=int, default=4)
    args = ap.parse_args()
    reason = td.skip_reason()
    if reason:
        raise SystemExit("latency: cannot run here: " + reason)
    exe = os.path.abspath(args.exe)
    td.in_private_namespace()
    with td.SimulatedSystem() as system:
        times = [one_run(system, exe, args.size_mib, run) for run in range(args.runs)]
    print("mount to firmware on the device (%d MiB, ext4 on loop): median %.0f ms, "
          "min %.0f ms, max %.0f ms (%d runs)"
          % (args.size_mib, 1000 * statistics.median(times), 1000 * min(times),
             1000 * max(times), len(times)))


if __name__ == "__main__":
    main()
