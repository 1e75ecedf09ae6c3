#!/usr/bin/python3
"""What a real kernel, udev and udisksd make of a plugged TAMO stick, recorded.

Boots the guest (vm.py), plugs a 64 MiB stick (an MBR with one FAT32 partition at 1 MiB,
vendor "Ardento", product "TAMO", serial "TAMO0001", removable) and records:
- the disk's sysfs record as the updater's backend reads it (tests/tools/sysfs_view.py);
- what UDisks2 says of its partition and its drive;
- the kernel's uevents for the plug and the pull (`udevadm monitor --kernel --property`).
The e2e's simulated stick and UDisks2 double are held against this record
(tests/e2e/fake_follows_kernel.py), which is kept in tests/e2e/kernel_stick.json.

Usage (root): stick_facts.py --out FILE   records anew, FILE as JSON
              stick_facts.py --check FILE records anew and exits 1 where FILE's shapes differ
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
TESTS = os.path.dirname(HERE)
sys.path[0:0] = [HERE, os.path.join(TESTS, "tools")]

import stick_image  # noqa: E402
import sysfs_view  # noqa: E402
import vm  # noqa: E402

VIEW = os.path.join(TESTS, "tools", "sysfs_view.py")
SIZE = 64 << 20
# The stick as plugged: what the e2e's simulated stick is built as for the comparison.
STICK = {"vendor": "Ardento", "product": "TAMO", "serial": "TAMO0001", "size": SIZE, "fs": "fat32",
         "partition start": stick_image.PARTITION_START}


def monitor_lines(job, until=None, quiet=2.0, timeout=20):
    """The monitor's lines up to the one for which `until` is true, or (without `until`)
    up to a pause of `quiet` seconds."""
    lines = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            line = job.readline(quiet if until is None else max(0.1, deadline - time.monotonic()))
        except vm.GuestError:
            if until is None:
                return lines
            raise
        if line is None:
            return lines
        lines.append(line)
        if until is not None and until(line):
            return lines
    raise vm.GuestError("the monitor did not pause within %d s" % timeout)


def events(lines):
    """The monitor's output as events: {"header": ..., "properties": {...}} in order; the
    SEQNUM, each header's time stamp and USEC_INITIALIZED left out (they change every time)."""
    out, current = [], None
    for line in lines:
        if line.startswith("KERNEL["):
            current = {"header": line.split("] ", 1)[1].strip(), "properties": {}}
            out.append(current)
        elif current is not None and "=" in line:
            key, value = line.split("=", 1)
            if key not in ("SEQNUM", "USEC_INITIALIZED"):
                current["properties"][key] = value
    return out


def record(guest, work):
    image = os.path.join(work, "stick.img")
    stick_image.make_stick(image, STICK["fs"], {"update.fup": b"old firmware"}, size=SIZE)
    monitor = guest.spawn(["udevadm", "monitor", "--kernel", "--property", "--subsystem-match=block",
                           "--subsystem-match=scsi", "--subsystem-match=usb"])
    # The monitor's own start line says it listens.
    monitor_lines(monitor, lambda line: line.startswith("KERNEL - the kernel uevent"))
    guest.plug(image, "tamo", vendor=STICK["vendor"], product=STICK["product"], serial=STICK["serial"])
    disk = guest.disk_of("tamo")
    plugged = monitor_lines(monitor)
    view = json.loads(guest.run(["/usr/bin/python3", VIEW, "disk", disk]).stdout)
    partition_dev = view["<part1>/dev"].strip()
    deadline = time.monotonic() + 20
    while True:
        udisks = json.loads(guest.run(["/usr/bin/python3", VIEW, "udisks", partition_dev]).stdout)
        if "Filesystem.MountPoints" in udisks or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    guest.pull("tamo")
    pulled = monitor_lines(monitor)
    monitor.signal(15)
    qemu = subprocess.run([vm.QEMU, "--version"], stdout=subprocess.PIPE, text=True).stdout.splitlines()[0]
    return {"kernel": guest.release, "qemu": qemu, "stick": STICK, "sysfs": view, "udisks": udisks,
            "uevents": {"plug": events(plugged), "pull": events(pulled)}}


def main():
    parser = argparse.ArgumentParser()
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--out")
    what.add_argument("--check")
    args = parser.parse_args()
    why = vm.skip_reason()
    if why:
        print("stick facts: skipped: " + why)
        return 77
    work = tempfile.mkdtemp(prefix="tamo-stick-facts-")
    guest = vm.VM(vm.kernel_entry(), work)
    try:
        guest.boot()
        guest.run(["systemctl", "is-system-running", "--wait"], check=False, timeout=120)
        facts = record(guest, work)
    finally:
        guest.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    if args.out:
        with open(args.out, "w") as f:
            json.dump(facts, f, indent=1)
            f.write("\n")
        print("stick facts: %s, %s: written to %s" % (facts["kernel"], facts["qemu"], args.out))
        return 0
    with open(args.check) as f:
        kept = json.load(f)
    diff = sysfs_view.differences(sysfs_view.shape(kept["sysfs"]), sysfs_view.shape(facts["sysfs"]))
    for key, was, now in diff:
        print("  %s: kept %r, the kernel now %r" % (key, was, now))
    print("stick facts: %s: %s" % (facts["kernel"], "as kept" if not diff else "%d differences" % len(diff)))
    return 1 if diff else 0


if __name__ == "__main__":
    sys.exit(main())
