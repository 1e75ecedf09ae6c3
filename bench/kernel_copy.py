#!/usr/bin/python3
"""The firmware copy onto a real kernel's USB stick, beside what a careful user runs there.

    bench/kernel_copy.py --probe BUILD/bench/tamo_bench_probe [--mib 32] [--runs 5] [--out FILE]

Boots the kernel suite's guest once (tests/kernel/vm.py: Debian 12's kernel in qemu, TCG
unless a working KVM is there, the guest's own systemd, udevd and udisksd), plugs a FAT32
stick (a qemu USB disk, vendor "Ardento", product "TAMO", over an image in the run's folder),
has udisksd mount it as the program has it mounted (`udisksctl mount`), and times in the
guest, in turns, with one untimed round first:
- the program's copy of an N MiB firmware from the guest's tmpfs onto the stick
  (`tamo_bench_probe copy`: written, flushed, read back past the cache and compared,
  renamed into place, the folder flushed), its own clock around the copy, and the wall time
  of the whole probe process beside it;
- a careful user's `cp`, `sync -f`, `dd if=FILE iflag=nocache count=0` (the file's cached
  pages dropped, so the comparison reads what the stick stored) and `cmp` of the same file.
Each round's file is removed and the volume flushed before the next. The program's last
copy stays; the stick is unmounted and pulled, and that copy is read on the host from the
image (tests/kernel/stick_image.py), byte for byte. Prints one JSON object (also to --out).
Needs root (the guest's kernel cache, the 9p export of /).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
KERNEL_TESTS = os.path.join(ROOT, "tests", "kernel")
sys.path.insert(0, HERE)
import benchlib as bl  # noqa: E402

FIRMWARE = "update.fup"
SKIP = 77


def in_guest(probe, source, folder, runs):
    """The rounds, in the guest: {"ours_ms", "ours_process_ms", "careful_ms"}."""
    target = os.path.join(folder, FIRMWARE)

    def fresh():
        if os.path.exists(target):
            os.unlink(target)
        subprocess.run(["sync", "-f", folder], check=True)

    ours, process, careful = [], [], []
    for rnd in range(runs + 1):
        fresh()
        t0 = time.monotonic()
        out = subprocess.run([probe, "copy", source, target], stdout=subprocess.PIPE, text=True)
        took = time.monotonic() - t0
        got = json.loads(out.stdout)
        if out.returncode != 0 or not got["copied"]:
            raise RuntimeError("the firmware copy failed on the stick: %r" % out.stdout)
        fresh()
        _, theirs = bl.careful_copy(source, target)
        if rnd:
            ours.append(got["ms"])
            process.append(1000 * took)
            careful.append(1000 * theirs)
    fresh()
    # The program's copy, left on the stick for the host to read.
    out = subprocess.run([probe, "copy", source, target], stdout=subprocess.PIPE, text=True)
    if out.returncode != 0:
        raise RuntimeError("the last firmware copy failed on the stick: %r" % out.stdout)
    return {"ours_ms": ours, "ours_process_ms": process, "careful_ms": careful}


def mount_point(guest, device):
    out = guest.run(["findmnt", "-rn", "-S", device, "-o", "TARGET"], check=False).stdout.split()
    return out[0].replace("\\x20", " ") if out else None


def measure(probe, mib, runs):
    sys.path.insert(0, KERNEL_TESTS)
    import stick_image
    import vm

    why = vm.skip_reason()
    if why:
        return {"skipped": why}
    work = tempfile.mkdtemp(prefix="tamo-bench-kernel-")
    guest = vm.VM(vm.kernel_entry(), work)
    try:
        guest.boot()
        guest.run(["systemctl", "is-system-running", "--wait"], check=False, timeout=120)
        image = os.path.join(work, "stick.img")
        # Room for the firmware, its temporary beside it, and the volume's own structures.
        stick_image.make_stick(image, "fat32", {}, size=(3 * mib + 32) << 20)
        firmware = os.urandom(mib << 20)
        shared = os.path.join(guest.share, "firmware.bin")
        with open(shared, "wb") as f:
            f.write(firmware)
        guest.plug(image, "tamo", serial="TAMO0001")
        disk = guest.disk_of("tamo")
        device = "/dev/%s1" % disk
        deadline = time.monotonic() + 20
        while "org.freedesktop.UDisks2.Filesystem:" not in guest.run(["udisksctl", "info", "-b", device],
                                                                    check=False).stdout:
            if time.monotonic() > deadline:
                raise RuntimeError("udisksd does not have %s" % device)
            time.sleep(0.2)
        guest.run(["udisksctl", "mount", "--no-user-interaction", "-b", device])
        folder = mount_point(guest, device)
        options = guest.run(["findmnt", "-rn", "-S", device, "-o", "FSTYPE,OPTIONS"]).stdout.strip()
        # The source in the guest's memory, as the program reads it from its folder.
        guest.run(["mkdir", "-p", "/tmp/tamo-bench"])
        guest.run(["cp", shared, "/tmp/tamo-bench/" + FIRMWARE])
        out = guest.run(["/usr/bin/python3", os.path.abspath(__file__), "--in-guest", probe,
                         "/tmp/tamo-bench/" + FIRMWARE, folder, str(runs)], timeout=60 + 30 * runs * mib // 8)
        result = json.loads(out.stdout)
        guest.run(["udisksctl", "unmount", "--no-user-interaction", "-b", device])
        guest.pull("tamo")
        kept = stick_image.Volume.of_stick(image).read(FIRMWARE)
        if kept != firmware:
            raise RuntimeError("the program's copy on the stick, read on the host, is not the firmware "
                               "(%d bytes, expected %d)" % (len(kept), len(firmware)))
        result.update(mib=mib, kernel=guest.release, accel=guest.accel.upper(), cpus=guest.cpus,
                      mount=options, boot_s=guest.boot_seconds)
        return result
    finally:
        guest.shutdown()
        shutil.rmtree(work, ignore_errors=True)


def interrupted(signum, frame):
    # The guest is shut down and its folder removed on the way out.
    raise KeyboardInterrupt("signal %d" % signum)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--in-guest":
        print(json.dumps(in_guest(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))))
        return 0
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--mib", type=int, default=32)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--out")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, interrupted)
    if os.geteuid() != 0:
        result = {"skipped": "needs root (the guest's kernel cache, the 9p export of /)"}
    else:
        result = measure(os.path.abspath(args.probe), args.mib, args.runs)
    text = json.dumps(result)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    return SKIP if "skipped" in result else 0


if __name__ == "__main__":
    sys.exit(main())
