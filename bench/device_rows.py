#!/usr/bin/python3
"""The measurements of bench/run that need the simulated TAMO device (root: a private mount
namespace, loop devices). Prints one JSON object on stdout (or writes it to --out):

    bench/device_rows.py --probe BUILD/bench/tamo_bench_probe --updater BUILD/app/tamo-updater

- pass: one storage pass of the program's scanner that finds the device, against one
  `lsblk` process, in the same namespace;
- copy: the firmware copy (flushed, read back past the cache and compared) of a --copy-mib
  file onto a loop-mounted ext4 and exFAT image, against `cp`, `sync -f`, `dd iflag=nocache
  count=0` (the file's cached pages dropped) and `cmp` onto the same image, with, under
  exfat-fuse, `blockdev --flushbufs` of the loop device before them (the read-back the
  program makes there: the daemon reads the block device through its buffer cache); and the
  time to the `sync -f` of that, the earlier reference; runs taken in turns;
- slow: the firmware copy onto a slow device (the FUSE device of the tests, storing and
  reading back at --slow-bandwidth bytes a second), against the least time such a device
  needs: the data written once and read back once at its speed;
- latency (needs an X display): the real program waiting, the device's partition mounted,
  the clock running until the firmware file is on it under its own name (the copy puts it
  there in one rename, once complete and flushed); and the copy's own time for that file
  size on the same kind of device.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import tamo_device as td  # noqa: E402
import benchlib as bl  # noqa: E402

LSBLK = ["lsblk", "-J", "-o", "NAME,VENDOR,MODEL,MOUNTPOINTS"]
NO_BUS = "unix:path=/nonexistent/bench-no-bus"


def probe(exe, *args):
    out = subprocess.run([exe] + [str(a) for a in args], check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(out.stdout)


def write_random(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


def pass_row(system, exe, passes, lsblk_runs):
    disk = system.add_disk(partitions=(("ext4", 8),), name="sdt")
    try:
        disk.partitions[0].mount(os.path.join(td.MEDIA, "TAMO"))
        found = probe(exe, "passes", "-", "-", passes)
        found["polled"] = probe(exe, "passes", "-", "-", 25, 200)
        if found["drive"] != os.path.join(td.MEDIA, "TAMO") + "/":
            raise RuntimeError("the pass did not find the simulated device: %r" % found["drive"])
        lsblk = [bl.timed_run(LSBLK) for _ in range(lsblk_runs)]
    finally:
        system.remove_disk(disk)
    return {"pass": found, "lsblk_ms": [1000 * wall for wall, _ in lsblk],
            "lsblk_cpu_ms": [1000 * cpu for _, cpu in lsblk]}


def copy_rows(system, exe, mib, runs):
    fss = ["ext4"] + (["exfat"] if td.exfat_available() else [])
    disk = system.add_disk(partitions=tuple((fs, mib + 24) for fs in fss), name="sdc")
    source = os.path.join(system.workdir, "firmware.fup")
    write_random(source, mib)
    result = {}
    try:
        for part in disk.partitions:
            folder = os.path.join(td.MEDIA, "COPY-" + part.fs)
            part.mount(folder)
            target = os.path.join(folder, "firmware.fup")
            ours, cp, careful = [], [], []
            # exfat-fuse reads the partition through the loop device's buffer cache, which
            # still holds what `cp` wrote: the program empties it before its read-back, and
            # so must the reference, or its `cmp` compares that cache with the source.
            over_block = part.fs == "exfat"

            def fresh():
                if os.path.exists(target):
                    os.unlink(target)
                subprocess.run(["sync", "-f", folder], check=True)

            # One untimed round first: the source in the page cache, the filesystem warm.
            for rnd in range(runs + 1):
                fresh()
                got = probe(exe, "copy", source, target)
                if not got["copied"]:
                    raise RuntimeError("the firmware copy failed on " + part.fs)
                fresh()
                # A careful user: copy, flush, drop the block device's buffer cache under a
                # FUSE daemon that reads one, drop the file's cached pages (GNU dd's way to
                # drop a whole file's cache), compare. The time to the flush is the earlier
                # reference, `cp` then `sync -f`.
                synced, took = bl.careful_copy(source, target, part.loop if over_block else None)
                if rnd:
                    ours.append(got["ms"])
                    cp.append(1000 * synced)
                    careful.append(1000 * took)
            fresh()
            part.unmount()
            result[part.fs] = {"ours_ms": ours, "cp_sync_ms": cp, "careful_ms": careful,
                               "careful_flushes_block_device": over_block}
    finally:
        system.remove_disk(disk)
    return {"mib": mib, "fs": result}


def slow_row(system, exe, sizes_kib, bandwidth):
    disk = system.add_disk(partitions=(("faulty", 64, ["--bandwidth", str(bandwidth)]),), name="sds")
    result = []
    try:
        part = disk.partitions[0]
        folder = os.path.join(td.MEDIA, "SLOW")
        part.mount(folder)
        for kib in sizes_kib:
            source = os.path.join(system.workdir, "slow-%d.fup" % kib)
            with open(source, "wb") as f:
                f.write(os.urandom(kib * 1024))
            target = os.path.join(folder, "firmware.fup")
            got = probe(exe, "copy", source, target)
            if not got["copied"]:
                raise RuntimeError("the firmware copy failed on the slow device")
            os.unlink(target)
            result.append({"kib": kib, "ms": got["ms"], "least_ms": 2000.0 * kib * 1024 / bandwidth})
        part.unmount()
    finally:
        system.remove_disk(disk)
    return {"bandwidth": bandwidth, "runs": result}


def latency_run(system, exe, watcher, size_mib, run, source, phase):
    folder = tempfile.mkdtemp(prefix="tamo-latency-")
    shutil.copyfile(source, os.path.join(folder, "update.fup"))
    env = dict(os.environ, GDK_GL="disable", NO_AT_BRIDGE="1", DBUS_SYSTEM_BUS_ADDRESS=NO_BUS)
    watcher.drain()
    proc = subprocess.Popen([exe], cwd=folder, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    disk = None
    try:
        watcher.wait_mapped(proc)
        disk = system.add_disk(partitions=(("ext4", size_mib + 8),), name="sdl%d" % run)
        mount_point = os.path.join(td.MEDIA, "TAMO%d" % run)
        # The program now polls a disk that has no mount yet. The mount comes at a
        # different point of the 200 ms poll in each run (`phase`, spread evenly over the
        # runs): a fixed delay would catch every run at about the same point of the poll.
        time.sleep(0.5 + phase)
        target = os.path.join(mount_point, "update.fup")
        t0 = time.monotonic()
        disk.partitions[0].mount(mount_point)
        while not os.path.exists(target):
            if time.monotonic() - t0 > 30:
                raise RuntimeError("no copy within 30 s")
            if proc.poll() is not None:
                raise RuntimeError("the program ended before the copy")
            time.sleep(0.001)
        took = time.monotonic() - t0
        if os.path.getsize(target) != size_mib << 20:
            raise RuntimeError("the file on the device is not the whole firmware")
        return took
    finally:
        bl.stop(proc)
        if disk is not None:
            system.remove_disk(disk)
        shutil.rmtree(folder)


def latency_rows(system, updater, probe_exe, runs, size_mib):
    source = os.path.join(system.workdir, "latency.fup")
    write_random(source, size_mib)
    watcher = bl.MapWatcher(os.environ["DISPLAY"])
    try:
        times = [latency_run(system, updater, watcher, size_mib, run, source, 0.2 * (run + 0.5) / runs)
                 for run in range(runs)]
    finally:
        watcher.close()
    # The copy's own time for the same file on the same kind of device.
    disk = system.add_disk(partitions=(("ext4", size_mib + 8),), name="sdk")
    copies = []
    try:
        folder = os.path.join(td.MEDIA, "COPY")
        disk.partitions[0].mount(folder)
        for _ in range(6):
            target = os.path.join(folder, "update.fup")
            if os.path.exists(target):
                os.unlink(target)
            subprocess.run(["sync", "-f", folder], check=True)
            copies.append(probe(probe_exe, "copy", source, target)["ms"])
    finally:
        system.remove_disk(disk)
    return {"mib": size_mib, "ms": [1000 * t for t in times], "copy_ms": copies[1:]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--updater", required=True)
    ap.add_argument("--out")
    ap.add_argument("--passes", type=int, default=2000)
    ap.add_argument("--lsblk-runs", type=int, default=30)
    ap.add_argument("--copy-mib", type=int, default=32)
    ap.add_argument("--copy-runs", type=int, default=5)
    ap.add_argument("--latency-runs", type=int, default=20)
    ap.add_argument("--latency-mib", type=int, default=4)
    ap.add_argument("--slow-kib", type=int, nargs="+", default=[512, 1024, 2048])
    ap.add_argument("--slow-bandwidth", type=int, default=1000000)
    ap.add_argument("--only", choices=("pass", "copy", "slow", "latency"), action="append")
    args = ap.parse_args()
    reason = td.skip_reason()
    if reason:
        raise SystemExit("device rows: cannot run here: " + reason)
    args.probe, args.updater = os.path.abspath(args.probe), os.path.abspath(args.updater)
    td.in_private_namespace()

    only = args.only or ["pass", "copy", "slow", "latency"]
    rows = {}
    with td.SimulatedSystem() as system:
        if "pass" in only:
            rows["pass"] = pass_row(system, args.probe, args.passes, args.lsblk_runs)
        if "copy" in only:
            rows["copy"] = copy_rows(system, args.probe, args.copy_mib, args.copy_runs)
        if "slow" in only:
            rows["slow"] = slow_row(system, args.probe, args.slow_kib, args.slow_bandwidth)
        if "latency" in only:
            if os.environ.get("DISPLAY"):
                rows["latency"] = latency_rows(system, args.updater, args.probe, args.latency_runs,
                                               args.latency_mib)
            else:
                rows["latency"] = {"skipped": "no X display"}
    text = json.dumps(rows)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    else:
        print(text)


if __name__ == "__main__":
    main()
